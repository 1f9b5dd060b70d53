#include "base/output.h"
#include "engine/playLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/textConvert.h"
#include "engine/smilParser.h"

namespace {

long long msOf(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

} // namespace

PlayLog::PlayLog(std::string path, const PresentationParser* presentation)
    : path_(std::move(path)), presentation_(presentation)
{
}

PlayLog::~PlayLog()
{
    // The regions may be gone by now; only the entries are used.
    const auto now = std::chrono::system_clock::now();
    for (auto& entry : onScreen_) {
        if (!entry.second.drawn)
            continue;
        entry.second.end = now;
        append(line(entry.second));
    }
}

std::string PlayLog::line(const Entry& e)
{
    return "{\"start\":" + jsonQuoted(isoUtcTime(msOf(e.start))) + ",\"end\":" + jsonQuoted(isoUtcTime(msOf(e.end))) +
        ",\"presentation\":" + jsonQuoted(e.presentation) + ",\"region\":" + jsonQuoted(e.region) +
        ",\"source\":" + jsonQuoted(e.source) + ",\"loaded\":" + (e.loaded ? "true" : "false") + "}\n";
}

void PlayLog::itemShown(const BaseRegion& region, const std::string& source, bool loaded)
{
    finish(region);
    Entry& e = onScreen_[&region];
    e.drawn = false;
    e.presentation = presentation_ ? presentation_->getFileName() : std::string();
    e.region = region.getId();
    e.source = source;
    e.loaded = loaded;
}

void PlayLog::frameDrawn()
{
    const auto now = std::chrono::system_clock::now();
    for (auto& entry : onScreen_)
        if (!entry.second.drawn) {
            entry.second.drawn = true;
            entry.second.start = now;
        }
}

void PlayLog::itemHidden(const BaseRegion& region)
{
    finish(region);
}

void PlayLog::finish(const BaseRegion& region)
{
    auto it = onScreen_.find(&region);
    if (it == onScreen_.end())
        return;
    if (!it->second.drawn) {
        onScreen_.erase(it);
        return;
    }
    it->second.end = std::chrono::system_clock::now();
    const std::string text = line(it->second);
    onScreen_.erase(it);
    append(text);
}

bool PlayLog::append(const std::string& text)
{
    // One write of the whole line to a file opened for appending: lines of
    // several writers never interleave. Non-blocking, so that a FIFO without
    // a reader cannot hold the frame loop.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    ssize_t written = -1;
    int error = 0;
    if (fd >= 0) {
        written = ::write(fd, text.data(), text.size());
        error = errno;
        if (written >= 0 && written < static_cast<ssize_t>(text.size())) {
            // Cut short: the line's start is where this write began (the
            // file's end before it). The rest is not tried again: a second
            // write could be cut short as well, or interleave with another
            // writer's line.
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            if (end >= written && ::ftruncate(fd, end - written) != 0)
                written = -1; // the error of the cut back is the one reported
            error = errno;
        }
        ::close(fd);
    } else {
        error = errno;
    }
    if (written == static_cast<ssize_t>(text.size())) {
        failing_ = false;
        return true;
    }
    if (!failing_) {
        failing_ = true;
        printLine("ERROR play log: cannot write ", path_, ": ",
                  written < 0 ? std::strerror(error) : "the line was cut short and taken back");
    }
    return false;
}
