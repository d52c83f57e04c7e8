/* The library's version, from the build's project version. */
#include "tarnovox.h"

#define TEXT_OF(x) #x
#define VERSION_TEXT(a, b, c) TEXT_OF(a) "." TEXT_OF(b) "." TEXT_OF(c)

extern "C" TARNOVOX_API const char *tarnovox_version(void)
{
    return VERSION_TEXT(TARNOVOX_VERSION_MAJOR, TARNOVOX_VERSION_MINOR, TARNOVOX_VERSION_PATCH);
}
