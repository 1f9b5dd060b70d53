// spotwatch: watches a camera for a small red marker and answers UDP requests
// on port 20400 with its position, sent to port 20401 of the local host.
// Takes no options besides --help and --version; its settings
// (SPOTWATCH_SOURCE, SPOTWATCH_LISTEN_PORT, SPOTWATCH_REPLY_PORT) are read
// once here from the table of base/settings.h.
#include "tracker.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/settings.h"

namespace {

const char* const kUsage = "usage: spotwatch\n"
                           "Watches a camera for a small red marker, shows the mask and the picture in two\n"
                           "windows and answers UDP requests on port 20400 with the marker's position,\n"
                           "sent to port 20401 of the local host. Escape ends it.\n"
                           "  --help     this text\n"
                           "  --version  the program's version\n";

} // namespace

int main(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--help") == 0 || std::strcmp(argv[k], "-h") == 0) {
            std::fputs((kUsage + settingsHelp(kSpotwatch)).c_str(), stdout);
            return 0;
        }
        if (std::strcmp(argv[k], "--version") == 0) {
            std::printf("spotwatch %s\n", SPOTWATCH_VERSION);
            return 0;
        }
    }
    // A bad value is one line on standard error, like the program's other
    // errors; a bad listen port ends it (status 0) before anything is opened.
    const Settings settings = readSettings(kSpotwatch);
    for (const std::string& line : settings.problems)
        std::fprintf(stderr, "%s\n", line.c_str());
    if (settings.endProgram) {
        std::fflush(nullptr);
        return 0;
    }
    const int status = spotwatch::runTracker(settings.spotwatch);
    // The service thread is still blocked in its receive: end the process
    // without running static destructors under it.
    std::fflush(nullptr);
    _exit(status);
}
