// Built at configure time with the platform layer's include folders: it must build.
#include "platform/foundation/Log.h"

#if __has_include("API/QVAPI.h") || __has_include("quorvane/API/QVAPI.h") || \
    __has_include("AppDelegate.h") || __has_include("quorvane/AppDelegate.h") || \
    __has_include("Controllers/QVMainViewController.h") || __has_include("Helpers/QVUserDefaultsHelper.h") || \
    __has_include("QVManagedStrayhold.h") || __has_include("strayhold/QVManagedStrayhold.h") || \
    __has_include("DevServer.h") || __has_include("appquell/AppRemover.h")
#error "a program header is reachable from the platform layer"
#endif

int main()
{
    return 0;
}
