// spotwatch: watches a camera for a small red marker and answers UDP requests
// on port 20400 with its position, sent to port 20401 of the local host.
// Takes no options besides --help and --version; SPOTWATCH_SOURCE may name
// another camera or a video file.
#include "tracker.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char* const kUsage = "usage: spotwatch\n"
                           "Watches a camera for a small red marker, shows the mask and the picture in two\n"
                           "windows and answers UDP requests on port 20400 with the marker's position,\n"
                           "sent to port 20401 of the local host. Escape ends it.\n"
                           "  --help     this text\n"
                           "  --version  the program's version\n"
                           "Settings (environment): SPOTWATCH_SOURCE, a camera index (digits) or a video file;\n"
                           "SPOTWATCH_MAX_PIXELS, the largest frame taken (width x height, default 8294400);\n"
                           "SPOTWATCH_NO_WINDOWS=1, no windows (no display needed).\n";

} // namespace

int main(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--help") == 0 || std::strcmp(argv[k], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[k], "--version") == 0) {
            std::printf("spotwatch %s\n", SPOTWATCH_VERSION);
            return 0;
        }
    }
    const int status = spotwatch::runTracker();
    // The service thread is still blocked in its receive: end the process
    // without running static destructors under it.
    std::fflush(nullptr);
    _exit(status);
}
