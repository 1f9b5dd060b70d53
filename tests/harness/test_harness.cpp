// Self-test of the end-to-end harness: a real Xvfb, real child processes,
// real sockets on loopback and a real HTTP server on a thread.
#include "harness.h"

#include <httplib.h>

#include <osg/Group>
#include <osgGA/GUIEventHandler>
#include <osgViewer/Viewer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

// Xlib last: its macros (None, Status, Bool) clash with C++ names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using harness::Image;
using harness::Pixel;
using harness::Seconds;

namespace {

// ---------------------------------------------------------------- X fixtures

// One Xvfb for the display tests of this program.
class HarnessDisplayTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests using this fixture share one
    // server and its screen. A window that one test left open would show up in the screenshots and
    // window searches of the next.
    static void SetUpTestSuite()
    {
        display_ = new harness::VirtualDisplay(640, 480);
        ASSERT_TRUE(display_->start());
    }
    static void TearDownTestSuite()
    {
        delete display_;
        display_ = nullptr;
    }
    static harness::VirtualDisplay* display_;
};
// A pointer, not an object, so that no server is started while the program's static objects are
// initialized.
harness::VirtualDisplay* HarnessDisplayTest::display_ = nullptr;

// A plain Xlib top-level window of the test itself, mapped at a fixed place
// (there is no window manager to move it) and painted in one colour.
class TestWindow {
public:
    // When the display cannot be opened, dpy_ stays null, win_ stays 0 and ok() is false. The
    // other methods pass dpy_ straight to Xlib, so callers must check ok() first.
    TestWindow(const std::string& display, int x, int y, int w, int h, unsigned long rgb)
    {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_)
            return;
        Window root = DefaultRootWindow(dpy_);
        win_ = XCreateSimpleWindow(dpy_, root, x, y, w, h, 0, 0, rgb);
        // The event mask has to be selected before the window is mapped. Otherwise MapNotify would
        // not be delivered and the wait below would use up its 5 s. The key masks are what
        // nextKey() relies on.
        XSelectInput(dpy_, win_, ExposureMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(dpy_, win_);
        XSync(dpy_, False);
        // Drawing into a window that is not mapped yet is lost, so the constructor returns only
        // after the mapping is reported or 5 s have passed. The result is not kept: ok() speaks
        // only of the connection and the window id.
        waitFor(MapNotify, 5s);
    }
    // The window goes before its connection, as destroying it is itself a request on that
    // connection.
    ~TestWindow()
    {
        if (dpy_) {
            XDestroyWindow(dpy_, win_);
            XCloseDisplay(dpy_);
        }
    }
    bool ok() const { return dpy_ && win_; }

