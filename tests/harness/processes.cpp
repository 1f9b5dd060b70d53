// Child processes and /proc readings (see processes.h).
//
// Children are polled with WNOHANG and their output is read without
// blocking, so every wait here ends at its deadline.
#include "processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal.h"

extern char** environ;

namespace harness {

using namespace internal;

namespace {

// Closes every descriptor from `from` on (in a freshly forked child).
void closeFrom(int from)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = from; fd < max; ++fd)
        ::close(fd);
}

// Puts the signal state of a forked child back to the defaults, so that a
// program under test does not inherit an ignored SIGPIPE or a blocked mask.
void resetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        signal(sig, SIG_DFL);
}

int exitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 255;
}

// Waits up to `timeout` for `pid` to end; true (with the raw status) when reaped.
bool reapWithin(int pid, Seconds timeout, int* status)
{
    auto deadline = deadlineAfter(timeout);
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // not our child (any more): nothing left to reap
        if (Clock::now() >= deadline)
            return false;
        sleepMs(10);
    }
}

// Orphaned descendants of our children (a background job of a shell, a
// helper of the program under test, a keymap compiler of Xvfb) would
// otherwise go to the machine's init, which need not reap them. As a
// subreaper the test process gets them, and reapGroup() collects them once
// their process group has been killed.
void becomeSubreaper()
{
    static std::once_flag once;
    std::call_once(once, [] { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

// Reaps every child of ours in process group `pgid`, waiting up to `timeout`
// for those that are still dying.
void reapGroup(int pgid, Seconds timeout)
{
    auto deadline = deadlineAfter(timeout);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-pgid, &status, WNOHANG);
        if (r > 0)
            continue;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || Clock::now() >= deadline)
            return; // ECHILD: none left
        sleepMs(5);
    }
}

// The full path of `program` as execve needs it: names without a slash are
// looked up in PATH.
std::string resolveProgram(const std::string& program, const std::string& pathVar)
{
    if (program.find('/') != std::string::npos) {
        // Relative to the test's directory, not to the child's cwd.
        if (program[0] == '/')
            return program;
        std::error_code ec;
        auto here = std::filesystem::current_path(ec);
        return ec ? program : (here / program).string();
    }
    std::stringstream dirs(pathVar.empty() ? std::string("/usr/local/bin:/usr/bin:/bin") : pathVar);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program; // execve reports ENOENT
}

// An unlinked temporary file for output the child writes and the test reads
// back with pread (the child's writes move the shared offset, the reads do
// not); -1 on failure.
int unlinkedFile()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/smil-output-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(name.data());
    return fd;
}

// Both ends of one output stream while the child is being started: what the
// child gets as its descriptor 1 or 2 (-1: /dev/null) and what the test
// reads. A pipe has two ends; a file is one descriptor for both.
struct StreamSetup {
    int child = -1;
    int parent = -1;
    bool file = false;

    bool open(ProcessOptions::Output to)
    {
        if (to == ProcessOptions::Output::Discard)
            return true;
        if (to == ProcessOptions::Output::File) {
            file = true;
            child = parent = unlinkedFile();
            return parent >= 0;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        parent = ends[0];
        child = ends[1];
        return true;
    }
    // After fork, in the test: the child's end of a pipe is the child's alone.
    void closeChildEnd()
    {
        if (!file)
            closeFd(child);
        child = -1;
    }
    void closeAll()
    {
        closeChildEnd();
        closeFd(parent);
    }
};

long procStatusField(int pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in)
        return -1;
    std::string line;
    size_t len = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
    return -1;
}

} // namespace

