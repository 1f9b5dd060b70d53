#include "base/output.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <osg/Notify>

namespace {

// One stream's queue and its writer thread. Never destroyed: the writer may
// still be blocked in write() on a stalled pipe when the program ends.
class LineQueue {
public:
    LineQueue(int fd, std::size_t maxLines, std::size_t maxBytes) : fd_(fd), maxLines_(maxLines), maxBytes_(maxBytes)
    {
        std::thread([this] { run(); }).detach();
    }

    void push(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        if (queue_.size() >= maxLines_ || bytes_ + text.size() > maxBytes_) {
            ++dropped_;
            return;
        }
        queue_.push_back(text);
        bytes_ += text.size();
        wake_.notify_one();
    }

    // True once everything queued so far has been written (or dropped).
    bool waitDrained(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return drained_.wait_until(lock, until, [this] { return stopped_ || (queue_.empty() && !writing_); });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            // Everything queued goes out in one write.
            std::string batch;
            while (!queue_.empty()) {
                batch += queue_.front();
                queue_.pop_front();
            }
            bytes_ = 0;
            writing_ = true;
            lock.unlock();
            const bool ok = writeAll(batch);
            lock.lock();
            writing_ = false;
            if (ok && queue_.empty() && dropped_ > 0) {
                // Drained after a stall: say how much was lost, where it was.
                const std::string note = "output stalled: " + std::to_string(dropped_) + " lines dropped\n";
                dropped_ = 0;
                queue_.push_back(note);
                bytes_ += note.size();
            }
            if (!ok) {
                // The reader has gone: no more writing, and nothing is kept.
                stopped_ = true;
                queue_.clear();
                bytes_ = 0;
                drained_.notify_all();
                return;
            }
            if (queue_.empty())
                drained_.notify_all();
        }
    }

    bool writeAll(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }

    const int fd_;
    const std::size_t maxLines_, maxBytes_;
    std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<std::string> queue_;
    std::size_t bytes_ = 0;
    unsigned long long dropped_ = 0;
    bool writing_ = false;
    bool stopped_ = false;
};

std::atomic<bool> gMuted{false};
std::atomic<LineQueue*> gOut{nullptr};
std::atomic<LineQueue*> gErr{nullptr};
std::once_flag gStarted;
// Per stream (Out, Err): its lines go to the journal and carry a priority.
bool gToJournal[2] = {false, false};

// JOURNAL_STREAM ("device:inode" of the journal's stream, set by systemd
// for a service whose output goes to the journal); empty when unset.
std::string journalStreamFromEnvironment()
{
    const char* v = std::getenv("JOURNAL_STREAM");
    return v ? v : "";
}