    // Fills a rectangle (window coordinates) with the colour 0xRRGGBB.
    void fill(int x, int y, int w, int h, unsigned long rgb)
    {
        GC gc = XCreateGC(dpy_, win_, 0, nullptr);
        XSetForeground(dpy_, gc, rgb);
        XFillRectangle(dpy_, win_, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(dpy_, gc);
        // XSync waits until the server has handled the requests, so a screenshot taken over
        // another connection afterwards can see the rectangle. It is painted once; nothing here
        // repaints it after an Expose event.
        XSync(dpy_, False);
    }

    // The next event of `type`, skipping others; false after `timeout`.
    bool waitFor(int type, Seconds timeout, XEvent* out = nullptr)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Xlib may already have moved events from the socket into its own queue, where poll()
            // cannot see them, so the queue is emptied before each wait. XPending also flushes
            // requests that are still buffered. Events of other types taken here are dropped for
            // good, so a key press that arrives while another type is awaited is lost to
            // nextKey().
            while (XPending(dpy_)) {
                XEvent event;
                XNextEvent(dpy_, &event);
                if (event.type == type) {
                    if (out)
                        *out = event;
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The deadline is checked after the queue, so even a zero or negative time-out looks
            // once at the events already there. The check also keeps a negative number from
            // poll(), which would take it as "wait forever".
            if (left.count() <= 0)
                return false;
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            // Sleeps in slices of at most 50 ms: with 5000 ms left it waits 50, with 12 ms left it
            // waits 12. An interrupted or failed poll simply leads to another round.
            poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        }
    }

    // The keysym and text of the next key press, past presses of Shift.
    std::optional<std::pair<KeySym, std::string>> nextKey(Seconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        XEvent event;
        // Each round gets only the time left until the common deadline, so skipped modifier
        // presses do not prolong the whole wait.
        while (waitFor(KeyPress, std::chrono::duration_cast<Seconds>(end - std::chrono::steady_clock::now()), &event)) {
            char text[16] = {};
            KeySym sym = 0;
            // XLookupString applies the Shift state of the event, so the same physical key gives
            // "w" or "W". It does not terminate the text, hence the returned length is used to
            // build the string.
            int n = XLookupString(&event.xkey, text, sizeof text - 1, &sym, nullptr);
            // A capital letter arrives as two presses, Shift first and then the letter; the first
            // is skipped here. A key without text is still returned, with an empty string.
            if (!IsModifierKey(sym))
                return std::make_pair(sym, std::string(text, static_cast<size_t>(std::max(n, 0))));
        }
        return std::nullopt;
    }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

// ---------------------------------------------------------------- display

TEST_F(HarnessDisplayTest, StartsWithGlAndAScreenOfTheAskedSize)
{
    EXPECT_TRUE(display_->running());
    // rfind with position 0 can match only at the start, so this tests that the name begins with a
    // colon.
    ASSERT_EQ(display_->name().rfind(':', 0), 0u) << display_->name();
    // llvmpipe is Mesa's software rasterizer; finding it shows that OpenGL on this display is
    // drawn by the processor and does not depend on a graphics card.
    EXPECT_NE(harness::glRenderer(display_->name()).find("llvmpipe"), std::string::npos);

    Image shot = harness::screenshot(display_->name());
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 480);
    // Three bytes per pixel with no padding at the row ends: 640 * 480 * 3 = 921600.
    EXPECT_EQ(shot.rgb.size(), 640u * 480u * 3u);
}

TEST_F(HarnessDisplayTest, ScreenshotFindsADrawnRectangleAtItsPlace)
{
    // The window covers x 100..399 and y 50..249 of the screen, so the rectangle's window
    // coordinates are shifted by (100, 50).
    TestWindow window(display_->name(), 100, 50, 300, 200, 0x2040c0);
    ASSERT_TRUE(window.ok());
    window.fill(20, 10, 60, 40, 0xff0000); // screen x 120..179, y 60..99

    const Pixel red{255, 0, 0}, blue{0x20, 0x40, 0xc0};
    Image shot;
    // The screenshot is taken again until exactly 60 * 40 = 2400 pixels are pure red. The last one
    // stays in `shot` for the checks below.
    ASSERT_TRUE(harness::eventually(
        [&] {
            shot = harness::screenshot(display_->name());
            return shot.count(red, 0) == 60 * 40;
        },
        5s));
    auto box = shot.boundsOf(red, 10);
    ASSERT_TRUE(box);
    // The box is left, top, right, bottom with both ends included: 120 + 60 - 1 = 179 and 60 + 40
    // - 1 = 99.
    EXPECT_EQ(*box, (std::array<int, 4>{120, 60, 179, 99}));
    // The rest of the window, 60000 - 2400 = 57600 pixels, must keep the background colour
    // exactly; anything else drawn over it would lower the count.
    EXPECT_EQ(shot.count(blue, 0), 300L * 200 - 60 * 40);
    EXPECT_EQ(shot.at(120, 60), red);
    EXPECT_EQ(shot.at(100, 50), blue);
    EXPECT_EQ(shot.at(-1, 0), (Pixel{0, 0, 0})); // outside: black, no crash
    EXPECT_FALSE(shot.boundsOf(Pixel{0, 255, 0}, 10));

    // Writing and reading back keeps the top row at the top.
    harness::TempDir dir;
    std::string png = dir.path() + "/shot.png";
    ASSERT_TRUE(shot.savePng(png));
    Image back = Image::loadFile(png);
    ASSERT_EQ(back.width, shot.width);
    ASSERT_EQ(back.height, shot.height);
    EXPECT_EQ(back.rgb, shot.rgb);
    // With this variable set to a path, the picture is also saved there for a look by eye. The
    // result is ignored, so a failed save does not fail the test.
    if (const char* keep = std::getenv("HARNESS_KEEP_SHOT"))
        shot.savePng(keep);
}

TEST(HarnessImageTest, HelpersOnASmallPicture)
{
    Image image;
    image.width = 3;
    image.height = 2;
    // Row 0: red, red, black; row 1: black, near-red, white.
    image.rgb = {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 250, 5, 3, 255, 255, 255};
    // Red, black, near-red and white; the repeated red and black pixels count once.
    EXPECT_EQ(image.distinctColours(), 4u);
    EXPECT_EQ(image.count(Pixel{255, 0, 0}, 0), 2);
    // Near-red (250, 5, 3) differs from red by 5, 5 and 3, so a tolerance of 5 just takes it in,
    // while 0 above leaves it out.
    EXPECT_EQ(image.count(Pixel{255, 0, 0}, 5), 3);
    // The near-red pixel in row 1, column 1 stretches the box down to the second row; columns 0
    // and 1 are already spanned by the red pixels of row 0.
    EXPECT_EQ(image.boundsOf(Pixel{255, 0, 0}, 5), (std::array<int, 4>{0, 0, 1, 1}));
    // The tolerance holds per channel and includes its limit: differences of 3, 3 and 0 pass,
    // while the single difference of 4 in the next line does not.
    EXPECT_TRUE(Image::near(Pixel{10, 20, 30}, Pixel{13, 17, 30}, 3));
    EXPECT_FALSE(Image::near(Pixel{10, 20, 30}, Pixel{10, 20, 34}, 3));
    EXPECT_EQ(image.at(2, 1), (Pixel{255, 255, 255}));

    EXPECT_TRUE(Image::loadFile("/nonexistent/picture.png").empty());
    EXPECT_FALSE(Image().savePng("/tmp/never-written.png"));
}

TEST(HarnessVirtualDisplayTest, TwoDisplaysAtOnceAndStopEndsTheServer)
{
    harness::VirtualDisplay a(320, 240), b(320, 240);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    EXPECT_NE(a.name(), b.name());
    EXPECT_EQ(harness::screenshot(b.name()).width, 320);
    // The process id is kept before stop(), as it is needed afterwards to ask the kernel about the
    // ended server.
    int server = a.pid();
    ASSERT_GT(server, 0);
    a.stop();
    EXPECT_FALSE(a.running());
    EXPECT_TRUE(a.name().empty());
    EXPECT_TRUE(harness::screenshot(a.name()).empty());
    // Signal 0 delivers nothing and only checks that the process exists. A zombie would still
    // count as existing, so a failure shows that the server was reaped too.
    EXPECT_NE(kill(server, 0), 0); // ended and reaped
    EXPECT_TRUE(b.running());
    // A stopped display can be started again.
    ASSERT_TRUE(a.start());
    EXPECT_EQ(harness::screenshot(a.name()).height, 240);
}

TEST(HarnessVirtualDisplayTest, ComesUpWithoutDisplayInTheEnvironment)
{
    const char* old = std::getenv("DISPLAY");
    // Copied because the pointer from getenv may no longer be valid once the environment is
    // changed.
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    harness::VirtualDisplay display(200, 100);
    // The result is only stored here and asserted after DISPLAY is back, since a failing ASSERT
    // returns at once and would leave later tests with a changed environment.
    bool started = display.start();
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(harness::screenshot(display.name()).width, 200);
}

// A test that kills the server under a program (a lost display) leaves a
// display that stops cleanly and starts again; without Xvfb start() fails.
TEST(HarnessVirtualDisplayTest, KilledServerIsReapedAndMissingServerFails)
{
    harness::VirtualDisplay display(160, 120);
    ASSERT_TRUE(display.start());
    const int server = display.pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    // Nobody has told the display object about the kill, so running() has to find out by itself
    // that the server is gone.
    EXPECT_TRUE(harness::eventually([&] { return !display.running(); }, 10s));
    display.stop();
    EXPECT_EQ(display.pid(), -1);
    EXPECT_NE(kill(server, 0), 0); // reaped, not a zombie
    ASSERT_TRUE(display.start());
    EXPECT_EQ(harness::screenshot(display.name()).width, 160);
    display.stop();

    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    // With a PATH that leads nowhere the server program cannot be found. The variable is put back
    // before any check can fail, and the checks then want the object in its stopped state: no name
    // and pid -1.
    setenv("PATH", "/nonexistent", 1);
    bool started = display.start();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(started);
    EXPECT_FALSE(display.running());
    EXPECT_TRUE(display.name().empty());
    EXPECT_EQ(display.pid(), -1);
}

// ---------------------------------------------------------------- keys

TEST_F(HarnessDisplayTest, SendKeyReachesTheLargestTopLevelWindow)
{
    // Needs a screen without windows, so the earlier tests must have closed theirs.
    EXPECT_FALSE(harness::waitForWindow(display_->name(), 0.2s));
    // Areas decide here, 400 * 300 = 120000 against 50 * 50 = 2500, and not the stacking order.
    TestWindow big(display_->name(), 0, 0, 400, 300, 0x000000);
    TestWindow small(display_->name(), 450, 10, 50, 50, 0xffffff); // mapped later, on top, but smaller
    ASSERT_TRUE(big.ok() && small.ok());
    // This array is x, y, width, height, unlike the inclusive corners that boundsOf() gives.
    EXPECT_EQ(harness::waitForWindow(display_->name(), 5s), (std::array<int, 4>{0, 0, 400, 300}));

    struct Case {
        unsigned long keysym;
        KeySym expectSym;
        std::string expectText;
    };
    const Case cases[] = {
        {XK_w, XK_w, "w"},
        {XK_W, XK_W, "W"}, // needs Shift
        {XK_Escape, XK_Escape, "\x1b"},
        {XK_3, XK_3, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectText);
        ASSERT_TRUE(harness::sendKey(display_->name(), c.keysym));
        // Each press is taken from the queue before the next key is sent, so a press delivered
        // twice would appear as the wrong key in the following round.
        auto key = big.nextKey(5s);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->first, c.expectSym);
        EXPECT_EQ(key->second, c.expectText);
    }
    // Covers the keys of all rounds, as the small window's queue was not read until now; the 200
    // ms leave time for a late event.
    EXPECT_FALSE(small.nextKey(200ms));
}

