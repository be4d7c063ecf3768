// Built at configure time with the platform layer's include folders: it must not build.
#include "platform/foundation/Log.h"
// A header of the API client that needs nothing beyond Qt Core, so that only its being out of reach
// can stop the build.
#include "API/QVTypes.h"

int main()
{
    return 0;
}
