// Implementation of the end-to-end test harness (see harness.h).
//
// Every wait in this file is bounded: sockets are non-blocking and polled
// against a deadline, child processes are polled with WNOHANG, and the X
// server is given a fixed start-up budget.
#include "harness.h"

#include <osg/Image>
#include <osg/ref_ptr>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

// Xlib's macros (None, Status, Bool) clash with scene graph names: X comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <GL/gl.h>
#include <GL/glx.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(Seconds timeout)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Milliseconds left until `deadline` (0 when passed), capped at `cap`.
int msLeft(Clock::time_point deadline, int cap = 1 << 30)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left, cap));
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------- X helpers

// Xlib's default error handler ends the process; a test that asks about a
// window which has just gone away must get a failed call instead.
std::atomic<int> gLastXError{0};

int recordXError(Display*, XErrorEvent* event)
{
    gLastXError = event->error_code ? event->error_code : 1;
    return 0;
}

// Xlib ends the process when a connection breaks (the server was stopped
// while a call ran). The I/O handler only reports it; on the connections of
// this file the exit handler then returns too, so the calls fail instead and
// the test reports the failure. Other connections still end the process in
// Xlib's default exit handler.
int reportBrokenConnection(Display* dpy)
{
    std::fprintf(stderr, "harness: X connection to %s broken\n", dpy ? DisplayString(dpy) : "?");
    return 0;
}

void ignoreBrokenConnection(Display*, void*) {}

void installXErrorHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordXError);
        XSetIOErrorHandler(reportBrokenConnection);
    });
}

// An X connection closed by its destructor.
struct XConnection {
    explicit XConnection(const std::string& name)
    {
        installXErrorHandler();
        dpy = name.empty() ? nullptr : XOpenDisplay(name.c_str());
        if (dpy)
            XSetIOErrorExitHandler(dpy, ignoreBrokenConnection, nullptr);
    }
    ~XConnection()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    Display* dpy = nullptr;
};