// Records the keys pressed in a scene graph window.
class KeyRecorder : public osgGA::GUIEventHandler {
public:
    // Returning false leaves the event unhandled, so the viewer's other handlers still get it.
    // Presses of Shift are recorded as well.
    bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter&) override
    {
        if (ea.getEventType() == osgGA::GUIEventAdapter::KEYDOWN)
            keys.push_back(ea.getKey());
        return false;
    }
    std::vector<int> keys;
};

TEST_F(HarnessDisplayTest, SceneGraphWindowGetsKeysAndShowsItsPicture)
{
    // The way our programs draw: an OpenGL window of the scene graph's viewer.
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    // Takes the number behind the colon, so ":99" gives 99.
    traits->displayNum = std::stoi(display_->name().substr(1));
    traits->x = 40;
    traits->y = 30;
    traits->width = 320;
    traits->height = 240;
    traits->windowDecoration = false;
    traits->doubleBuffer = true;
    osg::ref_ptr<osg::GraphicsContext> context = osg::GraphicsContext::createGraphicsContext(traits.get());
    ASSERT_TRUE(context.valid());
    osgViewer::Viewer viewer;
    // With this model frame() handles events and draws in the calling thread, so the test can read
    // the recorder's keys without a lock.
    viewer.setThreadingModel(osgViewer::Viewer::SingleThreaded);
    viewer.getCamera()->setGraphicsContext(context.get());
    viewer.getCamera()->setViewport(0, 0, traits->width, traits->height);
    viewer.getCamera()->setClearColor(osg::Vec4(1.f, 0.f, 1.f, 1.f));
    // The scene is an empty group, so nothing but the clear colour is drawn and the whole window
    // turns magenta.
    viewer.setSceneData(new osg::Group);
    osg::ref_ptr<KeyRecorder> recorder = new KeyRecorder;
    viewer.addEventHandler(recorder.get());
    viewer.realize();

    const Pixel magenta{255, 0, 255};
    ASSERT_TRUE(harness::eventually(
        [&] {
            // Events are handled and the picture is drawn only inside frame(), so every polling
            // round has to call it.
            viewer.frame();
            // The window's outer pixels: 40 + 320 - 1 = 359 and 30 + 240 - 1 = 269.
            return harness::screenshot(display_->name()).boundsOf(magenta, 2) == std::array<int, 4>{40, 30, 359, 269};
        },
        10s));

    ASSERT_TRUE(harness::sendKey(display_->name(), XK_w));
    ASSERT_TRUE(harness::sendKey(display_->name(), XK_W));
    std::vector<int> letters; // the keys without Shift
    EXPECT_TRUE(harness::eventually(
        [&] {
            viewer.frame();
            // The list is rebuilt from the full record in each round; without clearing it, a
            // letter seen in two rounds would count twice.
            letters.clear();
            // Letters have codes below 0x100, while the scene graph's codes for Shift and other
            // special keys lie above, so this drops the Shift press that precedes 'W'.
            for (int key : recorder->keys)
                if (key < 0x100)
                    letters.push_back(key);
            return letters.size() >= 2;
        },
        10s));
    EXPECT_EQ(letters, (std::vector<int>{'w', 'W'}));
}

