// The virtual display, screenshots and key presses (see display.h).
#include "display.h"

// Xlib's macros (None, Status, Bool) clash with other names: X comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <GL/gl.h>
#include <GL/glx.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal.h"
#include "processes.h"

namespace harness {

using namespace internal;

namespace {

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
} // namespace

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

    auto deadline = deadlineAfter(Seconds(20));
    // -displayfd 1: Xvfb picks a free display number and writes it to its
    // standard output once it listens. Its messages go to a file (they may
    // come at any time and nobody reads them while it runs), shown only when
    // it fails to start.
    const std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
    ProcessOptions options;
    options.args = {"-displayfd", "1",          "-screen", "0",       screen,    "-nolisten",
                    "tcp",        "+extension", "GLX",     "+render", "-noreset"};
    options.stderrTo = ProcessOptions::Output::File;
    server_ = std::make_unique<Process>("Xvfb", options);

    auto fail = [&](const char* why) {
        std::fprintf(stderr, "harness: Xvfb did not start: %s\n", why);
        std::string log = server_->err();
        if (log.size() > 16384)
            log.resize(16384);
        if (!log.empty())
            std::fprintf(stderr, "harness: Xvfb said:\n%s\n", log.c_str());
        stop();
        return false;
    };
    if (!server_->started())
        return fail("it could not be run");

    // 1. The display number, written by Xvfb once its sockets are up.
    if (!server_->waitForOutput("\n", Seconds(msLeft(deadline) / 1000.0)))
        return fail(server_->running() ? "no display number within 20 s" : "it ended before naming its display");
    number_ = std::atoi(server_->out().c_str());

    // 2. A client connection, so that callers can use the display at once.
    for (;;) {
        {
            XConnection probe(name());
            if (probe.dpy)
                break;
        }
        if (!server_->running())
            return fail("it exited");
        if (msLeft(deadline) == 0)
            return fail("no client connection within 20 s");
        sleepMs(50);
    }
    return true;
}

void VirtualDisplay::stop()
{
    if (server_ && server_->running()) {
        server_->terminate();
        if (!server_->wait(Seconds(5))) {
            server_->kill();
            server_->wait(Seconds(5));
            // A killed server leaves its lock file and socket behind.
            if (number_ >= 0) {
                std::error_code ec;
                std::filesystem::remove("/tmp/.X" + std::to_string(number_) + "-lock", ec);
                std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number_), ec);
            }
        }
    }
    server_.reset(); // kills and reaps what is left of its process group
    number_ = -1;
}

bool VirtualDisplay::running() const
{
    return server_ && number_ >= 0 && server_->running();
}

int VirtualDisplay::pid() const
{
    return server_ ? server_->pid() : -1;
}

std::string VirtualDisplay::name() const
{
    return number_ >= 0 ? ":" + std::to_string(number_) : std::string();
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

} // namespace harness
