// Strayhold: the lost-device screen.

#include "AppDelegate.h"
#include "QVMainWindow.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/WindowLevel.h"

namespace {

// The application's main function: the application object, the main storyboard's window loaded
// (its notice reads the settings, and ends the process when they are gone, before anything shows),
// then the event loop with the delegate.
int applicationMain(int argc, char **argv)
{
    platform::setLogName(QByteArrayLiteral("strayhold"));
    platform::Application application(argc, argv);
    // A signal is no ordinary end: a supervisor that sees 128 + the signal's number can start the
    // notice again, while 0 stays for the settings gone and the Quit control.
    application.setSignalExitStatus(platform::Application::SignalExitStatus::SignalNumber);
    platform::WindowLevel::installWindowHook();

    auto storyboard = platform::Storyboard::storyboardWithName(QString::fromLatin1(QVMainWindow::kStoryboardName));
    auto mainWindow = std::dynamic_pointer_cast<QVMainWindow>(storyboard->instantiateInitialController());
    if (mainWindow)
        mainWindow->window();

    auto delegate = std::make_shared<AppDelegate>();
    const int status = application.run(delegate);
    // The report in flight, if any, is cancelled; nothing runs past this point but the destructors.
    if (!platform::dispatch::stopBackgroundWork())
        platform::dispatch::exitNow(status);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    return applicationMain(argc, argv);
}