TEST_F(HarnessDisplayTest, AnotherProgramsGlWindowIsSeenAndObeysKeys)
{
    // The scene graph's own viewer as a child process: its window is found,
    // its picture is on the screenshot, and Escape ends it.
    if (access("/usr/bin/osgviewer", X_OK) != 0)
        GTEST_SKIP() << "osgviewer is not installed";
    harness::TempDir dir;
    Image green;
    green.width = green.height = 8;
    green.rgb.assign(8 * 8 * 3, 0);
    // Starts at the second byte and steps by three, which sets only the green channel of each
    // pixel.
    for (size_t i = 1; i < green.rgb.size(); i += 3)
        green.rgb[i] = 255;
    ASSERT_TRUE(green.savePng(dir.path() + "/green.png"));

    harness::ProcessOptions options;
    // The picture's name is relative and is found through options.cwd, the child's working
    // directory.
    options.args = {"--window", "50", "40", "320", "240", "--image", "green.png"};
    options.env = {{"DISPLAY", display_->name()}};
    options.cwd = dir.path();
    harness::Process viewer("/usr/bin/osgviewer", options);
    ASSERT_TRUE(viewer.started()) << viewer.err();
    EXPECT_EQ(harness::waitForWindow(display_->name(), 20s), (std::array<int, 4>{50, 40, 320, 240}));

    std::optional<std::array<int, 4>> box;
    // The window can exist before its picture is drawn, so finding the window is not enough and
    // the screenshot is repeated until green appears.
    ASSERT_TRUE(harness::eventually(
        [&] {
            return (box = harness::screenshot(display_->name()).boundsOf(Pixel{0, 255, 0}, 8)).has_value();
        },
        20s))
        << viewer.err();
    // The picture need not fill the window, so only its limits are checked: x 50..369 and y
    // 40..279, from 50 + 320 - 1 and 40 + 240 - 1.
    EXPECT_GE((*box)[0], 50);
    EXPECT_GE((*box)[1], 40);
    EXPECT_LE((*box)[2], 369);
    EXPECT_LE((*box)[3], 279);

    ASSERT_TRUE(harness::sendKey(display_->name(), XK_Escape));
    // Comparing the optional with 0 also fails on a time-out, which gives nullopt, and on death by
    // a signal, which gives 128 or more.
    EXPECT_EQ(viewer.wait(20s), 0) << viewer.err();
}

