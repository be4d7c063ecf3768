#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>

namespace platform {

// A modal alert: window title, icon, message text, informative text and buttons in the order they
// were added. `runModal` blocks in a modal session until a button is pressed and returns
// FirstButtonReturn for the first button, FirstButtonReturn + 1 for the second, and so on. An alert
// without buttons gets one "OK" button. The first button is the default one (Return); the last one is
// the cancel button: Escape, and an alert closed without a button (by the window manager), answer as it.
//
// The alert comes to the front. Raised while a popup (a popover) is open, it opens above the popup
// without closing it, and clicks outside the alert are ignored until it is answered.
//
// A responder set with `setResponder` answers every alert of the process in place of the user: the
// alert is not shown, and `runModal` returns what the responder returns.
class Alert {
public:
    static constexpr int FirstButtonReturn = 1000;
    static constexpr int SecondButtonReturn = 1001;
    static constexpr int ThirdButtonReturn = 1002;

    using Responder = std::function<int(const Alert &alert)>;

    Alert() = default;

    void setWindowTitle(const QString &title) { m_windowTitle = title; }
    QString windowTitle() const { return m_windowTitle; }
    // A null image shows the application's icon (or the platform's information icon when the
    // application has none).
    void setIcon(const QImage &icon) { m_icon = icon; }
    QImage icon() const { return m_icon; }
    void setMessageText(const QString &text) { m_messageText = text; }
    QString messageText() const { return m_messageText; }
    void setInformativeText(const QString &text) { m_informativeText = text; }
    QString informativeText() const { return m_informativeText; }

    // Adds a button after those already added; returns the code that `runModal` gives for it.
    int addButtonWithTitle(const QString &title);
    QStringList buttonTitles() const { return m_buttons; }

    // Main thread only.
    int runModal();

    // Process-wide; an empty responder lets alerts show again. Main thread only.
    static void setResponder(Responder responder);
    static bool hasResponder();

private:
    QString m_windowTitle;
    QImage m_icon;
    QString m_messageText;
    QString m_informativeText;
    QStringList m_buttons;
};

} // namespace platform
