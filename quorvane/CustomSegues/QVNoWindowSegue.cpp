/*
 * Casts both ends to view controllers and hands the destination to the source together with a
 * fresh fade animator; where either cast gives null, it writes a log line and presents nothing.
 */
#include "CustomSegues/QVNoWindowSegue.h"

#include "CustomSegues/QVCustomAnimation.h"
#include "platform/foundation/Log.h"
#include "platform/ui/ViewController.h"

QV_SEGUE_CLASS(QVNoWindowSegue);

void QVNoWindowSegue::perform()
{
    auto sourceController = source<platform::ViewController>();
    auto destinationController = destination<platform::ViewController>();
    if (!sourceController || !destinationController) {
        platform::log(QStringLiteral("QVNoWindowSegue \"%1\": both ends must be view controllers").arg(identifier()));
        return;
    }
    sourceController->presentViewController(destinationController, std::make_shared<QVCustomAnimation>());
}
