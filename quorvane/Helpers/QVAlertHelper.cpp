#include "Helpers/QVAlertHelper.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ImageLoader.h"

#include <atomic>
#include <memory>

namespace {

std::atomic<int> g_imageWaitMs{int(QVAlertHelper::DefaultImageWait * 1000)};

} // namespace

void QVAlertHelper::setImageWait(double seconds)
{
    g_imageWaitMs.store(seconds > 0 ? qMax(1, int(seconds * 1000.0 + 0.5)) : int(DefaultImageWait * 1000));
}

double QVAlertHelper::imageWait()
{
    return g_imageWaitMs.load() / 1000.0;
}

void QVAlertHelper::runMessageAlert(const QString &message, const QImage &image) const
{
    platform::Alert alert;
    alert.setWindowTitle(platform::localized(QStringLiteral("title")));
    alert.setIcon(image);
    alert.setMessageText(message);
    alert.addButtonWithTitle(platform::localized(QStringLiteral("ok")));
    alert.runModal();
}

void QVAlertHelper::showMessageAlert(const QString &message, const QUrl &imageUrl) const
{
    // Whichever comes first, the picture or the end of the wait, runs the alert; the other finds it gone.
    auto pending = std::make_shared<bool>(true);
    const auto show = [pending, message](const QImage &image) {
        if (!std::exchange(*pending, false))
            return;
        QVAlertHelper().runMessageAlert(message, image);
    };
    if (imageUrl.isEmpty()) {
        platform::dispatch::asyncMain([show] { show(QImage()); });
        return;
    }
    platform::ImageLoader::loadImage(imageUrl, show);
    platform::dispatch::after(imageWait(), [show] { show(QImage()); });
}
