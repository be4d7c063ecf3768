#include "CustomSegues/QVFrontWindowSegue.h"

#include "platform/foundation/Log.h"
#include "platform/ui/WindowController.h"

#include <QHash>

QV_SEGUE_CLASS(QVFrontWindowSegue);

namespace {

// By segue identifier: the window controller last shown. Weak: a shown window keeps its controller alive
// until it closes, and nothing here should keep it longer.
QHash<QString, std::weak_ptr<platform::WindowController>> &shownControllers()
{
    static QHash<QString, std::weak_ptr<platform::WindowController>> controllers;
    return controllers;
}

} // namespace

std::shared_ptr<platform::WindowController> QVFrontWindowSegue::openWindowController(const QString &identifier)
{
    auto controller = shownControllers().value(identifier).lock();
    if (!controller || !controller->isWindowLoaded() || !controller->window()->isVisible())
        return nullptr;
    return controller;
}

void QVFrontWindowSegue::perform()
{
    auto destinationController = destination<platform::WindowController>();
    if (!destinationController) {
        platform::log(QStringLiteral("QVFrontWindowSegue \"%1\": the destination must be a window controller").arg(identifier()));
        return;
    }
    if (auto open = openWindowController(identifier())) {
        open->window()->makeKeyAndOrderFront();
        return;
    }
    destinationController->showWindow();
    shownControllers().insert(identifier(), destinationController);
}