// Position of the lowest set bit and the width of a colour mask, to turn a
// pixel value of any TrueColor visual into 8-bit channels.
struct MaskShift {
    int shift = 0;
    int bits = 0;
    explicit MaskShift(unsigned long mask)
    {
        if (!mask)
            return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    uint8_t channel(unsigned long pixel) const
    {
        if (!bits)
            return 0;
        unsigned long v = (pixel >> shift) & ((1UL << bits) - 1);
        if (bits >= 8)
            return static_cast<uint8_t>(v >> (bits - 8));
        return static_cast<uint8_t>((v * 255) / ((1UL << bits) - 1));
    }
};

// The largest viewable child of the root window: the top-level window of the
// program under test (there is no window manager that would reparent it).
Window largestTopLevel(Display* dpy, Window root, XWindowAttributes* found)
{
    Window rootRet = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window best = 0;
    long bestArea = -1;
    if (!XQueryTree(dpy, root, &rootRet, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        gLastXError = 0;
        if (!XGetWindowAttributes(dpy, children[i], &attrs) || gLastXError)
            continue;
        if (attrs.map_state != IsViewable || attrs.c_class == InputOnly)
            continue;
        long area = static_cast<long>(attrs.width) * attrs.height;
        // Later children are higher in the stacking order; prefer them on a tie.
        if (area >= bestArea) {
            bestArea = area;
            best = children[i];
            *found = attrs;
        }
    }
    if (children)
        XFree(children);
    return best;
}

// ---------------------------------------------------------------- fd helpers

void setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Reads whatever is available from the non-blocking `fd` into `buffer`;
// closes `fd` (sets it to -1) at the end of the stream or on an error.
void drainFd(int& fd, std::string& buffer)
{
    if (fd < 0)
        return;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        closeFd(fd); // 0: end of stream; other errors: give up on the pipe
        return;
    }
}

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
// helper of the program under test) would otherwise go to the machine's init,
// which need not reap them. As a subreaper the test process gets them, and
// reapGroup() collects them once their process group has been killed.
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

// ---------------------------------------------------------------- socket helpers

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int freePort(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(0);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// A non-blocking TCP socket connected to 127.0.0.1:port, or -1 when the
// connection was refused or not made before `deadline`.
int connectTcp(int port, Clock::time_point deadline)
{
    if (port <= 0 || port > 65535)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int r = poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            return fd;
        break;
    }
    ::close(fd);
    return -1;
}

// Sends all of `bytes` on the non-blocking socket before `deadline`.
bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int left = msLeft(deadline);
            if (left == 0 || poll(&p, 1, left) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads from the non-blocking socket until the peer closes it (or resets it)
// or `deadline` passes; returns what arrived.
std::string readUntilClosed(int fd, Clock::time_point deadline)
{
    std::string data;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            data.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return data;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return data; // reset by the peer: keep what came before
        pollfd p{fd, POLLIN, 0};
        int left = msLeft(deadline);
        if (left == 0)
            return data;
        int r = poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return data;
        if (r == 0)
            return data;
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

void curlInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t curlAppend(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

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

// ---------------------------------------------------------------- paths

std::string sourceDir()
{
#ifdef SMIL_SOURCE_DIR
    return SMIL_SOURCE_DIR;
#else
    return ".";
#endif
}

std::string binDir()
{
#ifdef SMIL_BIN_DIR
    return SMIL_BIN_DIR;
#else
    return ".";
#endif
}

std::string binary(const std::string& name)
{
    return binDir() + "/" + name;
}

// ---------------------------------------------------------------- TempDir

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/smiltest-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        path_ = buffer.data();
    else
        std::fprintf(stderr, "harness: mkdtemp(%s) failed: %s\n", pattern.c_str(), std::strerror(errno));
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    std::filesystem::path full = std::filesystem::path(path_) / name;
    std::error_code ec;
    if (full.has_parent_path())
        std::filesystem::create_directories(full.parent_path(), ec);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        std::fprintf(stderr, "harness: could not write %s\n", full.c_str());
    return full.string();
}

// ---------------------------------------------------------------- VirtualDisplay

VirtualDisplay::VirtualDisplay(int width, int height) : width_(width), height_(height) {}

VirtualDisplay::~VirtualDisplay()
{
    stop();
}

bool VirtualDisplay::start()
{
    if (running())
        return true;
    stop();

    becomeSubreaper();
    const auto budget = Seconds(20);
    auto deadline = deadlineAfter(budget);

    // Xvfb writes the display number it picked to this pipe once it listens.
    int numberPipe[2];
    if (pipe2(numberPipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "harness: pipe failed: %s\n", std::strerror(errno));
        return false;
    }
    // Xvfb's own messages go to an unlinked file, shown only when it fails.
    char logName[] = "/tmp/smil-xvfb-XXXXXX";
    int logFd = mkostemp(logName, O_CLOEXEC);
    if (logFd >= 0)
        unlink(logName);

    std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
    std::string fdText = std::to_string(numberPipe[1]);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", fdText,       "-screen", "0",       screen,
                                     "-nolisten", "tcp",        "+extension", "GLX",     "+render", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string program = resolveProgram("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : "");

    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "harness: fork failed: %s\n", std::strerror(errno));
        closeFd(numberPipe[0]);
        closeFd(numberPipe[1]);
        closeFd(logFd);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0); // keep terminal signals of the test away from the server
        resetSignals();
        int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
        }
        // Only the number pipe (as descriptor 3) stays open beyond the
        // standard ones. Lift it above 3 first so no dup2 overwrites it.
        int number = fcntl(numberPipe[1], F_DUPFD, 10);
        dup2(logFd >= 0 ? logFd : devNull, 2);
        dup2(number, 3);
        closeFrom(4);
        argv[2] = const_cast<char*>("3");
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    closeFd(numberPipe[1]);

    auto fail = [&](const char* why) {
        std::fprintf(stderr, "harness: Xvfb did not start: %s\n", why);
        if (logFd >= 0) {
            std::string log;
            char chunk[4096];
            lseek(logFd, 0, SEEK_SET);
            ssize_t n;
            while ((n = ::read(logFd, chunk, sizeof chunk)) > 0 && log.size() < 16384)
                log.append(chunk, static_cast<size_t>(n));
            if (!log.empty())
                std::fprintf(stderr, "harness: Xvfb said:\n%s\n", log.c_str());
        }
        closeFd(numberPipe[0]);
        closeFd(logFd);
        stop();
        return false;
    };

    // 1. The display number, written by Xvfb once its sockets are up.
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd p{numberPipe[0], POLLIN, 0};
        int left = msLeft(deadline);
        if (left == 0)
            return fail("no display number within 20 s");
        int r = poll(&p, 1, std::min(left, 100));
        if (r < 0 && errno != EINTR)
            return fail("poll failed");
        if (r > 0) {
            char chunk[64];
            ssize_t n = ::read(numberPipe[0], chunk, sizeof chunk);
            if (n > 0)
                text.append(chunk, static_cast<size_t>(n));
            else if (n == 0)
                return fail("it ended before naming its display");
        }
        int status = 0;
        if (text.find('\n') == std::string::npos && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return fail("it exited");
        }
    }
    closeFd(numberPipe[0]);
    number_ = std::atoi(text.c_str());

