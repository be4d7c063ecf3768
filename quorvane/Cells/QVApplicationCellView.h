#pragma once

#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/TableView.h"

#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <functional>
#include <memory>

namespace platform {
class FlatButton;
}
namespace Ui {
class QVApplicationCellView;
}

// The cell "appCell" of the catalog list, one per row, from its form: the item's icon (imageView), its name
// (textField) with a second line under it (textCategory), and on the right the command button with a busy
// indicator in its place. The list fills it; the cell draws as its base does and has no behaviour of its own.
//
// The command button is one control: buttonAction (title, tag, action, visibility) and flatButton (the title
// colour of its normal state) are the same flat push button. progressIndicator is the spinner that stands in
// the button's place while the item is busy; stopped, it is not drawn.
//
// The button's tag (the row it acts on) and action (what a press calls, with the button as sender) are set by
// whoever fills the cell; a press runs the action last set.
//
// Layout, 60 high: the name field is 17 high, at 14 from the top when there is a second line (its origin 29 up from
// the bottom) and at 22 when there is none (21 up); the button is as wide as its title (at most the form's 90) at the
// right edge, with the indicator in its middle, and the texts have the width between the icon and the button, laid
// out again when the cell is resized or the button's title changes.
class QVApplicationCellView : public platform::TableCellView {
    Q_OBJECT
public:
    static inline const QString identifier = QStringLiteral("appCell");
    static constexpr int kHeight = 60;

    explicit QVApplicationCellView(QWidget *parent = nullptr);
    ~QVApplicationCellView() override;

    // Makes the table hand out cells of this kind for "appCell".
    static void registerTemplate(platform::TableView &tableView);

    QLabel *textCategory() const { return m_textCategory; }
    QPushButton *buttonAction() const { return m_buttonAction; }
    platform::FlatButton *flatButton() const { return m_flatButton; }
    platform::ProgressIndicator *progressIndicator() const { return m_progressIndicator; }

    // The tag of a button: the "tag" property, -1 when none was set.
    static int tag(const QAbstractButton *button);
    static void setTag(QAbstractButton *button, int tag);
    using Action = std::function<void(QAbstractButton &sender)>;
    void setButtonAction(Action action) { m_action = std::move(action); }

    // The row's picture from a URL, loaded in the background; the cell shows what it showed until the load
    // ends, then the loaded picture (none when the load fails, or at once for an empty URL). Only a load of
    // the URL the cell wants now is shown, and never over a later load of it: a reused cell drops the loads
    // of its earlier rows.
    void loadImage(const QUrl &url);
    // A picture at hand; loads on their way are dropped.
    void setImage(const QImage &image);
    // The URL last given to loadImage (empty after setImage).
    QUrl imageUrl() const { return m_imageUrl; }
    // The URL whose load gave the picture shown now; empty while none has ended, and after setImage.
    QUrl shownImageUrl() const { return m_shownImageUrl; }
    // Loads started that have not ended (shown or dropped).
    int pendingImageLoads() const { return m_pendingLoads; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    std::unique_ptr<Ui::QVApplicationCellView> m_ui;
    QLabel *m_textCategory = nullptr;
    QPushButton *m_buttonAction = nullptr;
    platform::FlatButton *m_flatButton = nullptr;
    platform::ProgressIndicator *m_progressIndicator = nullptr;
    void layoutContent();

    Action m_action;
    int m_formButtonWidth = 0;
    QUrl m_imageUrl;
    QUrl m_shownImageUrl;
    quint64 m_imageLoads = 0;  // loads started, each numbered
    quint64 m_shownLoad = 0;   // the number of the load (or set) shown
    int m_pendingLoads = 0;
};
