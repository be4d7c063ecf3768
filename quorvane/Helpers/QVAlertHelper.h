#pragma once

#include <QImage>
#include <QString>

// A blocking message alert with an image and one confirmation button. No state. Main thread.
class QVAlertHelper {
public:
    QVAlertHelper() = default;

    // Window title "title" and button "ok" (both localised), the message as the alert's text and the
    // image as its icon (a null image shows the application's icon). Returns once the button is pressed.
    void runMessageAlert(const QString &message, const QImage &image) const;
};
