/*
 * Appends one text line per swapped frame to a log held open for the object's lifetime; a failed
 * open leaves the handle null, which makes every later call a no-op.
 */
#include "base/swapLog.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/output.h"

SwapLog::SwapLog(const std::string& path)
{
    file_ = std::fopen(path.c_str(), "ae");
    if (!file_)
        printLine("ERROR swap log: cannot open ", path, ": ", std::strerror(errno));
}

SwapLog::~SwapLog()
{
    if (file_)
        std::fclose(file_);
}

void SwapLog::swapped(int presentation, double showSeconds)
{
    if (!file_)
        return;
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::fprintf(file_, "%lld %d %.6f\n", us, presentation, showSeconds);
    // Flushing each line hands it to the system at once, so a player that crashes loses no
    // finished line.
    std::fflush(file_);
}
