// What the programs ask of the display: multisampled windows only where the
// display offers such a visual, and the scene graph's own setting first; the
// player's windows without samples; whether a window manager runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include <osg/DisplaySettings>
#include <osgViewer/Viewer>

#include "base/displayInfo.h"
#include "base/viewerSetup.h"
#include "harness.h"

// Xlib last: its macros clash with the scene graph's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Each row sets DISPLAY and OSG_MULTI_SAMPLES, calls requestMultisampling(4), and compares its
// answer, the sample count left in osg::DisplaySettings and the captured output, which must be
// empty. The environment and the DisplaySettings singleton belong to the whole process, so a row
// sets them anew before its call and does not depend on the row before.
TEST(Multisampling, AskedForOnlyWhereTheDisplayOffersIt)
{
    harness::VirtualDisplay display(320, 240);
    ASSERT_TRUE(display.start());
    const struct {
        const char* name;
        std::string displayName;
        const char* setting; // OSG_MULTI_SAMPLES, nullptr: unset
        bool asked;
        unsigned int samples;
    } rows[] = {
        {"virtual display (Mesa offers 4 samples)", display.name(), nullptr, true, 4},
        {"no display: windows as they are", ":64999", nullptr, false, 0},
        {"the scene graph's own setting decides", display.name(), "0", false, 0},
    };
    for (const auto& r : rows) {
        // The first row leaves 4 in the singleton; without this reset the later rows, which expect
        // 0, would still find it.
        osg::DisplaySettings::instance()->setNumMultiSamples(0);
        setenv("DISPLAY", r.displayName.c_str(), 1);
        if (r.setting)
            setenv("OSG_MULTI_SAMPLES", r.setting, 1);
        else
            unsetenv("OSG_MULTI_SAMPLES");
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(requestMultisampling(4), r.asked) << r.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << r.name << ": silently";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.name << ": silently";
        EXPECT_EQ(osg::DisplaySettings::instance()->getNumMultiSamples(), r.samples) << r.name;
    }
    // The last row leaves "0" here, which later tests in this process would inherit.
    unsetenv("OSG_MULTI_SAMPLES");
}

TEST(ViewerSetup, WindowsOpenWithoutSamplesUnlessTheUserAsks)
{
    harness::VirtualDisplay display(320, 240);
    ASSERT_TRUE(display.start());
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("OSG_MULTI_SAMPLES");
    osg::DisplaySettings::instance()->setNumMultiSamples(0);
    osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
    viewer->setThreadingModel(osgViewer::Viewer::SingleThreaded);
    ASSERT_TRUE(openWindows(*viewer));
    osgViewer::Viewer::Windows windows;
    viewer->getWindows(windows);
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows[0]->getTraits()->samples, 0u);
    EXPECT_EQ(osg::DisplaySettings::instance()->getNumMultiSamples(), 0u);
}

TEST(WindowManager, SeenByItsCheckWindowOnTheRoot)
{
    harness::VirtualDisplay display(320, 240);
    ASSERT_TRUE(display.start());
    setenv("DISPLAY", display.name().c_str(), 1);
    EXPECT_FALSE(windowManagerRunning()) << "a bare X server";

    // What a window manager does when it starts: names its check window.
    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    const Window check = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    const Atom atom = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(x, DefaultRootWindow(x), atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    XSync(x, False);
    EXPECT_TRUE(windowManagerRunning());
    XCloseDisplay(x); // its window goes, the property stays: still "running"

    setenv("DISPLAY", ":64999", 1);
    EXPECT_FALSE(windowManagerRunning()) << "no display";
}

} // namespace