    // 2. A client connection, so that callers can use the display at once.
    for (;;) {
        {
            XConnection probe(name());
            if (probe.dpy)
                break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return fail("it exited");
        }
        if (msLeft(deadline) == 0)
            return fail("no client connection within 20 s");
        sleepMs(50);
    }
    closeFd(logFd);
    return true;
}

void VirtualDisplay::stop()
{
    if (pid_ > 0) {
        int status = 0;
        ::kill(pid_, SIGTERM);
        if (!reapWithin(pid_, Seconds(5), &status)) {
            ::kill(pid_, SIGKILL);
            reapWithin(pid_, Seconds(5), &status);
            ::kill(-pid_, SIGKILL); // a keymap compiler it may have been running
            reapGroup(pid_, Seconds(2));
            // A killed server leaves its lock file and socket behind.
            if (number_ >= 0) {
                std::error_code ec;
                std::filesystem::remove("/tmp/.X" + std::to_string(number_) + "-lock", ec);
                std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number_), ec);
            }
        }
    }
    pid_ = -1;
    number_ = -1;
}

bool VirtualDisplay::running() const
{
    if (pid_ <= 0)
        return false;
    // A server that has exited but is not reaped yet is not running either;
    // WNOWAIT leaves the reaping to stop().
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_)
        return false;
    return number_ >= 0;
}

std::string VirtualDisplay::name() const
{
    return number_ >= 0 ? ":" + std::to_string(number_) : std::string();
}

// ---------------------------------------------------------------- Image

Pixel Image::at(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return Pixel{0, 0, 0};
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return Pixel{rgb[i], rgb[i + 1], rgb[i + 2]};
}

bool Image::near(Pixel a, Pixel b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::optional<std::array<int, 4>> Image::boundsOf(Pixel colour, int tolerance) const
{
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = rgb.data() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            if (near(Pixel{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}, colour, tolerance)) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
    }
    if (x1 < 0)
        return std::nullopt;
    return std::array<int, 4>{x0, y0, x1, y1};
}

long Image::count(Pixel colour, int tolerance) const
{
    long n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (near(Pixel{rgb[i], rgb[i + 1], rgb[i + 2]}, colour, tolerance))
            ++n;
    return n;
}

size_t Image::distinctColours() const
{
    std::unordered_set<uint32_t> colours;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        colours.insert((uint32_t(rgb[i]) << 16) | (uint32_t(rgb[i + 1]) << 8) | rgb[i + 2]);
    return colours.size();
}

bool Image::savePng(const std::string& path) const
{
    if (empty() || rgb.size() < static_cast<size_t>(width) * height * 3)
        return false;
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    // Scene graph images keep their bottom row first.
    for (int y = 0; y < height; ++y)
        std::memcpy(image->data(0, height - 1 - y), rgb.data() + static_cast<size_t>(y) * width * 3,
                    static_cast<size_t>(width) * 3);
    return osgDB::writeImageFile(*image, path);
}

Image Image::loadFile(const std::string& path)
{
    Image result;
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(path);
    if (!image || !image->data() || image->s() <= 0 || image->t() <= 0)
        return result;
    result.width = image->s();
    result.height = image->t();
    result.rgb.resize(static_cast<size_t>(result.width) * result.height * 3);
    bool bottomFirst = image->getOrigin() == osg::Image::BOTTOM_LEFT;
    GLenum format = image->getPixelFormat();
    bool bytes = image->getDataType() == GL_UNSIGNED_BYTE;
    for (int y = 0; y < result.height; ++y) {
        int row = bottomFirst ? result.height - 1 - y : y;
        uint8_t* out = result.rgb.data() + static_cast<size_t>(y) * result.width * 3;
        const uint8_t* in = image->data(0, row);
        for (int x = 0; x < result.width; ++x, out += 3) {
            if (bytes && (format == GL_RGB || format == GL_RGBA)) {
                const uint8_t* p = in + x * (format == GL_RGB ? 3 : 4);
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
            } else {
                osg::Vec4 c = image->getColor(x, row);
                out[0] = static_cast<uint8_t>(std::clamp(c.r(), 0.f, 1.f) * 255.f + 0.5f);
                out[1] = static_cast<uint8_t>(std::clamp(c.g(), 0.f, 1.f) * 255.f + 0.5f);
                out[2] = static_cast<uint8_t>(std::clamp(c.b(), 0.f, 1.f) * 255.f + 0.5f);
            }
        }
    }
    return result;
}

