// Child processes of the tests: the programs under test, helpers such as
// Xvfb (display.h), and what /proc says about a process.
//
// Every child is started the same way (Process): standard input /dev/null, no
// other descriptor of the test inherited, default signal dispositions, and a
// process group of its own, so that kill() and the destructor stop whatever
// it started as well. The test process becomes a child subreaper, so those
// descendants are reaped here too instead of lingering as zombies.
//
// A Process belongs to the thread that made it; its output is read without a
// thread of its own, when the test asks (out(), err(), the waits). Every wait
// is bounded by its time-out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "timing.h"

namespace harness {

struct ProcessOptions {
    std::vector<std::string> args; // without argv[0]
    std::map<std::string, std::string> env; // added to (and overriding) the test's environment
    std::vector<std::string> unsetEnv; // removed from the environment (e.g. "DISPLAY")
    std::string cwd; // "" = the test's working directory

    // Where standard output and standard error go. A pipe gives them to out()
    // and err() as they come, but a child that writes more than the pipe holds
    // (64 kB) waits until the test reads. A file (unlinked at once) never
    // holds the child up and gives out()/err() the same text; use it for
    // long-running helpers whose output is read only on failure.
    enum class Output { Pipe, File, Discard };
    Output stdoutTo = Output::Pipe;
    Output stderrTo = Output::Pipe;
};

class Process {
public:
    // `program`: a name looked up in PATH (of the child's environment) or a
    // path; a relative path is taken from the test's working directory.
    // When it cannot be run (or `cwd` does not exist) started() is false,
    // err() says why and wait() gives 127.
    Process(const std::string& program, const ProcessOptions& options = {});
    ~Process(); // kills (SIGKILL) the process group and reaps it
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Output so far (read without blocking).
    std::string out();
    std::string err();
    // Waits until `text` appears in standard output (searching all output so
    // far, from `from` bytes on). Returns false on time-out or when the process
    // ended without writing it.
    bool waitForOutput(const std::string& text, Seconds timeout, size_t from = 0);
    bool waitForError(const std::string& text, Seconds timeout);
    // Number of times `text` occurs in standard output so far.
    size_t countInOutput(const std::string& text);
    // Waits for the end; the exit status (0..255), 128 + signal when killed by a
    // signal, or nullopt on time-out (the process keeps running).
    std::optional<int> wait(Seconds timeout);
    void terminate(); // SIGTERM to the process group
    void kill(); // SIGKILL to the process group
    bool running(); // reaps the process when it has ended

private:
    // One output stream of the child as the test reads it.
    struct Stream {
        int fd = -1; // read end of the pipe, or the unlinked file
        bool file = false;
        std::string text; // everything read so far
        void drain();
    };
    void drain();
    int pid_ = -1;
    Stream out_, err_;
    std::optional<int> status_;
};

// Runs `program` to its end (killed after `timeout`) and collects everything.
struct RunResult {
    std::string out, err;
    std::optional<int> status; // nullopt: timed out and killed
};
RunResult run(const std::string& program, const ProcessOptions& options, Seconds timeout);

// Counts of the process's open file descriptors and threads (from /proc), -1
// when the process is gone; resident memory in kB.
int openFdCount(int pid);
int threadCount(int pid);
long residentKb(int pid);
// Raises this process's soft limit of open descriptors (RLIMIT_NOFILE) to
// at least `wanted`, as far as the hard limit allows; children started later
// inherit it. True when the limit is now at least `wanted`.
bool raiseDescriptorLimit(int wanted);
// Sets the soft limit of open descriptors of process `pid` (prlimit); false
// when that is not allowed. A limit at or below lowestFreeDescriptor(pid)
// makes every further open, socket and pipe of it fail (EMFILE) until it is
// raised again (or one of its lower descriptors is closed).
bool setDescriptorLimit(int pid, int limit);
// The number the process's next new descriptor would get; -1 when it is gone.
int lowestFreeDescriptor(int pid);

// The open descriptor count once it has stopped changing (two equal readings
// 250 ms apart, at most 10 s), for comparing before and after a burst of work.
int settledFdCount(int pid);

} // namespace harness