// ---------------------------------------------------------------- processes

TEST(HarnessProcessTest, RunCapturesOutputStatusEnvironmentAndDirectory)
{
    harness::TempDir dir;
    // Set in the test itself, so the child would print "present" if unsetEnv had no effect. The
    // shell's ${NAME-unset} gives "unset" only for a variable that does not exist, not for an
    // empty one.
    setenv("HARNESS_SELFTEST_GONE", "present", 1);
    harness::ProcessOptions options;
    options.args = {"-c",
                    "echo out line; echo err line >&2; echo \"v=$HARNESS_SELFTEST_V\";"
                    " echo \"g=${HARNESS_SELFTEST_GONE-unset}\"; pwd; exit 3"};
    options.env = {{"HARNESS_SELFTEST_V", "a b=c"}};
    options.unsetEnv = {"HARNESS_SELFTEST_GONE"};
    options.cwd = dir.path();
    auto result = harness::run("sh", options, 10s);
    unsetenv("HARNESS_SELFTEST_GONE");
    ASSERT_TRUE(result.status);
    EXPECT_EQ(*result.status, 3);
    EXPECT_EQ(result.out, "out line\nv=a b=c\ng=unset\n" + dir.path() + "\n");
    EXPECT_EQ(result.err, "err line\n");
}

TEST(HarnessProcessTest, StatusOfSignalsAndOfProgramsThatCannotStart)
{
    // The shell kills itself, so waitpid reports a signal and not an exit; the status becomes 128
    // + 9 = 137.
    auto killed = harness::run("sh", {{"-c", "kill -9 $$"}, {}, {}, ""}, 10s);
    ASSERT_TRUE(killed.status);
    EXPECT_EQ(*killed.status, 128 + SIGKILL);

    // The fork succeeds but execve fails in the child, which reports 'e' and its errno through the
    // close-on-exec pipe. The constructor then leaves the pid at -1 and the status at 127, so
    // wait() returns without waiting.
    harness::Process missing("/nonexistent/program");
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(missing.wait(1s), 127);
    EXPECT_NE(missing.err().find("/nonexistent/program"), std::string::npos);

    // Here the child fails in chdir and reports 'c', which selects the message that names the
    // directory.
    harness::Process badDir("true", {{}, {}, {}, "/nonexistent/dir"});
    EXPECT_FALSE(badDir.started());
    EXPECT_NE(badDir.err().find("/nonexistent/dir"), std::string::npos);

    // A relative program path is found from the test's directory, not from the child's.
    harness::TempDir dir;
    std::string script = dir.write("tool.sh", "#!/bin/sh\necho tool ran in $(pwd)\n");
    chmod(script.c_str(), 0755);
    std::string here = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is restored right after the run
    // and before the checks. The child runs in "/", where a lookup relative to its own directory
    // would not lead to the script.
    std::filesystem::current_path(dir.path());
    auto relative = harness::run("./tool.sh", {{}, {}, {}, "/"}, 10s);
    std::filesystem::current_path(here);
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, "tool ran in /\n");
}