// ---------------------------------------------------------------- screenshot / keys

Image screenshot(const std::string& display)
{
    Image result;
    XConnection x(display);
    if (!x.dpy)
        return result;
    Window root = DefaultRootWindow(x.dpy);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x.dpy, root, &attrs))
        return result;
    gLastXError = 0;
    XImage* image = XGetImage(x.dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image)
        return result;
    result.width = image->width;
    result.height = image->height;
    result.rgb.resize(static_cast<size_t>(result.width) * result.height * 3);
    MaskShift red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
    bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
        image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (int y = 0; y < result.height; ++y) {
        uint8_t* out = result.rgb.data() + static_cast<size_t>(y) * result.width * 3;
        if (fast) {
            const uint8_t* in =
                reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
            for (int xx = 0; xx < result.width; ++xx, in += 4, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        } else {
            for (int xx = 0; xx < result.width; ++xx, out += 3) {
                unsigned long p = XGetPixel(image, xx, y);
                out[0] = red.channel(p);
                out[1] = green.channel(p);
                out[2] = blue.channel(p);
            }
        }
    }
    XDestroyImage(image);
    return result;
}

bool sendKey(const std::string& display, unsigned long keysym)
{
    XConnection x(display);
    if (!x.dpy)
        return false;
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(x.dpy, &eventBase, &errorBase, &major, &minor))
        return false;
    KeyCode code = XKeysymToKeycode(x.dpy, static_cast<KeySym>(keysym));
    if (code == 0)
        return false;
    // The keysym is reached with Shift when it is not on the key's first level
    // (upper-case letters, most punctuation).
    bool shift = XkbKeycodeToKeysym(x.dpy, code, 0, 0) != keysym && XkbKeycodeToKeysym(x.dpy, code, 0, 1) == keysym;
    KeyCode shiftCode = XKeysymToKeycode(x.dpy, XK_Shift_L);

    // Without a window manager nobody hands out the focus: give it to the
    // program's top-level window and put the pointer inside it.
    Window root = DefaultRootWindow(x.dpy);
    XWindowAttributes attrs;
    Window target = largestTopLevel(x.dpy, root, &attrs);
    if (target) {
        XWarpPointer(x.dpy, None, root, 0, 0, 0, 0, attrs.x + attrs.width / 2, attrs.y + attrs.height / 2);
        gLastXError = 0;
        XSetInputFocus(x.dpy, target, RevertToPointerRoot, CurrentTime);
        XSync(x.dpy, False);
    }

    if (shift && shiftCode)
        XTestFakeKeyEvent(x.dpy, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(x.dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(x.dpy, code, False, CurrentTime);
    if (shift && shiftCode)
        XTestFakeKeyEvent(x.dpy, shiftCode, False, CurrentTime);
    XSync(x.dpy, False);
    XFlush(x.dpy);
    return true;
}

std::optional<std::array<int, 4>> waitForWindow(const std::string& display, Seconds timeout, int minWidth,
                                                int minHeight)
{
    auto deadline = deadlineAfter(timeout);
    XConnection x(display);
    if (!x.dpy)
        return std::nullopt;
    for (;;) {
        XWindowAttributes attrs;
        if (largestTopLevel(x.dpy, DefaultRootWindow(x.dpy), &attrs) && attrs.width >= minWidth &&
            attrs.height >= minHeight)
            return std::array<int, 4>{attrs.x, attrs.y, attrs.width, attrs.height};
        int left = msLeft(deadline, 50);
        if (left == 0)
            return std::nullopt;
        sleepMs(left);
    }
}

std::string glRenderer(const std::string& display)
{
    XConnection x(display);
    if (!x.dpy)
        return {};
    int attribs[] = {GLX_RGBA, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DOUBLEBUFFER, None};
    XVisualInfo* visual = glXChooseVisual(x.dpy, DefaultScreen(x.dpy), attribs);
    if (!visual)
        return {};
    const int size = 16;
    Window root = DefaultRootWindow(x.dpy);
    XSetWindowAttributes swa{};
    swa.colormap = XCreateColormap(x.dpy, root, visual->visual, AllocNone);
    swa.override_redirect = True;
    Window win = XCreateWindow(x.dpy, root, 0, 0, size, size, 0, visual->depth, InputOutput, visual->visual,
                               CWColormap | CWOverrideRedirect, &swa);
    XMapWindow(x.dpy, win);
    XSync(x.dpy, False);

    std::string renderer;
    GLXContext context = glXCreateContext(x.dpy, visual, nullptr, True);
    if (context && glXMakeCurrent(x.dpy, win, context)) {
        const GLubyte* text = glGetString(GL_RENDERER);
        // The picture must also reach the screen: clear to a known colour,
        // swap, and read the window back through the X server.
        glViewport(0, 0, size, size);
        glClearColor(0.f, 1.f, 0.f, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(x.dpy, win);
        glFinish();
        XSync(x.dpy, False);
        bool shown = false;
        for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
            gLastXError = 0;
            XImage* image = XGetImage(x.dpy, win, size / 2, size / 2, 1, 1, AllPlanes, ZPixmap);
            if (image) {
                unsigned long p = XGetPixel(image, 0, 0);
                shown = MaskShift(image->green_mask).channel(p) > 200 && MaskShift(image->red_mask).channel(p) < 50 &&
                    MaskShift(image->blue_mask).channel(p) < 50;
                XDestroyImage(image);
            }
            if (!shown)
                sleepMs(25);
        }
        if (text && shown)
            renderer = reinterpret_cast<const char*>(text);
        glXMakeCurrent(x.dpy, None, nullptr);
    }
    if (context)
        glXDestroyContext(x.dpy, context);
    XDestroyWindow(x.dpy, win);
    XFreeColormap(x.dpy, swa.colormap);
    XFree(visual);
    XSync(x.dpy, False);
    return renderer;
}

// ---------------------------------------------------------------- Process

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

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(execPipe, O_CLOEXEC) != 0) {
        err_ = "harness: pipe failed: " + std::string(std::strerror(errno)) + "\n";
        for (int* p : {outPipe, errPipe, execPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        status_ = 127;
        return;
    }

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        resetSignals();
        int devNull = open("/dev/null", O_RDONLY);
        // Move the descriptors the child keeps to 0..3 (3: the exec report,
        // closed by a successful exec), then close everything else.
        int keep[4] = {devNull, outPipe[1], errPipe[1], execPipe[1]};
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
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(execPipe[1]);
    if (pid < 0) {
        err_ = "harness: fork failed: " + std::string(std::strerror(errno)) + "\n";
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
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
        err_ = (what == 'c' ? "harness: cannot change to directory " + cwd : "harness: cannot run " + resolved) + ": " +
            std::strerror(report) + "\n";
        int status = 0;
        reapWithin(pid, Seconds(5), &status);
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        status_ = 127;
        return;
    }
    pid_ = pid;
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    setNonBlocking(outFd_);
    setNonBlocking(errFd_);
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
    closeFd(outFd_);
    closeFd(errFd_);
}

void Process::drain()
{
    drainFd(outFd_, out_);
    drainFd(errFd_, err_);
}

std::string Process::out()
{
    drain();
    return out_;
}

std::string Process::err()
{
    drain();
    return err_;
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

// Waits up to `ms` for output on the open descriptors of a process.
void pollOutput(int outFd, int errFd, int ms)
{
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0)
        fds[n++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0)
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
    for (size_t pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + text.size()))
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
        pollOutput(outFd_, errFd_, left);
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

// ---------------------------------------------------------------- /proc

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

// ---------------------------------------------------------------- sockets

bool realTimeChecks()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    return false;
#endif
#endif
    const char* off = std::getenv("SMIL_TEST_NO_TIMING");
    return !(off && *off && std::strcmp(off, "0") != 0);
}

