// The virtual X display of the end-to-end tests and what the tests do on it:
// Xvfb on a free display number, screenshots, key presses through XTest,
// waiting for a program's window, and a check that OpenGL reaches the screen.
//
// Sizes and positions are in pixels of the screen, origin at the top left.
// Each call opens an X connection of its own and closes it before it
// returns, so the calls may come from any thread; a VirtualDisplay belongs to
// the thread that made it. Every wait is bounded by its time-out.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "image.h"
#include "timing.h"

namespace harness {

class Process;

// Xvfb on a free display number (it picks the number itself, so parallel
// tests never collide), screen 0 of width x height x 24, with GLX (Mesa's
// llvmpipe), run with -noreset so that it keeps going when its last client
// leaves. It is started as a Process, in a process group of its own.
class VirtualDisplay {
public:
    VirtualDisplay(int width = 1280, int height = 720);
    ~VirtualDisplay(); // stops the server
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Returns once the display accepts connections; false (with a message
    // and Xvfb's own output on stderr) when that did not happen within 20 s.
    bool start();
    void stop(); // SIGTERM, SIGKILL after 5 s; the server is reaped
    bool running() const;
    std::string name() const; // ":N", for DISPLAY; "" when stopped
    int width() const { return width_; }
    int height() const { return height_; }
    int pid() const; // of the Xvfb process (a test may kill it); -1 when stopped

private:
    int width_, height_;
    int number_ = -1;
    std::unique_ptr<Process> server_;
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

} // namespace harness
