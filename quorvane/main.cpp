// Quorvane: the self-service tray program.

#include "AppDelegate.h"

#include "platform/ui/Application.h"

int main(int argc, char **argv)
{
    platform::Application application(argc, argv);
    auto delegate = std::make_shared<AppDelegate>();
    // The delegate stays alive until run() returns, whose result becomes the exit status.
    return application.run(delegate);
}
