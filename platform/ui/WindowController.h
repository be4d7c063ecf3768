#pragma once

#include "platform/ui/Segue.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class QVBoxLayout;

namespace platform {

class ViewController;

// A top-level window of ours: one content view filling it, and a window level (a plain number,
// 0 normal; higher levels stay above lower ones). The level is also kept as the widget property
// "windowLevel" so that the stacking code can read it from any widget.
class Window : public QWidget {
    Q_OBJECT
public:
    using LevelHandler = std::function<void(Window &window, int level)>;

    explicit Window(QWidget *parent = nullptr);
    ~Window() override;

    int level() const { return m_level; }
    void setLevel(int level);
    // Called on every setLevel(), for the code that applies levels to the window stack.
    static void setLevelHandler(LevelHandler handler);

    // The window does not own its content view; the controller that does keeps it.
    QWidget *contentView() const { return m_contentView; }
    void setContentView(QWidget *view);

    void makeKeyAndOrderFront();

    // The window of ours that holds the widget, or none.
    static Window *of(const QWidget *widget);

signals:
    void levelChanged(int level);
    void willClose();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QVBoxLayout *m_layout;
    QPointer<QWidget> m_contentView;
    int m_level = 0;
};

// Owns one window, loaded on first use by loadWindow() and followed by windowDidLoad(). Its
// content view controller's view fills the window. A shown window keeps its controller alive
// until it is closed.
class WindowController : public Controller {
public:
    WindowController();
    ~WindowController() override;

    Window *window();
    bool isWindowLoaded() const { return !m_window.isNull(); }
    // Takes ownership.
    void setWindow(Window *window);

    virtual void windowWillLoad() {}
    virtual void loadWindow();
    virtual void windowDidLoad() {}

    void showWindow();
    void close();

    std::shared_ptr<ViewController> contentViewController() const { return m_content; }
    void setContentViewController(const std::shared_ptr<ViewController> &controller);

    // Window controllers whose windows are shown and not yet closed (for tests).
    static int openWindowCount();

private:
    void windowClosed();

    QPointer<Window> m_window;
    std::shared_ptr<ViewController> m_content;
    bool m_loading = false;
    QMetaObject::Connection m_closeConnection;
};

} // namespace platform
