// The region bench: its pulsing uniform, its fixed scene on a virtual display,
// and the main job (scripts/demo) leaving a screenshot and a storyboard of
// every presentation.
// The demo's player takes the first free page port from 20400 on, so the
// demo's test holds the harness's fixed-port lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <osg/FrameStamp>
#include <osg/NodeVisitor>
#include <osg/Uniform>

#include "harness.h"
#include "layoutbench/benchScene.h"

using namespace harness;
using testing::HasSubstr;

namespace {

osg::Uniform* evaluate(AnimateCallback::Operation op, osg::Uniform* uniform, double simulationTime)
{
    osg::ref_ptr<AnimateCallback> callback = new AnimateCallback(op);
    osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp;
    stamp->setSimulationTime(simulationTime);
    osg::NodeVisitor visitor(osg::NodeVisitor::UPDATE_VISITOR, osg::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    visitor.setFrameStamp(stamp.get());
    (*callback)(uniform, &visitor);
    return uniform;
}

TEST(AnimateCallback, BrightnessIsASineOfTwiceTheSimulationTime)
{
    struct Case {
        double t;
        float expected;
    } cases[] = {{0.0, 0.0f}, {M_PI / 4.0, 1.0f}, {M_PI / 2.0, 0.0f}, {3.0 * M_PI / 4.0, -1.0f}, {M_PI, 0.0f}};
    for (AnimateCallback::Operation op : {AnimateCallback::BR, AnimateCallback::SIN}) {
        for (const Case& c : cases) {
            osg::ref_ptr<osg::Uniform> br = new osg::Uniform("Br", 1.0f);
            float value = 99.0f;
            evaluate(op, br.get(), c.t)->get(value);
            EXPECT_NEAR(value, c.expected, 1e-5) << "op " << op << " at t = " << c.t;
        }
    }
}

TEST(AnimateCallback, VectorOperations)
{
    // At t = 0: s = 0, v = 0.5, w = 0.5. At t = pi/4: s = 1, v = 1, w = 0.
    struct Case {
        AnimateCallback::Operation op;
        double t;
        osg::Vec3 expected;
    } cases[] = {
        {AnimateCallback::OFFSET, 0.0, {0.505f, 0.4f, 0.0f}}, {AnimateCallback::OFFSET, M_PI / 4, {0.505f, 0.8f, 0.0f}},
        {AnimateCallback::COLOR1, 0.0, {0.5f, 0.0f, 0.0f}},   {AnimateCallback::COLOR1, M_PI / 4, {0.0f, 0.0f, 0.0f}},
        {AnimateCallback::COLOR2, 0.0, {0.5f, 0.5f, 0.5f}},   {AnimateCallback::COLOR2, M_PI / 4, {1.0f, 1.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        osg::ref_ptr<osg::Uniform> u = new osg::Uniform("v", osg::Vec3(9, 9, 9));
        osg::Vec3 value;
        evaluate(c.op, u.get(), c.t)->get(value);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(value[i], c.expected[i], 1e-5) << "op " << c.op << " t " << c.t << " component " << i;
    }
}

TEST(AnimateCallback, WithoutFrameStampChangesNothing)
{
    osg::ref_ptr<AnimateCallback> callback = new AnimateCallback(AnimateCallback::BR);
    osg::ref_ptr<osg::Uniform> br = new osg::Uniform("Br", 1.0f);
    osg::NodeVisitor visitor;
    (*callback)(br.get(), &visitor);
    float value = 0.0f;
    br->get(value);
    EXPECT_EQ(value, 1.0f);
}

bool isDark(Pixel p)
{
    return p.r < 20 && p.g < 20 && p.b < 20;
}

TEST(LayoutBench, ShowsItsFixedScene)
{
    VirtualDisplay display(1280, 720);
    ASSERT_TRUE(display.start());
    TempDir dir;
    ProcessOptions o;
    o.env["DISPLAY"] = display.name();
    o.cwd = dir.path(); // the bench finds its media from any working directory
    Process bench(binary("layoutbench"), o);
    ASSERT_TRUE(bench.waitForOutput("display:1280 720\n", Seconds(30))) << bench.out() << bench.err();
    ASSERT_TRUE(waitForWindow(display.name(), Seconds(30)));

    // The model region (left 10 %, top 0, 20 % x 20 %) shows the coloured bars.
    const Pixel red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    Image shot;
    ASSERT_TRUE(eventually(
        [&] {
            shot = screenshot(display.name());
            return !shot.empty() && shot.count(red, 12) > 100 && shot.count(green, 12) > 100 &&
                shot.count(blue, 12) > 100;
        },
        Seconds(20)))
        << "the model's colours never appeared";
    for (const Pixel& colour : {red, green, blue}) {
        auto box = shot.boundsOf(colour, 12);
        ASSERT_TRUE(box);
        // Anything of these pure colours lies in the model region's rectangle
        // (128..383 x 0..143) or the video region beneath it (0..255 x 0..143).
        EXPECT_LE((*box)[3], 144) << "colour below the top regions";
        EXPECT_LE((*box)[2], 384) << "colour right of the model region";
    }

    // "reg2" covers the full width and half the height, starting a quarter
    // of the height from the top (rows 180..539), with the landscape.
    for (int x : {2, 640, 1277}) {
        EXPECT_FALSE(isDark(shot.at(x, 184))) << "x " << x;
        EXPECT_FALSE(isDark(shot.at(x, 420))) << "x " << x;
    }
    for (int x : {700, 1000, 1277}) {
        EXPECT_TRUE(isDark(shot.at(x, 175))) << "above reg2 at x " << x;
        EXPECT_TRUE(isDark(shot.at(x, 545))) << "below reg2 at x " << x;
    }
    shot.savePng(dir.path() + "/layoutbench.png");
    bench.terminate();
}

TEST(MainJob, WithoutDisplayLeavesOneScreenshotPerPresentation)
{
    // The example list holds a show filled from the sample archive.
    if (!SMIL_HAVE_ARCHIVE_SERVER)
        GTEST_SKIP() << "this tree is built without the archive server";
    namespace fs = std::filesystem;
    TempDir shots;
    const std::string list = sourceDir() + "/examples/presentations/list.xml";
    std::ifstream in(list);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::regex entry("<presentation ");
    const long presentations =
        std::distance(std::sregex_iterator(text.begin(), text.end(), entry), std::sregex_iterator());
    ASSERT_GE(presentations, 5);

    // The demo's archive server and player take the first free ports from
    // 20480 and 20400: apart from other demos and the default-port tests.
    FixedPortLock portLock;
    if (!portLock.held())
        GTEST_SKIP() << "another test run on this machine has held the fixed ports for 240 s";
    ProcessOptions o;
    o.unsetEnv = {"DISPLAY"};
    // The tree under test as it is: the demo neither sets up nor builds it.
    o.env["SMIL_BUILD_DIR"] = fs::path(binDir()).parent_path().string();
    o.env["SMIL_DEMO_NO_BUILD"] = "1";
    o.env["SMIL_DEMO_SHOTS"] = shots.path();
    o.env["SMIL_DEMO_SECONDS"] = "2";
    RunResult r = run(sourceDir() + "/scripts/demo", o, Seconds(240));
    ASSERT_TRUE(r.status.has_value()) << "the demo did not end\n" << r.out << r.err;
    ASSERT_EQ(*r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("screenshots of what was shown are in " + shots.path()));

    // One screenshot per presentation ("00-pictures.png"), of the archive
    // show one per picture and note ("04-show-02s.png", ...); beside them a
    // storyboard of each ("storyboard-00-pictures.png").
    std::vector<std::string> files, storyboards;
    std::set<std::string> shown;
    for (const auto& e : fs::directory_iterator(shots.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("storyboard-", 0) == 0) {
            storyboards.push_back(e.path().string());
            continue;
        }
        files.push_back(e.path().string());
        shown.insert(name.substr(0, 2));
    }
    EXPECT_EQ(static_cast<long>(storyboards.size()), presentations) << r.out;
    for (const std::string& f : storyboards) {
        Image image = Image::loadFile(f);
        ASSERT_FALSE(image.empty()) << f;
        EXPECT_GT(image.distinctColours(), 8u) << "blank storyboard " << f;
    }
    EXPECT_EQ(static_cast<long>(shown.size()), presentations);
    EXPECT_EQ(static_cast<long>(files.size()), presentations - 1 + 7) << "the archive show: one per note";
    for (const std::string& f : files) {
        Image image = Image::loadFile(f);
        ASSERT_FALSE(image.empty()) << f;
        EXPECT_EQ(image.width, 1280) << f;
        EXPECT_GT(image.distinctColours(), 8u) << "blank screenshot " << f;
    }
}

} // namespace
