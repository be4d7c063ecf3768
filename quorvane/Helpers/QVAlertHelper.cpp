#include "Helpers/QVAlertHelper.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ImageLoader.h"

#include <atomic>
#include <memory>
#include <utility>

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
    withPicture(imageUrl, [message](const QImage &image) { QVAlertHelper().runMessageAlert(message, image); });
}

void QVAlertHelper::withPicture(const QUrl &imageUrl, std::function<void(const QImage &image)> then)
{
    // Whichever comes first, the picture or the end of the wait, runs `then`; the other finds it gone.
    auto pending = std::make_shared<std::function<void(const QImage &)>>(std::move(then));
    const auto run = [pending](const QImage &image) {
        if (const auto block = std::exchange(*pending, nullptr))
            block(image);
    };
    if (imageUrl.isEmpty()) {
        platform::dispatch::asyncMain([run] { run(QImage()); });
        return;
    }
    platform::ImageLoader::loadImage(imageUrl, run);
    platform::dispatch::after(imageWait(), [run] { run(QImage()); });
}