FixedPortLock::FixedPortLock(Seconds timeout)
{
    // One file for all fixed ports: the tests that bind them are few and short.
    const int fd = open("/tmp/smilplay-fixed-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    fchmod(fd, 0666); // other users' runs take it too (umask)
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fd_ = fd;
}

FixedPortLock::~FixedPortLock()
{
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

int freeTcpPort()
{
    return freePort(SOCK_STREAM);
}

int freeUdpPort()
{
    return freePort(SOCK_DGRAM);
}

bool waitForTcpPort(int port, Seconds timeout)
{
    auto deadline = deadlineAfter(timeout);
    for (;;) {
        auto attempt = std::min(deadline, deadlineAfter(Seconds(0.5)));
        int fd = connectTcp(port, attempt);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        int left = msLeft(deadline, 50);
        if (left == 0)
            return false;
        sleepMs(left);
    }
}

std::optional<std::string> tcpExchange(int port, const std::string& request, Seconds timeout)
{
    auto deadline = deadlineAfter(timeout);
    int fd = connectTcp(port, deadline);
    if (fd < 0)
        return std::nullopt;
    std::string answer;
    if (sendAll(fd, request, deadline))
        answer = readUntilClosed(fd, deadline);
    else
        answer = readUntilClosed(fd, Clock::now()); // whatever already came back
    ::close(fd);
    return answer;
}

TcpConnection::TcpConnection(int port)
{
    fd_ = connectTcp(port, deadlineAfter(Seconds(5)));
}

TcpConnection::~TcpConnection()
{
    closeFd(fd_);
}

bool TcpConnection::send(const std::string& bytes)
{
    return fd_ >= 0 && sendAll(fd_, bytes, deadlineAfter(Seconds(5)));
}

std::string TcpConnection::readAll(Seconds timeout)
{
    if (fd_ < 0)
        return {};
    return readUntilClosed(fd_, deadlineAfter(timeout));
}

bool TcpConnection::closedByPeer(Seconds timeout)
{
    if (fd_ < 0)
        return true;
    auto deadline = deadlineAfter(timeout);
    for (;;) {
        // POLLRDHUP reports the peer's FIN without consuming data that may
        // still be unread; POLLHUP/POLLERR a reset.
        pollfd p{fd_, POLLRDHUP, 0};
        int r = poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return true;
        return false;
    }
}

UdpSocket::UdpSocket(int port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (port < 0 || port > 65535 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closeFd(fd_);
        return;
    }
    port_ = ntohs(addr.sin_port);
}

UdpSocket::~UdpSocket()
{
    closeFd(fd_);
}

bool UdpSocket::sendTo(int port, const std::string& bytes)
{
    if (fd_ < 0 || port <= 0 || port > 65535)
        return false;
    sockaddr_in addr = loopback(port);
    auto deadline = deadlineAfter(Seconds(2));
    for (;;) {
        ssize_t n =
            ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (n == static_cast<ssize_t>(bytes.size()))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int left = msLeft(deadline);
            if (left == 0 || poll(&p, 1, left) <= 0)
                return false;
            continue;
        }
        return false;
    }
}

std::optional<std::string> UdpSocket::receive(Seconds timeout)
{
    if (fd_ < 0)
        return std::nullopt;
    auto deadline = deadlineAfter(timeout);
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return std::string(buffer.data(), static_cast<size_t>(n));
        if (errno == EINTR)
            continue;
        // ECONNREFUSED: an ICMP error for an earlier send to a closed port;
        // it is not a datagram, keep waiting.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int left = msLeft(deadline);
        if (left == 0)
            return std::nullopt;
        int r = poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (r == 0)
            return std::nullopt;
    }
}

HttpResponse httpPost(int port, const std::string& path, const std::string& formBody, Seconds timeout)
{
    HttpResponse response;
    curlInit();
    CURL* curl = curl_easy_init();
    if (!curl)
        return response;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + (path.empty() || path[0] != '/' ? "/" : "") + path;
    long ms = std::max<long>(1, static_cast<long>(timeout.count() * 1000));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, formBody.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(formBody.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // loopback only, whatever http_proxy says
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlAppend);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    else
        response.status = 0;
    curl_easy_cleanup(curl);
    return response;
}

} // namespace harness

namespace harness {

int settledFdCount(int pid)
{
    int last = openFdCount(pid);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        int now = openFdCount(pid);
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

} // namespace harness