Process::Process(const std::string& program, const ProcessOptions& options)
{
    becomeSubreaper();
    // Everything the child needs is prepared before fork(): after it, in a
    // process with threads, only async-signal-safe calls are allowed.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& name : options.unsetEnv)
        env.erase(name);
    for (const auto& [name, value] : options.env)
        env[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    auto path = env.find("PATH");
    std::string resolved = resolveProgram(program, path != env.end() ? path->second : std::string());
    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string cwd = options.cwd;

    StreamSetup outSetup, errSetup;
    int execPipe[2] = {-1, -1};
    if (!outSetup.open(options.stdoutTo) || !errSetup.open(options.stderrTo) || pipe2(execPipe, O_CLOEXEC) != 0) {
        err_.text = "harness: cannot set up the output of " + program + ": " + std::strerror(errno) + "\n";
        outSetup.closeAll();
        errSetup.closeAll();
        closeFd(execPipe[0]);
        closeFd(execPipe[1]);
        status_ = 127;
        return;
    }

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // keeps terminal signals of the test away from the child
        resetSignals();
        int devNull = open("/dev/null", O_RDWR);
        // Move the descriptors the child keeps to 0..3 (3: the exec report,
        // closed by a successful exec), then close everything else.
        int keep[4] = {devNull, outSetup.child >= 0 ? outSetup.child : devNull,
                       errSetup.child >= 0 ? errSetup.child : devNull, execPipe[1]};
        for (int i = 0; i < 4; ++i) {
            // Lift every kept descriptor above 3 first so the dup2 calls below
            // cannot overwrite one another.
            int moved = fcntl(keep[i], F_DUPFD_CLOEXEC, 10);
            if (moved >= 0)
                keep[i] = moved;
        }
        for (int i = 0; i < 4; ++i)
            dup2(keep[i], i);
        fcntl(3, F_SETFD, FD_CLOEXEC);
        closeFrom(4);
        int report = 0;
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            report = errno;
            ssize_t ignored = ::write(3, "c", 1);
            ignored = ::write(3, &report, sizeof report);
            (void)ignored;
            _exit(127);
        }
        execve(resolved.c_str(), argv.data(), envp.data());
        report = errno;
        ssize_t ignored = ::write(3, "e", 1);
        ignored = ::write(3, &report, sizeof report);
        (void)ignored;
        _exit(127);
    }
    outSetup.closeChildEnd();
    errSetup.closeChildEnd();
    closeFd(execPipe[1]);
    if (pid < 0) {
        err_.text = "harness: fork failed: " + std::string(std::strerror(errno)) + "\n";
        outSetup.closeAll();
        errSetup.closeAll();
        closeFd(execPipe[0]);
        status_ = 127;
        return;
    }
    setpgid(pid, pid); // also here, so that kill(-pid) works right away

    // The exec report pipe closes without data when execve succeeded.
    char what = 0;
    int report = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0], &what, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        ssize_t m;
        do {
            m = ::read(execPipe[0], &report, sizeof report);
        } while (m < 0 && errno == EINTR);
    }
    closeFd(execPipe[0]);
    if (n == 1) {
        err_.text = (what == 'c' ? "harness: cannot change to directory " + cwd : "harness: cannot run " + resolved) +
            ": " + std::strerror(report) + "\n";
        int status = 0;
        reapWithin(pid, Seconds(5), &status);
        outSetup.closeAll();
        errSetup.closeAll();
        status_ = 127;
        return;
    }
    pid_ = pid;
    out_.fd = outSetup.parent;
    out_.file = outSetup.file;
    err_.fd = errSetup.parent;
    err_.file = errSetup.file;
    for (Stream* s : {&out_, &err_})
        if (s->fd >= 0 && !s->file)
            setNonBlocking(s->fd);
}

Process::~Process()
{
    if (pid_ > 0) {
        // Also stops what the process left running in its group.
        ::kill(-pid_, SIGKILL);
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            if (reapWithin(pid_, Seconds(10), &status))
                status_ = exitCode(status);
        }
        reapGroup(pid_, Seconds(2));
    }
    closeFd(out_.fd);
    closeFd(err_.fd);
}

// Reads whatever is available into `text`. A pipe is closed (fd -1) at the
// end of the stream or on an error; a file stays open, as the child may
// still write to it.
void Process::Stream::drain()
{
    if (fd < 0)
        return;
    char chunk[65536];
    for (;;) {
        ssize_t n =
            file ? ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size())) : ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (file && n == 0)
            return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        closeFd(fd); // 0: end of stream; other errors: give up on the stream
        return;
    }
}

void Process::drain()
{
    out_.drain();
    err_.drain();
}

std::string Process::out()
{
    drain();
    return out_.text;
}

std::string Process::err()
{
    drain();
    return err_.text;
}

