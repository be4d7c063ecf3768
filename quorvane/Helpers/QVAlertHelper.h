#pragma once

#include <QImage>
#include <QString>
#include <QUrl>
#include <functional>

// A blocking message alert with an image and one confirmation button. No state. Main thread.
class QVAlertHelper {
public:
    // How long showMessageAlert waits for its picture, in seconds.
    static constexpr double DefaultImageWait = 1.0;
    static void setImageWait(double seconds); // <= 0 restores the default
    static double imageWait();

    QVAlertHelper() = default;

    // Window title "title" and button "ok" (both localised), the message as the alert's text and the
    // image as its icon (a null image shows the application's icon). Returns once the button is pressed.
    void runMessageAlert(const QString &message, const QImage &image) const;

    // The same alert with the picture at imageUrl, loaded in the background: returns at once, and the
    // alert is run on the main queue once the picture has arrived, or without it once imageWait() has
    // passed or the load has failed.
    void showMessageAlert(const QString &message, const QUrl &imageUrl) const;

    // Loads the picture at imageUrl in the background and runs `then` once on the main queue: with the
    // picture when it arrives within imageWait(), else with a null image once the wait is over or the load
    // has failed (at once for an empty URL).
    static void withPicture(const QUrl &imageUrl, std::function<void(const QImage &image)> then);
};
