// spotwatch: watches a camera for a small red marker and answers UDP requests
// on port 20400 with its position, sent to port 20401 of the local host.
// Takes no options; SPOTWATCH_SOURCE may name another camera or a video file.
#include "tracker.h"

#include <cstdio>
#include <unistd.h>

int main(int, char**)
{
    const int status = spotwatch::runTracker();
    // The service thread is still blocked in its receive: end the process
    // without running static destructors under it.
    std::fflush(nullptr);
    _exit(status);
}