TEST(HarnessProcessTest, TimeOutKillsTheWholeProcessGroup)
{
    auto begin = std::chrono::steady_clock::now();
    // On the time-out, run() kills the group and then waits again, so the text written before the
    // kill is still collected.
    auto result = harness::run("sh", {{"-c", "echo started; sleep 60"}, {}, {}, ""}, 0.5s);
    EXPECT_FALSE(result.status);
    EXPECT_EQ(result.out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

    // A grandchild started in the background is stopped with the child, and
    // reaped: no zombie is left.
    for (bool explicitKill : {true, false}) {
        SCOPED_TRACE(explicitKill ? "kill()" : "destructor");
        int grandchild = 0;
        {
            // The shell prints the pid of its background job and then stays alive in `wait`, so
            // both processes exist when they are stopped.
            harness::Process parent("sh", {{"-c", "sleep 60 & echo $!; wait"}, {}, {}, ""});
            // Waiting for the newline makes sure the whole number has arrived; a partial read
            // could give a different, shorter pid.
            ASSERT_TRUE(parent.waitForOutput("\n", 5s));
            grandchild = std::stoi(parent.out());
            ASSERT_GT(grandchild, 0);
            if (explicitKill) {
                parent.kill();
                EXPECT_EQ(parent.wait(5s), 128 + SIGKILL);
            }
        }
        // In both rounds it is the destructor that reaps the grandchild: once the shell is dead,
        // the job passes to the test process as subreaper, and reapGroup() collects it by its
        // process group.
        EXPECT_NE(kill(grandchild, 0), 0);
    }

    // A background job the child leaves behind when it ends normally.
    int orphan = 0;
    {
        harness::Process parent("sh", {{"-c", "sleep 60 & echo $!"}, {}, {}, ""});
        // The job still holds the write end of the output pipe, so wait() must go by the shell's
        // end and not by the end of the stream.
        EXPECT_EQ(parent.wait(5s), 0);
        orphan = std::stoi(parent.out());
    }
    EXPECT_NE(kill(orphan, 0), 0);
}

TEST(HarnessProcessTest, WaitingForOutputAndCountingIt)
{
    harness::Process p("sh", {{"-c", "echo tick; echo tick; echo ready; sleep 60"}, {}, {}, ""});
    ASSERT_TRUE(p.started());
    EXPECT_TRUE(p.waitForOutput("ready", 5s));
    EXPECT_EQ(p.countInOutput("tick"), 2u);
    // Both ticks lie before the offset of "ready" (10 in "tick\ntick\nready\n"), so the search
    // finds no new one and runs into its time-out.
    EXPECT_FALSE(p.waitForOutput("tick", 0.2s, p.out().find("ready")));
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(p.wait(0.1s)); // still running
    p.terminate();
    EXPECT_EQ(p.wait(5s), 128 + SIGTERM);
    EXPECT_FALSE(p.running());

    // A process that ends without the text does not hold the caller for the full time-out.
    harness::Process quiet("sh", {{"-c", "echo other >&2"}, {}, {}, ""});
    auto begin = std::chrono::steady_clock::now();
    // waitForOutput() gives up once the process has ended and the rest of its output has been
    // searched, long before the 30 s.
    EXPECT_FALSE(quiet.waitForOutput("never", 30s));
    EXPECT_TRUE(quiet.waitForError("other", 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(HarnessProcessTest, LargeOutputDoesNotBlockTheChildAndStdinIsEmpty)
{
    // 2 MB, far more than a pipe holds.
    auto big = harness::run("sh", {{"-c", "head -c 2097152 /dev/zero | tr '\\0' x"}, {}, {}, ""}, 20s);
    ASSERT_TRUE(big.status);
    // 2 * 1024 * 1024 bytes, 32 times a 64 kB pipe; the child can finish only because wait() keeps
    // draining the pipes while it runs.
    EXPECT_EQ(big.out.size(), 2097152u);
    EXPECT_EQ(big.out.find_first_not_of('x'), std::string::npos);

    // cat copies its standard input, which is /dev/null here, so it meets the end of the input at
    // once. With an inherited terminal it would wait for typing.
    auto cat = harness::run("cat", {}, 5s);
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.out, "");
}

// A file takes what the child writes without anyone reading (a pipe fills
// at 64 kB and holds the child up); discarded output is gone.
TEST(HarnessProcessTest, StandardErrorToAPipeAFileOrNowhere)
{
    using Output = harness::ProcessOptions::Output;
    const struct {
        const char* name;
        Output to;
        // Whether the child can end while nobody reads its standard error. One block of 100000
        // bytes already exceeds a 65536-byte pipe.
        bool endsUnread;
        size_t kept;
    } cases[] = {
        {"pipe", Output::Pipe, false, 200000},
        {"file", Output::File, true, 200000},
        {"discard", Output::Discard, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::ProcessOptions o;
        o.args = {"-c",
                  "head -c 100000 /dev/zero | tr '\\0' x >&2; echo half; "
                  "head -c 100000 /dev/zero | tr '\\0' y >&2; echo done"};
        o.stderrTo = c.to;
        harness::Process p("sh", o);
        ASSERT_TRUE(p.started());
        if (c.endsUnread) {
            // Polls running() because it does not read the output; wait() would drain the pipes
            // and hide whether the child was held up.
            EXPECT_TRUE(harness::eventually([&] { return !p.running(); }, 10s));
            EXPECT_EQ(p.out(), "half\ndone\n");
        }
        EXPECT_EQ(p.wait(10s), 0);
        std::string err = p.err();
        ASSERT_EQ(err.size(), c.kept);
        if (c.kept) {
            // The first 100000 bytes are x and the rest y, which shows that nothing was lost,
            // repeated or reordered between the two reads and writes.
            EXPECT_EQ(err.find_first_not_of('x'), 100000u);
            EXPECT_EQ(err.find_first_not_of('y', 100000), std::string::npos);
        }
        EXPECT_EQ(p.out(), "half\ndone\n");
    }
}

TEST(HarnessProcessTest, ProcReadersAndNoInheritedDescriptors)
{
    // A descriptor of the test without close-on-exec must not leak into the child.
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    harness::Process p("sleep", {{"60"}, {}, {}, ""});
    ASSERT_TRUE(p.started());
    // Right after exec the loader still holds the libraries it opens.
    EXPECT_TRUE(harness::eventually([&] { return harness::openFdCount(p.pid()) == 3; }, 5s))
        << harness::openFdCount(p.pid());
    EXPECT_EQ(harness::threadCount(p.pid()), 1);
    EXPECT_GT(harness::residentKb(p.pid()), 0);
    EXPECT_GT(harness::threadCount(getpid()), 0);
    close(leak);

    int pid = p.pid();
    p.kill();
    // wait() also reaps the process. A zombie would still have its /proc entry, and the readers
    // below could then find a value other than -1.
    ASSERT_TRUE(p.wait(5s));
    EXPECT_EQ(harness::openFdCount(pid), -1);
    EXPECT_EQ(harness::threadCount(pid), -1);
    EXPECT_EQ(harness::residentKb(pid), -1);
}

// ---------------------------------------------------------------- TCP

// A TCP server on a thread: accepts connections on 127.0.0.1 and hands each
// to `handler`; stops and joins in the destructor.
class TcpServer {
public:
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname() reads
    // it back. If the setup fails, no thread is started and port() stays 0.
    explicit TcpServer(std::function<void(int)> handler) : handler_(std::move(handler))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The short poll lets the loop notice stop_ within about 50 ms; a plain accept
                // would block until another client came.
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                // The handler runs on the server's only thread, so further clients wait in the
                // listen queue until it returns. The descriptor is closed here, so a handler must
                // not close it itself.
                handler_(client);
                close(client);
            }
        });
    }
    ~TcpServer()
    {
        // The thread is joined before the listening socket is closed, so it cannot poll a closed
        // descriptor. A handler that is still busy delays the destructor until it returns.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    std::function<void(int)> handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads what arrives within `ms` milliseconds (one burst).
std::string readBurst(int fd, int ms)
{
    std::string data;
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    while (poll(&p, 1, ms) > 0) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
        // The full time is allowed only for the first bytes; after that a pause of 50 ms ends the
        // burst. With ms = 2000, a request arriving after 1 s is returned about 50 ms after its
        // last byte.
        ms = 50;
    }
    return data;
}

TEST(HarnessTcpTest, ExchangeWithAnEchoServer)
{
    TcpServer echo([](int fd) {
        std::string request = readBurst(fd, 2000);
        std::string answer = "echo:" + request;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
        // whole test program.
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    ASSERT_GT(echo.port(), 0);
    EXPECT_TRUE(harness::waitForTcpPort(echo.port(), 5s));

    // The length is given because the text contains a zero byte, at which a plain C string would
    // stop: 7 characters, the zero and 0xff make 9.
    const std::string binary("page:2\n\0\xff", 9);
    auto answer = harness::tcpExchange(echo.port(), binary, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "echo:" + binary);

    // Nothing listens on a port that was just free.
    int closed = harness::freeTcpPort();
    ASSERT_GT(closed, 0);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(harness::tcpExchange(closed, "x", 5s));
    EXPECT_FALSE(harness::waitForTcpPort(closed, 0.3s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST(HarnessTcpTest, ExchangeEndsAtTheTimeOutWhenThePeerStaysOpen)
{
    // Declared before the server so that it outlives the server's thread, whose handler reads it
    // by reference.
    std::atomic<bool> release{false};
    TcpServer silent([&](int fd) {
        send(fd, "partial", 7, MSG_NOSIGNAL);
        harness::eventually([&] { return release.load(); }, 10s);
    });
    auto begin = std::chrono::steady_clock::now();
    auto answer = harness::tcpExchange(silent.port(), "hello", 0.5s);
    auto took = std::chrono::steady_clock::now() - begin;
    // Released before the first check, so that a failing ASSERT does not leave the server's
    // destructor waiting for the handler's 10 s.
    release = true;
    ASSERT_TRUE(answer);
    // A time-out after a successful connection gives the bytes received so far, whereas a refused
    // connection gives no value at all.
    EXPECT_EQ(*answer, "partial");
    EXPECT_GE(took, 0.4s);
    EXPECT_LT(took, 3s);
}

TEST(HarnessTcpTest, ConnectionSeesThePeerClose)
{
    TcpServer closer([](int fd) {
        std::string got;
        // Close once "bye" arrives (or after 5 s).
        auto end = std::chrono::steady_clock::now() + 5s;
        while (got.find("bye") == std::string::npos && std::chrono::steady_clock::now() < end)
            got += readBurst(fd, 100);
        send(fd, "ok", 2, MSG_NOSIGNAL);
    });
    harness::TcpConnection connection(closer.port());
    ASSERT_TRUE(connection.connected());
    EXPECT_FALSE(connection.closedByPeer(0.3s));
    ASSERT_TRUE(connection.send("bye"));
    EXPECT_TRUE(connection.closedByPeer(5s));
    // Noticing the close must not swallow data: the "ok" sent just before it is still there to be
    // read.
    EXPECT_EQ(connection.readAll(1s), "ok");

    harness::TcpConnection refused(harness::freeTcpPort());
    EXPECT_FALSE(refused.connected());
    EXPECT_FALSE(refused.send("x"));
}

// ---------------------------------------------------------------- UDP

TEST(HarnessUdpTest, RoundTripBetweenTwoSockets)
{
    harness::UdpSocket a, b;
    ASSERT_TRUE(a.bound() && b.bound());
    EXPECT_NE(a.port(), b.port());
    const std::string datagram("pos\0 12 34", 10);
    ASSERT_TRUE(a.sendTo(b.port(), datagram));
    EXPECT_EQ(b.receive(5s), datagram);
    // An empty datagram is a real message, so it must come back as an empty string and stay
    // distinct from the nullopt of a time-out.
    ASSERT_TRUE(b.sendTo(a.port(), ""));
    EXPECT_EQ(a.receive(5s), "");

    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(a.receive(0.2s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

    int fixed = harness::freeUdpPort();
    ASSERT_GT(fixed, 0);
    harness::UdpSocket onPort(fixed);
    ASSERT_TRUE(onPort.bound());
    EXPECT_EQ(onPort.port(), fixed);
    harness::UdpSocket taken(fixed); // the same port twice: refused
    EXPECT_FALSE(taken.bound());
}

// ---------------------------------------------------------------- HTTP

TEST(HarnessHttpTest, PostToALocalServer)
{
    httplib::Server server;
    server.Post("/form", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Content-Type") + "|" + request.body, "text/plain");
    });
    // Binding is done before the thread starts, so the port is known here and connections can be
    // made to it afterwards.
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    ASSERT_TRUE(harness::eventually([&] { return server.is_running(); }, 5s));

    auto response = harness::httpPost(port, "/form", "xmlin=%3Cq%2F%3E&x=1", 5s);
    EXPECT_EQ(response.status, 200);
    // The body comes back still percent-encoded, which shows that httpPost() sends it unchanged
    // and labels it as a form.
    EXPECT_EQ(response.body, "application/x-www-form-urlencoded|xmlin=%3Cq%2F%3E&x=1");
    EXPECT_EQ(harness::httpPost(port, "/other", "", 5s).status, 404);

    // stop() makes listen_after_bind() return, without which the join would never end.
    server.stop();
    thread.join();
    auto none = harness::httpPost(port, "/form", "x", 2s);
    // Status 0 means that no HTTP answer came at all, unlike the 404 above, which the server
    // itself sent.
    EXPECT_EQ(none.status, 0);
}

// ---------------------------------------------------------------- files

TEST(HarnessTempDirTest, WritesNestedFilesAndRemovesEverything)
{
    std::string path;
    {
        harness::TempDir dir;
        path = dir.path();
        ASSERT_FALSE(path.empty());
        // Three bytes with a zero in the middle, to show that the content is written by its
        // length; the directories a and b do not exist beforehand.
        std::string file = dir.write("a/b/c.txt", std::string("x\0y", 3));
        EXPECT_EQ(file, path + "/a/b/c.txt");
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, std::string("x\0y", 3));
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

} // namespace
