/*
 * Writes one JSON line to a log file for each period an item spent on a region. itemShown() opens
 * an entry keyed by the region's address, and finish() stamps its end, formats it and appends it
 * to the file. A line therefore appears only when the item is replaced, its region stops or the
 * log is destroyed, so lines are ordered by end time, not start.
 */
#include "playLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "func.h"
#include "smilParser.h"

namespace {

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged instead of comparing as
    // negative and being escaped as control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string isoTime(std::chrono::system_clock::time_point t)
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // 1500 ms gives second 1 and, from the remainder below, ".500".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

} // namespace

// The presentation may be null; otherwise it must outlive the last itemShown(), which reads its
// file name.
PlayLog::PlayLog(std::string path, const PresentationParser* presentation)
    : path_(std::move(path)), presentation_(presentation)
{
}

PlayLog::~PlayLog()
{
    // The regions may be gone by now; only the entries are used.
    const auto now = std::chrono::system_clock::now();
    for (auto& entry : onScreen_) {
        entry.second.end = now;
        write(line(entry.second));
    }
}

std::string PlayLog::line(const Entry& e)
{
    return "{\"start\":" + jsonString(isoTime(e.start)) + ",\"end\":" + jsonString(isoTime(e.end)) +
        ",\"presentation\":" + jsonString(e.presentation) + ",\"region\":" + jsonString(e.region) +
        ",\"source\":" + jsonString(e.source) + ",\"loaded\":" + (e.loaded ? "true" : "false") + "}\n";
}

void PlayLog::itemShown(const BaseRegion& region, const std::string& source, bool loaded)
{
    // Closes the region's previous entry first; otherwise the new item would overwrite it
    // unlogged.
    finish(region);
    Entry& e = onScreen_[&region];
    e.start = std::chrono::system_clock::now();
    e.presentation = presentation_ ? presentation_->getFileName() : std::string();
    e.region = region.getId();
    e.source = source;
    e.loaded = loaded;
}

void PlayLog::regionStopped(const BaseRegion& region)
{
    finish(region);
}

// Does nothing for a region without an open entry, so a repeated stop writes no second line.
void PlayLog::finish(const BaseRegion& region)
{
    auto it = onScreen_.find(&region);
    if (it == onScreen_.end())
        return;
    it->second.end = std::chrono::system_clock::now();
    // Formatted before the erase, which destroys the entry.
    const std::string text = line(it->second);
    onScreen_.erase(it);
    write(text);
}

void PlayLog::write(const std::string& text)
{
    // One write of the whole line to a file opened for appending: lines of
    // several writers never interleave. Non-blocking, so that a FIFO without
    // a reader cannot hold the frame loop.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    ssize_t written = -1;
    int error = 0;
    if (fd >= 0) {
        written = ::write(fd, text.data(), text.size());
        // Saved before close(), which may change errno.
        error = errno;
        ::close(fd);
    } else {
        error = errno;
    }
    if (written == static_cast<ssize_t>(text.size())) {
        failing_ = false;
        return;
    }
    // Reports only the first of consecutive failures; a complete write rearms the message.
    if (!failing_) {
        failing_ = true;
        printLine("ERROR play log: cannot write ", path_, ": ",
                  written < 0 ? std::strerror(error) : "the line was cut short");
    }
}