// Whether descriptor `fd` is the stream named by `journal` ("dev:ino").
bool isJournalStream(int fd, const std::string& journal)
{
    struct stat st;
    if (journal.empty() || ::fstat(fd, &st) != 0)
        return false;
    return journal == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool sameFile(int a, int b)
{
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The player's own progress lines that go out as scene graph notifications
// at warning severity, so on standard error, though they report nothing
// wrong: the journal keeps them at the priority of the rest.
const char* const kProgressOnStandardError[] = {"loading image:", "loading Model:", "adding "};

bool isProgressLine(const std::string& line)
{
    for (const char* prefix : kProgressOnStandardError)
        if (line.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    return false;
}

// Every line of `text` with its syslog priority in front ("<3>" error,
// "<4>" warning, "<6>" the rest), which the journal takes off and keeps as
// the line's priority. Errors and warnings are the lines that say so at
// their start, and the scene graph's warnings on standard error other than
// the player's progress lines.
std::string withPriorities(OutputStream stream, const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        const char* priority = "<6>";
        if (line.compare(0, 5, "ERROR") == 0 || line.compare(0, 5, "Error") == 0)
            priority = "<3>";
        else if (line.compare(0, 7, "WARNING") == 0 || line.compare(0, 7, "Warning") == 0 ||
                 (stream == OutputStream::Err && !isProgressLine(line)))
            priority = "<4>";
        out += priority;
        out += line;
        start = end;
    }
    return out;
}

// Never destroyed either: the scene graph may still write notifications
// while static objects are destroyed at the end of the program.
std::mutex& tapMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::function<void(OutputStream, const std::string&)>& tap()
{
    static auto* t = new std::function<void(OutputStream, const std::string&)>;
    return *t;
}

// The scene graph's notifications, one flushed message at a time, to the
// streams its own handler uses: warnings and worse to standard error, the
// rest to standard output.
class QueuedNotifyHandler : public osg::NotifyHandler {
public:
    void notify(osg::NotifySeverity severity, const char* message) override
    {
        writeOutput(severity <= osg::WARN ? OutputStream::Err : OutputStream::Out, message);
    }
};

// The capture of this thread, if any (OutputCapture).
thread_local std::string* tCapture = nullptr;

void writeNow(OutputStream stream, const std::string& text)
{
    // std::cout and std::cerr share stdio's buffers; one locked write keeps
    // the text whole against every other writer that writes whole lines.
    std::FILE* file = stream == OutputStream::Out ? stdout : stderr;
    flockfile(file);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    funlockfile(file);
}

} // namespace

void startOutputThreads(std::size_t maxLines, std::size_t maxBytes)
{
    std::call_once(gStarted, [&] {
        ::signal(SIGPIPE, SIG_IGN);
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string journal = journalStreamFromEnvironment();
        gToJournal[0] = isJournalStream(STDOUT_FILENO, journal);
        gToJournal[1] = isJournalStream(STDERR_FILENO, journal);
        gOut = new LineQueue(STDOUT_FILENO, maxLines, maxBytes);
        // Both streams into one file (2>&1, the journal): one queue and one
        // writer, so that the lines stay in the order they were written.
        if (sameFile(STDOUT_FILENO, STDERR_FILENO))
            gErr = gOut.load();
        else
            gErr = new LineQueue(STDERR_FILENO, maxLines, maxBytes);
        osg::setNotifyHandler(new QueuedNotifyHandler);
    });
}

void writeOutput(OutputStream stream, const std::string& text)
{
    if (tCapture && stream == OutputStream::Out) {
        *tCapture += text;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(tapMutex());
        if (tap())
            tap()(stream, text);
    }
    if (gMuted.load())
        return;
    LineQueue* queue = (stream == OutputStream::Out ? gOut : gErr).load();
    if (queue)
        queue->push(gToJournal[stream == OutputStream::Out ? 0 : 1] ? withPriorities(stream, text) : text);
    else
        writeNow(stream, text);
}

void flushOutput(double seconds)
{
    const auto until = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    if (LineQueue* out = gOut.load())
        out->waitDrained(until);
    if (LineQueue* err = gErr.load(); err && err != gOut.load())
        err->waitDrained(until);
    std::fflush(stdout);
    std::fflush(stderr);
}

void setOutputTap(std::function<void(OutputStream, const std::string&)> callback)
{
    std::lock_guard<std::mutex> lock(tapMutex());
    tap() = std::move(callback);
}

void setOutputMuted(bool muted)
{
    gMuted = muted;
}

void writeLine(const std::string& line)
{
    writeOutput(OutputStream::Out, line + "\n");
}

OutputCapture::OutputCapture() : outer_(tCapture)
{
    tCapture = &text_;
}

OutputCapture::~OutputCapture()
{
    tCapture = outer_;
}

std::string OutputCapture::take()
{
    std::string text;
    text.swap(text_);
    return text;
}

void OutputCapture::release()
{
    std::string* capture = tCapture;
    if (!capture)
        return;
    tCapture = nullptr;
    const std::string text = *capture;
    capture->clear();
    if (!text.empty())
        writeOutput(OutputStream::Out, text);
}
