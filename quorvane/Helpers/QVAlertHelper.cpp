/*
 * Fills a fresh alert on each call and runs it modally last, because runModal() blocks until the
 * alert is dismissed.
 */
#include "Helpers/QVAlertHelper.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/Alert.h"

void QVAlertHelper::runMessageAlert(const QString &message, const QImage &image) const
{
    platform::Alert alert;
    alert.setWindowTitle(platform::localized(QStringLiteral("title")));
    alert.setIcon(image);
    alert.setMessageText(message);
    alert.addButtonWithTitle(platform::localized(QStringLiteral("ok")));
    alert.runModal();
}