bool Process::running()
{
    if (pid_ <= 0 || status_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = exitCode(status);
        return false;
    }
    if (r < 0 && errno == ECHILD) {
        status_ = 255; // reaped elsewhere; the status is lost
        return false;
    }
    return true;
}

namespace {

// Waits up to `ms` for output on the open pipes of a process (a file is
// always readable, so it is not polled).
void pollOutput(int outFd, bool outFile, int errFd, bool errFile, int ms)
{
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0 && !outFile)
        fds[n++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0 && !errFile)
        fds[n++] = pollfd{errFd, POLLIN, 0};
    if (n == 0) {
        sleepMs(ms);
        return;
    }
    poll(fds, n, ms);
}

bool waitForText(Process& process, const std::string& text, Seconds timeout, size_t from, bool inOutput)
{
    auto deadline = deadlineAfter(timeout);
    for (;;) {
        std::string all = inOutput ? process.out() : process.err();
        if (from <= all.size() && all.find(text, from) != std::string::npos)
            return true;
        if (!process.running()) {
            // Collect what is still in the pipes after the end.
            std::string last = inOutput ? process.out() : process.err();
            return from <= last.size() && last.find(text, from) != std::string::npos;
        }
        int left = msLeft(deadline, 20);
        if (left == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
}

} // namespace

bool Process::waitForOutput(const std::string& text, Seconds timeout, size_t from)
{
    return waitForText(*this, text, timeout, from, true);
}

bool Process::waitForError(const std::string& text, Seconds timeout)
{
    return waitForText(*this, text, timeout, 0, false);
}

size_t Process::countInOutput(const std::string& text)
{
    drain();
    if (text.empty())
        return 0;
    size_t count = 0;
    const std::string& all = out_.text;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size()))
        ++count;
    return count;
}

std::optional<int> Process::wait(Seconds timeout)
{
    auto deadline = deadlineAfter(timeout);
    while (running()) {
        drain(); // a child blocked on a full pipe would never end
        int left = msLeft(deadline, 20);
        if (left == 0) {
            drain();
            return std::nullopt;
        }
        pollOutput(out_.fd, out_.file, err_.fd, err_.file, left);
    }
    // Output written just before the end is still in the pipes; read it, but
    // do not wait for descendants that keep the pipes open.
    drain();
    return status_;
}

void Process::terminate()
{
    if (pid_ > 0 && running()) {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
    }
}

void Process::kill()
{
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        if (running())
            ::kill(pid_, SIGKILL);
    }
}

RunResult run(const std::string& program, const ProcessOptions& options, Seconds timeout)
{
    RunResult result;
    Process process(program, options);
    result.status = process.wait(timeout);
    if (!result.status) {
        process.kill();
        process.wait(Seconds(10));
    }
    result.out = process.out();
    result.err = process.err();
    return result;
}

bool raiseDescriptorLimit(int wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t want = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
        limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= want) ? want : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want;
}

bool setDescriptorLimit(int pid, int value)
{
    rlimit old{};
    if (pid <= 0 || prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0)
        return false;
    rlimit limit = old;
    limit.rlim_cur = static_cast<rlim_t>(value);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max)
        limit.rlim_cur = limit.rlim_max;
    return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

int lowestFreeDescriptor(int pid)
{
    if (pid <= 0)
        return -1;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    std::vector<bool> used;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const size_t fd = std::strtoul(entry->d_name, nullptr, 10);
        if (fd >= used.size())
            used.resize(fd + 1, false);
        used[fd] = true;
    }
    closedir(dir);
    size_t lowest = 0;
    while (lowest < used.size() && used[lowest])
        ++lowest;
    return static_cast<int>(lowest);
}

int openFdCount(int pid)
{
    if (pid <= 0)
        return -1;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

int threadCount(int pid)
{
    if (pid <= 0)
        return -1;
    return static_cast<int>(procStatusField(pid, "Threads"));
}

long residentKb(int pid)
{
    if (pid <= 0)
        return -1;
    return procStatusField(pid, "VmRSS");
}

int settledFdCount(int pid)
{
    int last = openFdCount(pid);
    for (int i = 0; i < 40; ++i) {
        sleepMs(250);
        int now = openFdCount(pid);
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

} // namespace harness
