// Whether this build checks real-time bounds (see timing.h).
#include "timing.h"

#include <cstdlib>
#include <cstring>

namespace harness {

bool sanitizersOn()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    return true;
#endif
#endif
    return false;
}

bool realTimeChecks()
{
    if (sanitizersOn())
        return false;
    const char* off = std::getenv("SMIL_TEST_NO_TIMING");
    // An unset or empty variable, or exactly "0", leaves the checks on; "1" and even "00" turn
    // them off, since the text is compared, not its number.
    return !(off && *off && std::strcmp(off, "0") != 0);
}

} // namespace harness
