// Built at configure time with the API client's include folders: it must build.
#include "API/QVTypes.h"
#include "platform/foundation/Log.h"

#if __has_include("AppDelegate.h") || __has_include("quorvane/AppDelegate.h") || \
    __has_include("Controllers/QVMainViewController.h") || __has_include("Helpers/QVUserDefaultsHelper.h") || \
    __has_include("Models/QVModelRequest.h") || __has_include("Entities/App/QVApp.h") || \
    __has_include("QVManagedStrayhold.h") || __has_include("DevServer.h")
#error "a program header is reachable from the API client"
#endif

int main()
{
    return 0;
}
