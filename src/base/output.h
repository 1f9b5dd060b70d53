// The player's output: every line to standard output (writeLine, printLine)
// and every scene graph notification to standard error.
//
// Once startOutputThreads() has run, lines no longer go straight to the
// descriptors but through a bounded queue per stream, written by a thread of
// its own, so that whoever reads the player's output can never stop the show:
// - a reader that stalls fills the queue; further lines are dropped and
//   counted, and once the queue has drained the count is written as the line
//   "output stalled: N lines dropped";
// - a reader that has gone (a closed pipe) ends the writing for good, never
//   the player: SIGPIPE is ignored and EPIPE stops the writer.
// When standard output and standard error are one file (2>&1, the journal)
// one queue and one writer take both, so their lines keep their order. A
// stream that is the journal's (JOURNAL_STREAM, set by systemd, names it)
// gets a syslog priority in front of every line: "<3>" for lines starting
// with "ERROR" or "Error", "<4>" for "WARNING", "Warning" and the scene
// graph's warnings (standard error; not the player's progress lines that go
// that way, "loading image:", "loading Model:", "adding …"), "<6>" for the
// rest; the journal keeps
// it as the line's priority (SyslogLevelPrefix=, on by default).
// Before that (tests, fuzz targets, tools) lines are written at once, as
// before.
//
// Threads: writeOutput and everything here may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <sstream>
#include <string>

enum class OutputStream { Out, Err };

// Starts the two writer threads and routes the scene graph's notifications
// through the standard error queue. Ignores SIGPIPE. Once per process; later
// calls do nothing.
void startOutputThreads(std::size_t maxLines = 4096, std::size_t maxBytes = 1u << 20);

// Writes `text` (whole lines, with their line ends) to the stream: queued
// once the threads run, else written and flushed at once in one locked write.
void writeOutput(OutputStream stream, const std::string& text);

// Waits until both queues are written (or the writing has stopped), at most
// `seconds`. For the end of the program: a stalled reader does not hold it.
void flushOutput(double seconds);

// Called with every text given to writeOutput (also the ones dropped later),
// on the caller's thread, before it is queued. For a status view of recent
// lines; keep it short, it must not write output itself. Null removes it.
void setOutputTap(std::function<void(OutputStream, const std::string&)> tap);

// While muted, texts still reach the tap but are not written: the authoring
// tools collect the engine's progress lines instead of printing them.
void setOutputMuted(bool muted);

// Collects what the thread that made it writes to standard output, from its
// construction to its end, instead of writing it: a presentation read on the
// loading thread keeps its lines until it is shown, and they are written then
// (writeOutput with take()), in their order. Standard error is not collected.
// One per thread at a time; it belongs to the thread that made it.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    // What was collected so far (whole lines), which is emptied.
    std::string take();
    // Writes what was collected so far and lets the thread's further lines
    // through: for a thread that is about to end the program.
    static void release();

private:
    std::string text_;
    std::string* outer_;
};

// Writes `line` and a line end to standard output as one piece, so that
// lines written by several threads never run into each other (the page
// command server writes from a thread of its own). Through the output queue
// once the player has started it (startOutputThreads).
void writeLine(const std::string& line);

// printLine("a", 1.5f, "b"): the parts, formatted like stream insertion with
// default flags, written as one whole line.
template <typename... Parts> void printLine(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    writeLine(out.str());
}
