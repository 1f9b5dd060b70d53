// Test harness for end-to-end tests: a virtual X display, our programs run as
// child processes with captured output, screenshots as pixels, key presses
// through XTest, and small TCP / UDP / HTTP clients on loopback.
//
// Everything here is synchronous and bounded in time; nothing waits forever.
// All objects clean up in their destructors (the display is stopped, child
// processes are killed and reaped).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using Seconds = std::chrono::duration<double>;

// Paths of the tree under test (compile definitions of the test programs).
std::string sourceDir(); // the repository root
std::string binDir(); // build/bin: smilplay, layoutbench, spotwatch, archive server
std::string binary(const std::string& name); // binDir() + "/" + name

// A fresh, empty temporary directory, removed (recursively) by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `content` to path()/name (creating subdirectories) and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Xvfb on a free display number, screen 0 of width x height x 24, with GLX
// (Mesa's llvmpipe). start() returns once the display accepts connections.
class VirtualDisplay {
public:
    VirtualDisplay(int width = 1280, int height = 720);
    ~VirtualDisplay(); // stops the server
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool start(); // false (with a message on stderr) when Xvfb did not come up in 20 s
    void stop();
    bool running() const;
    std::string name() const; // ":N", for DISPLAY
    int width() const { return width_; }
    int height() const { return height_; }
    int pid() const { return pid_; } // of the Xvfb process; -1 when stopped

private:
    int width_, height_;
    int number_ = -1;
    int pid_ = -1;
};

// An RGB picture of the virtual screen (or a file), row 0 at the top.
struct Pixel {
    uint8_t r, g, b;
    bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
};
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // width * height * 3, row-major, top row first
    Pixel at(int x, int y) const; // x from the left, y from the top
    bool empty() const { return width == 0 || height == 0; }
    // True when every channel differs by at most `tolerance`.
    static bool near(Pixel a, Pixel b, int tolerance);
    // Bounding box (x0, y0, x1, y1 inclusive; top-left origin) of the pixels
    // near `colour`; nullopt when none.
    std::optional<std::array<int, 4>> boundsOf(Pixel colour, int tolerance) const;
    // Number of pixels near `colour`.
    long count(Pixel colour, int tolerance) const;
    // Number of distinct colours (a blank screen has 1).
    size_t distinctColours() const;
    bool savePng(const std::string& path) const;
    static Image loadFile(const std::string& path); // empty on failure
};

// Screenshot of the root window of `display` (":N"). Empty on failure.
Image screenshot(const std::string& display);

// Key press and release through XTest on `display`, to whichever window has
// the focus (our programs' windows take it when mapped). `keysym` is an X
// keysym, e.g. XK_w = 'w', XK_W = 'W', XK_Escape = 0xff1b.
// There is no window manager under Xvfb, so first the largest mapped top-level
// window gets the input focus and the pointer is moved to its centre. Keysyms
// on a key's second level (upper-case letters) are sent with Shift held, and
// the program sees the Shift press too. False when the display cannot be
// opened or the keysym is not on the keyboard map.
bool sendKey(const std::string& display, unsigned long keysym);

// Waits until a top-level window of at least `minWidth` x `minHeight` pixels
// is mapped on `display` (a program under test has opened its window) and
// returns the largest one as x, y, width, height; nullopt after `timeout`.
std::optional<std::array<int, 4>> waitForWindow(const std::string& display, Seconds timeout, int minWidth = 32,
                                                int minHeight = 32);

// The GL_RENDERER text of a GLX context on `display` (e.g. "llvmpipe (LLVM
// 15.0.6, 256 bits)"); "" when OpenGL does not work there or its picture does
// not reach the screen. It briefly maps a 16 x 16 window at the top-left
// corner, so call it before the program under test starts.
std::string glRenderer(const std::string& display);

// A child process with captured standard output and standard error. Its
// standard input is /dev/null, it inherits no other descriptor of the test,
// and it leads a process group of its own: kill() and the destructor stop
// whatever it started as well, and the harness reaps those too.
struct ProcessOptions {
    std::vector<std::string> args; // without argv[0]
    std::map<std::string, std::string> env; // added to (and overriding) the test's environment
    std::vector<std::string> unsetEnv; // removed from the environment (e.g. "DISPLAY")
    std::string cwd; // "" = the test's working directory
};

class Process {
public:
    // `program`: a name looked up in PATH (of the child's environment) or a
    // path; a relative path is taken from the test's working directory.
    // When it cannot be run (or `cwd` does not exist) started() is false,
    // err() says why and wait() gives 127.
    Process(const std::string& program, const ProcessOptions& options = {});
    ~Process(); // kills (SIGKILL) and reaps the child if still running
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
    bool running();

private:
    void drain();
    int pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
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
// The open descriptor count once it has stopped changing (two equal readings
// 250 ms apart, at most 10 s), for comparing before and after a burst of work.
int settledFdCount(int pid);

// A TCP or UDP port on 127.0.0.1 that is free right now.
int freeTcpPort();
int freeUdpPort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool waitForTcpPort(int port, Seconds timeout);

// One TCP exchange on 127.0.0.1: connect, send `request` (may hold any bytes),
// read until the peer closes or `timeout` passes. nullopt when the connection
// could not be made.
std::optional<std::string> tcpExchange(int port, const std::string& request, Seconds timeout);
// A TCP connection kept open without sending anything (for silent clients).
class TcpConnection {
public:
    explicit TcpConnection(int port); // connects to 127.0.0.1:port
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    std::string readAll(Seconds timeout); // until the peer closes or the time-out
    // True when the peer has closed the connection (checked within `timeout`).
    bool closedByPeer(Seconds timeout);

private:
    int fd_ = -1;
};

// A UDP socket bound to 127.0.0.1:port (0 = any free port). Binding a port
// that is in use fails (no address reuse), so bound() shows a conflict.
class UdpSocket {
public:
    explicit UdpSocket(int port = 0);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    bool bound() const { return fd_ >= 0; }
    int port() const { return port_; }
    bool sendTo(int port, const std::string& bytes); // to 127.0.0.1:port
    // One datagram, or nullopt after `timeout`.
    std::optional<std::string> receive(Seconds timeout);

private:
    int fd_ = -1;
    int port_ = 0;
};

// HTTP POST of a form body (Content-Type application/x-www-form-urlencoded)
// to http://127.0.0.1:port + path, never through a proxy.
struct HttpResponse {
    long status = 0; // 0: no answer
    std::string body;
};
HttpResponse httpPost(int port, const std::string& path, const std::string& formBody, Seconds timeout);

// True where real-time bounds (a phase lasting about its second, a switch
// not before its time) mean something: the normal build. The sanitizer build
// runs our programs several times slower, so its tests check order, looping
// and outcome only; SMIL_TEST_NO_TIMING=1 asks the same of the normal build.
bool realTimeChecks();

// The default ports of our programs (the page port 20400 of smilplay, the
// UDP ports 20400 / 20401 of spotwatch) are fixed, so tests that bind them
// must not run at the same time, not even from another build tree or user on
// this machine. Holding one of these locks (an flock on a file in /tmp,
// shared by every checkout) keeps them apart; the constructor waits until it
// is free. held() is false when it was not freed within `timeout`.
class FixedPortLock {
public:
    explicit FixedPortLock(Seconds timeout = Seconds(240));
    ~FixedPortLock();
    FixedPortLock(const FixedPortLock&) = delete;
    FixedPortLock& operator=(const FixedPortLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Polls `predicate` every 50 ms until it is true or `timeout` passes.
template <typename F> bool eventually(F predicate, Seconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace harness
