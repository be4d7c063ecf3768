// Quorvane: the self-service tray program.

#include "AppDelegate.h"

#include "platform/foundation/Dispatch.h"
#include "platform/ui/Application.h"

int main(int argc, char **argv)
{
    platform::Application application(argc, argv);
    auto delegate = std::make_shared<AppDelegate>();
    const int status = application.run(delegate);
    // The background work ends while the delegate and its windows still hold what that work refers to.
    if (!platform::dispatch::stopBackgroundWork())
        platform::dispatch::exitNow(status);
    return status;
}
