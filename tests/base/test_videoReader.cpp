// The "ffmpeg" reader plugin through the scene graph's own image reading:
// containers and codecs, picture orientation and colours, real-time playback
// and looping driven by update traversals, the stream controls, bad files,
// and the release of threads and memory when streams are dropped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <osg/FrameStamp>
#include <osg/Geode>
#include <osg/ImageStream>
#include <osg/ValueObject>
#include <osg/Callback>
#include <osg/Texture2D>
#include <osg/Uniform>
#include <osg/UserDataContainer>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgUtil/UpdateVisitor>

#include "base/installPaths.h"
#include "harness.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Rgba {
    int r, g, b;
};

// The stream's object of that name in its user data container.
template <typename T>
const T* userObject(const osg::Image* image, const char* name)
{
    const osg::UserDataContainer* data = image->getUserDataContainer();
    return data ? dynamic_cast<const T*>(data->getUserObject(name)) : nullptr;
}

// Colour at (x, y) of a video stream's picture, y counted from the bottom
// row: its luma and interleaved chroma (top row first) through the stream's own colour
// conversion, as the video shader does it.
Rgba pixel(const osg::Image* image, int x, int y)
{
    const osg::Image* uv = userObject<osg::Image>(image, "videoChroma");
    const osg::Uniform* matrix = userObject<osg::Uniform>(image, "yuvToRgb");
    const osg::Uniform* offset = userObject<osg::Uniform>(image, "yuvOffset");
    if (!uv || !matrix || !offset)
        return {-1, -1, -1};
    osg::Matrix3 m;
    osg::Vec3f o;
    matrix->get(m);
    offset->get(o);
    const int row = image->t() - 1 - y;
    const unsigned char* c = uv->data(x / 2, row / 2);
    const float in[3] = {*image->data(x, row) / 255.0f - o[0], c[0] / 255.0f - o[1], c[1] / 255.0f - o[2]};
    int out[3];
    for (int j = 0; j < 3; ++j) {
        float c = 0.0f;
        for (int i = 0; i < 3; ++i)
            c += m(i, j) * in[i];
        out[j] = int(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f));
    }
    return {out[0], out[1], out[2]};
}

// Threads of this process with the given name.
int threadsNamed(const std::string& name)
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++n;
    }
    closedir(dir);
    return n;
}

bool isRed(Rgba c)
{
    return c.r > 180 && c.g < 80 && c.b < 80;
}
bool isBlue(Rgba c)
{
    return c.b > 180 && c.r < 80 && c.g < 80;
}

// Runs ffmpeg to make a test video; returns its path ("" on failure).
std::string ffmpeg(const TempDir& dir, const std::string& name, std::vector<std::string> args)
{
    std::string path = dir.path() + "/" + name;
    ProcessOptions o;
    o.args = {"-v", "error", "-nostdin", "-y"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back(path);
    RunResult r = run("/usr/bin/ffmpeg", o, Seconds(60));
    if (!r.status || *r.status != 0) {
        ADD_FAILURE() << "ffmpeg failed for " << name << ": " << r.err;
        return "";
    }
    return path;
}

// Half a second of red, then half a second of blue, 25 pictures a second;
// with `noise`, pictures that do not compress to almost nothing.
std::vector<std::string> redThenBlue(const std::string& size = "64x48", bool noise = false)
{
    return {"-f",
            "lavfi",
            "-i",
            "color=c=red:s=" + size + ":r=25:d=0.5",
            "-f",
            "lavfi",
            "-i",
            "color=c=blue:s=" + size + ":r=25:d=0.5",
            "-filter_complex",
            std::string("[0][1]concat=n=2:v=1") + (noise ? ",noise=alls=20:allf=t" : "") + "[v]",
            "-map",
            "[v]"};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A texture on a geode, updated the way the viewer does it: one update
// traversal per frame with a new frame number.
class UpdatedTexture {
public:
    explicit UpdatedTexture(osg::Image* image)
    {
        texture_ = new osg::Texture2D(image);
        geode_ = new osg::Geode;
        geode_->getOrCreateStateSet()->setTextureAttributeAndModes(0, texture_.get());
        frameStamp_ = new osg::FrameStamp;
        visitor_.setFrameStamp(frameStamp_.get());
    }
    void frame()
    {
        frameStamp_->setFrameNumber(frameStamp_->getFrameNumber() + 1);
        geode_->accept(visitor_);
    }
    osg::Texture2D* texture() { return texture_.get(); }

private:
    osg::ref_ptr<osg::Texture2D> texture_;
    osg::ref_ptr<osg::Geode> geode_;
    osg::ref_ptr<osg::FrameStamp> frameStamp_;
    osgUtil::UpdateVisitor visitor_;
};

class VideoReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setupResourcePaths();
        osgDB::Registry* registry = osgDB::Registry::instance();
        registry->loadLibrary(registry->createLibraryNameForExtension("ffmpeg"));
        dir_ = new TempDir;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static osg::ref_ptr<osg::ImageStream> readStream(const std::string& path)
    {
        osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile(path);
        return dynamic_cast<osg::ImageStream*>(image.get());
    }
    static TempDir* dir_;
};

TempDir* VideoReaderTest::dir_ = nullptr;

TEST_F(VideoReaderTest, PluginIsFoundUnderItsRegisteredName)
{
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("ffmpeg");
    ASSERT_NE(rw, nullptr);
    for (const char* ext : {"mp4", "mov", "m4v", "avi", "mkv", "webm", "ogv", "mpg", "ts", "flv", "wmv"})
        EXPECT_TRUE(rw->acceptsExtension(ext)) << ext;
    for (const char* ext : {"png", "jpg", "gif", "osgt", ""})
        EXPECT_FALSE(rw->acceptsExtension(ext)) << ext;
}

// Every container plays from its first picture in real time and starts again
// at its end. All streams play at once, as several regions would.
TEST_F(VideoReaderTest, ContainersPlayInRealTimeAndLoop)
{
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    const std::vector<Case> cases = {
        {"h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"h264.mov", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"mpeg4.m4v", {"-c:v", "mpeg4", "-f", "mp4"}},
        {"mpeg4.avi", {"-c:v", "mpeg4"}},
        {"h264.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"vp8.webm", {"-c:v", "libvpx", "-b:v", "500k"}},
        {"theora.ogv", {"-c:v", "libtheora", "-q:v", "8"}},
        {"mpeg1.mpg", {"-c:v", "mpeg1video", "-q:v", "2"}},
        {"mpeg2.ts", {"-c:v", "mpeg2video", "-q:v", "2"}},
        {"h264.ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"raw.m2v", {"-c:v", "mpeg2video", "-q:v", "2"}}, // elementary stream: no container times
        {"flv1.flv", {"-c:v", "flv", "-q:v", "2"}},
        {"wmv2.wmv", {"-c:v", "wmv2", "-q:v", "2"}},
        {"UPPER.MP4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        // Pixel formats other than 4:2:0 become 4:2:0 planes; JPEG's are full range.
        {"h264-444.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}},
        {"mjpeg.avi", {"-c:v", "mjpeg", "-q:v", "2"}},
        {"rgb.mov", {"-c:v", "qtrle"}},
    };

    struct Playing {
        std::string name;
        osg::ref_ptr<osg::ImageStream> stream;
        std::unique_ptr<UpdatedTexture> texture;
        Clock::time_point readAt;
        double blueAt = -1, redAgainAt = -1;
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(ffmpeg(*dir_, c.name, with(redThenBlue(), c.codec)));
        ASSERT_FALSE(paths.back().empty());
    }
    std::vector<Playing> playing;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Playing p;
        p.name = c.name;
        p.stream = readStream(paths[i]);
        ASSERT_TRUE(p.stream.valid()) << c.name;
        p.readAt = Clock::now();
        EXPECT_EQ(p.stream->s(), 64) << c.name;
        EXPECT_EQ(p.stream->t(), 48) << c.name;
        // The luma plane; the chroma planes beside it.
        EXPECT_EQ(p.stream->getPixelFormat(), GLenum(GL_LUMINANCE)) << c.name;
        EXPECT_EQ(p.stream->getOrigin(), osg::Image::TOP_LEFT) << c.name;
        const osg::Image* chroma = userObject<osg::Image>(p.stream.get(), "videoChroma");
        ASSERT_NE(chroma, nullptr) << c.name;
        EXPECT_EQ(chroma->s(), 32) << c.name;
        EXPECT_EQ(chroma->t(), 24) << c.name;
        EXPECT_EQ(p.stream->getStatus(), osg::ImageStream::PLAYING) << c.name;
        EXPECT_TRUE(isRed(pixel(p.stream.get(), 32, 24))) << c.name << ": the first picture is there with the read";
        p.texture.reset(new UpdatedTexture(p.stream.get()));
        playing.push_back(std::move(p));
    }

    // Named ".ffmpeg", any file is read by this plugin.
    std::string pseudo = dir_->path() + "/h264.mp4.ffmpeg";
    EXPECT_TRUE(readStream(pseudo).valid());

    auto start = Clock::now();
    bool done = false;
    while (!done && since(start) < 8.0) {
        done = true;
        for (Playing& p : playing) {
            p.texture->frame();
            Rgba c = pixel(p.stream.get(), 32, 24);
            double t = since(p.readAt);
            if (p.blueAt < 0 && isBlue(c))
                p.blueAt = t;
            else if (p.blueAt >= 0 && p.redAgainAt < 0 && isRed(c))
                p.redAgainAt = t;
            done = done && p.redAgainAt >= 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const Playing& p : playing) {
        // Blue is due 0.5 s after the read: not earlier (real time, not as
        // fast as it decodes), and red again right after the end at 1 s (a
        // loop that misses the first pictures comes late).
        EXPECT_GE(p.blueAt, 0.4) << p.name;
        EXPECT_LE(p.blueAt, 2.0) << p.name;
        EXPECT_GE(p.redAgainAt, 0.9) << p.name << " did not loop";
        EXPECT_LE(p.redAgainAt - p.blueAt, 0.9) << p.name;
        // A texture left to rescale to powers of two would do it on the CPU
        // for every new picture.
        EXPECT_FALSE(p.texture->texture()->getResizeNonPowerOfTwoHint()) << p.name;
    }
}

// The picture is upright (bottom row first, as the scene graph keeps images)
// and has the source's colours.
TEST_F(VideoReaderTest, PictureIsUprightWithTheSourceColours)
{
    // Top left red, top right green, bottom left blue, bottom right white;
    // H.264 in 4:2:0 as it comes from the decoder, and RGB of odd size (made
    // 4:2:0 by the reader, chroma planes rounded up).
    const struct Case {
        const char* name;
        int w, h;
        const char* format; // of the source (one of 4:2:0 rounds its size to even)
        std::vector<std::string> codec;
    } cases[] = {
        {"quarters.mp4", 96, 64, "yuv420p", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "10"}},
        {"quarters-odd.mov", 97, 65, "rgb24", {"-c:v", "qtrle"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        std::vector<std::string> args = {"-f", "lavfi", "-i",
                                         "color=c=white:s=" + size + ":r=25:d=0.4,format=" + c.format +
                                             ","
                                             "drawbox=x=0:y=0:w=48:h=32:color=red:t=fill,"
                                             "drawbox=x=48:y=0:w=48:h=32:color=lime:t=fill,"
                                             "drawbox=x=0:y=32:w=48:h=32:color=blue:t=fill"};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        std::string path = ffmpeg(*dir_, c.name, args);
        osg::ref_ptr<osg::ImageStream> stream = readStream(path);
        ASSERT_TRUE(stream.valid());
        ASSERT_EQ(stream->s(), c.w);
        ASSERT_EQ(stream->t(), c.h);
        const osg::Image* chroma = userObject<osg::Image>(stream.get(), "videoChroma");
        ASSERT_NE(chroma, nullptr);
        EXPECT_EQ(chroma->s(), (c.w + 1) / 2);
        EXPECT_EQ(chroma->t(), (c.h + 1) / 2);

        const struct {
            const char* where;
            int x, y; // y from the top
            Rgba expected;
        } spots[] = {
            {"top left", 24, 16, {255, 0, 0}},
            {"top right", 72, 16, {0, 255, 0}},
            {"bottom left", 24, 48, {0, 0, 255}},
            {"bottom right", 72, 48, {255, 255, 255}},
        };
        for (const auto& s : spots) {
            Rgba p = pixel(stream.get(), s.x, c.h - 1 - s.y);
            EXPECT_NEAR(p.r, s.expected.r, 24) << s.where;
            EXPECT_NEAR(p.g, s.expected.g, 24) << s.where;
            EXPECT_NEAR(p.b, s.expected.b, 24) << s.where;
        }
    }
}

// The shown picture follows the video's own time stamps: the stream's time
// stays with the wall clock while it plays, over several passes.
TEST_F(VideoReaderTest, ShownTimeFollowsTheClock)
{
    // 10 pictures a second in a 1/1000 s time base (Matroska).
    std::string path =
        ffmpeg(*dir_, "tenfps.mkv",
               {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=0.8", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    osg::ref_ptr<osg::ImageStream> stream = readStream(path);
    ASSERT_TRUE(stream.valid());
    auto t0 = Clock::now();
    EXPECT_NEAR(stream->getFrameRate(), 10.0, 0.01);
    EXPECT_NEAR(stream->getLength(), 0.8, 0.05);
    UpdatedTexture texture(stream.get());

    int checked = 0, far = 0, wraps = 0;
    std::set<int> slots; // the 0.1 s slots shown
    double last = 0.0;
    while (since(t0) < 2.0) {
        texture.frame();
        double expected = std::fmod(since(t0), 0.8);
        double shown = stream->getCurrentTime();
        slots.insert(static_cast<int>(shown * 10.0));
        if (shown < last - 0.4)
            ++wraps;
        last = shown;
        // The picture on show is the one whose 0.1 s slot holds the clock;
        // one slot of slack for scheduling.
        double diff = std::fabs(expected - shown);
        diff = std::min(diff, 0.8 - diff);
        if (diff > 0.2)
            ++far;
        ++checked;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Where the machine cannot keep time (the sanitizer build) only the
    // course: the shown time runs through the video and starts it again.
    EXPECT_GE(slots.size(), 4u);
    EXPECT_GE(wraps, 1);
    if (realTimeChecks()) {
        EXPECT_GT(checked, 40);
        EXPECT_LE(far, checked / 10) << "shown time strayed from the clock in " << far << " of " << checked;
    }
}

// The stream tells when its next picture is due (so that the frame loop can
// sleep until then): through a callback object for code that does not link
// the plugin, never more than one picture's time ahead while it plays, and
// never while it is paused.
TEST_F(VideoReaderTest, NextPictureIsAnnouncedWhilePlaying)
{
    std::string path =
        ffmpeg(*dir_, "announce.mkv",
               {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=0.8", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    osg::ref_ptr<osg::ImageStream> stream = readStream(path);
    ASSERT_TRUE(stream.valid());
    UpdatedTexture texture(stream.get());
    auto secondsUntilNext = [&] {
        const osg::CallbackObject* callback = osg::getCallbackObject(stream.get(), "secondsUntilNextPicture");
        osg::Parameters in, out;
        if (!callback || !callback->run(stream.get(), in, out) || out.empty())
            return -1.0;
        const osg::DoubleValueObject* v = dynamic_cast<const osg::DoubleValueObject*>(out.front().get());
        return v ? v->getValue() : -1.0;
    };
    const auto t0 = Clock::now();
    int asked = 0;
    while (since(t0) < 1.0) {
        texture.frame();
        const double s = secondsUntilNext();
        ASSERT_GE(s, 0.0);
        EXPECT_LE(s, 0.1 + 1e-3) << "more than one picture's time ahead";
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(static_cast<int>(s * 1000.0), 1, 100)));
    }
    EXPECT_GT(asked, 5);
    stream->pause();
    EXPECT_TRUE(std::isinf(secondsUntilNext()));
}

TEST_F(VideoReaderTest, PauseHoldsRewindRestartsNoLoopingStopsAtTheEnd)
{
    std::string path = ffmpeg(*dir_, "controls.mp4", with(redThenBlue(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    osg::ref_ptr<osg::ImageStream> stream = readStream(path);
    ASSERT_TRUE(stream.valid());
    UpdatedTexture texture(stream.get());
    auto playFor = [&](double seconds) {
        auto t0 = Clock::now();
        while (since(t0) < seconds) {
            texture.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };

    stream->pause();
    EXPECT_EQ(stream->getStatus(), osg::ImageStream::PAUSED);
    playFor(0.8);
    EXPECT_TRUE(isRed(pixel(stream.get(), 32, 24))) << "paused, the first picture stays";

    stream->play();
    EXPECT_EQ(stream->getStatus(), osg::ImageStream::PLAYING);
    EXPECT_TRUE(eventually(
        [&] {
            texture.frame();
            return isBlue(pixel(stream.get(), 32, 24));
        },
        Seconds(3)));

    stream->rewind();
    EXPECT_TRUE(eventually(
        [&] {
            texture.frame();
            return isRed(pixel(stream.get(), 32, 24));
        },
        Seconds(2)));

    // Without looping the last picture stays after the end.
    stream->setLoopingMode(osg::ImageStream::NO_LOOPING);
    EXPECT_TRUE(eventually(
        [&] {
            texture.frame();
            return isBlue(pixel(stream.get(), 32, 24));
        },
        Seconds(3)));
    playFor(1.5);
    EXPECT_TRUE(isBlue(pixel(stream.get(), 32, 24))) << "stopped on its last picture";
    // and looping again goes on from the start.
    stream->setLoopingMode(osg::ImageStream::LOOPING);
    EXPECT_TRUE(eventually(
        [&] {
            texture.frame();
            return isRed(pixel(stream.get(), 32, 24));
        },
        Seconds(3)));
}

// Bad files give no image, quickly, and leave no thread behind.
TEST_F(VideoReaderTest, BadFilesGiveNoImage)
{
    using RR = osgDB::ReaderWriter::ReadResult;
    std::string good = ffmpeg(*dir_, "whole.mp4", with(redThenBlue(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    std::string mkv = ffmpeg(*dir_, "whole.mkv", with(redThenBlue(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    std::string audio = ffmpeg(*dir_, "audio.mp4", {"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac"});
    ASSERT_FALSE(good.empty() || mkv.empty() || audio.empty());

    std::string goodBytes, mkvBytes;
    {
        std::ifstream g(good, std::ios::binary), m(mkv, std::ios::binary);
        goodBytes.assign(std::istreambuf_iterator<char>(g), {});
        mkvBytes.assign(std::istreambuf_iterator<char>(m), {});
    }
    // The codec name in the Matroska header made one no FFmpeg decodes.
    std::string unknownCodec = mkvBytes;
    size_t at = unknownCodec.find("V_MPEG4/ISO/AVC");
    ASSERT_NE(at, std::string::npos);
    unknownCodec.replace(at, 15, "V_XXXXX/ISO/AVC");
    std::string noise;
    for (int i = 0; i < 20000; ++i)
        noise.push_back(char((i * 7919 + 13) % 251));

    std::string fifo = dir_->path() + "/fifo.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_->path() + "/folder.mp4").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir_->path() + "/zero-link.mp4").c_str()), 0);

    const struct {
        const char* name;
        std::string content; // not written when the name already exists
        RR::ReadStatus status;
    } cases[] = {
        {"zero.mp4", "", RR::ERROR_IN_READING_FILE},
        {"header.mp4", goodBytes.substr(0, 40), RR::ERROR_IN_READING_FILE},
        {"halfway.mp4", goodBytes.substr(0, goodBytes.size() / 2),
         RR::ERROR_IN_READING_FILE}, // index at the end is gone
        {"text.mkv", "this is not a video at all\n", RR::ERROR_IN_READING_FILE},
        {"noise.avi", noise, RR::ERROR_IN_READING_FILE},
        {"unknown.mkv", unknownCodec, RR::FILE_NOT_HANDLED},
        {"audio.mp4", "", RR::ERROR_IN_READING_FILE},
        {"missing.mp4", "", RR::FILE_NOT_FOUND},
        // Not regular files: refused on the opened descriptor, at once.
        {"fifo.mp4", "", RR::ERROR_IN_READING_FILE},
        {"folder.mp4", "", RR::ERROR_IN_READING_FILE},
        {"zero-link.mp4", "", RR::ERROR_IN_READING_FILE},
    };

    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("ffmpeg");
    ASSERT_NE(rw, nullptr);
    int threads = threadCount(getpid());
    for (const auto& c : cases) {
        std::string path = dir_->path() + "/" + c.name;
        struct stat st;
        if (std::string(c.name) != "missing.mp4" && stat(path.c_str(), &st) != 0)
            dir_->write(c.name, c.content);

        auto t0 = Clock::now();
        RR result = rw->readImage(path);
        EXPECT_LT(since(t0), 5.0) << c.name;
        EXPECT_EQ(result.status(), c.status) << c.name << ": " << result.message();
        EXPECT_FALSE(result.validImage()) << c.name;
        EXPECT_EQ(osgDB::readRefImageFile(path), nullptr) << c.name;
        EXPECT_TRUE(eventually([&] { return threadCount(getpid()) == threads; }, Seconds(2))) << c.name;
    }
    EXPECT_EQ(rw->readImage(fifo).message(), "not a regular file");
    // A file that is no video says why.
    EXPECT_NE(rw->readImage(dir_->path() + "/audio.mp4").message().find("no video stream"), std::string::npos);
    // Not our extension: the next reader's turn.
    EXPECT_EQ(rw->readImage(dir_->path() + "/picture.png").status(), RR::FILE_NOT_HANDLED);
}

// Data cut off after a good header: what is there plays and loops.
TEST_F(VideoReaderTest, TruncatedDataPlaysWhatIsThere)
{
    std::string path =
        ffmpeg(*dir_, "faststart.mp4",
               with(redThenBlue("64x48", true), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string cut = dir_->write("cut.mp4", bytes.substr(0, bytes.size() * 3 / 4));
    osg::ref_ptr<osg::ImageStream> stream = readStream(cut);
    ASSERT_TRUE(stream.valid());
    EXPECT_TRUE(isRed(pixel(stream.get(), 32, 24)));
    UpdatedTexture texture(stream.get());
    auto centre = [&] {
        texture.frame();
        return pixel(stream.get(), 32, 24);
    };
    EXPECT_TRUE(eventually([&] { return isBlue(centre()); }, Seconds(3)));
    EXPECT_TRUE(eventually([&] { return isRed(centre()); }, Seconds(3))) << "did not loop";
}

// Switching through 200 videos, as a region does with its items: each
// replaced stream takes its decoder thread and its buffers with it.
TEST_F(VideoReaderTest, DroppedStreamsReleaseThreadAndMemory)
{
    std::string a =
        ffmpeg(*dir_, "big_a.mp4", with(redThenBlue("320x240"), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    std::string b = ffmpeg(*dir_, "big_b.webm", with(redThenBlue("320x240"), {"-c:v", "libvpx"}));
    ASSERT_FALSE(a.empty() || b.empty());
    const int baseThreads = threadCount(getpid());

    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D;
    long rssAfterWarmUp = 0;
    for (int i = 0; i < 200; ++i) {
        osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile(i % 2 ? b : a);
        ASSERT_TRUE(image.valid()) << i;
        texture->setImage(image.get()); // drops the previous stream
        image = nullptr;
        // The stream playing now has its decoder thread and
        // nothing else; the previous stream's is gone. (A joined thread can
        // stay listed for a moment while it is reaped.)
        EXPECT_TRUE(eventually(
            [&] {
                return threadsNamed("smil-video") == 1 &&
                    threadCount(getpid()) <= baseThreads + 2;
            },
            Seconds(2)))
            << i;
        texture->getImage()->update(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (i == 19)
            rssAfterWarmUp = residentKb(getpid());
    }
    texture->setImage(nullptr);
    EXPECT_TRUE(eventually([&] { return threadCount(getpid()) == baseThreads; }, Seconds(2)));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back; its leak check covers this.
    (void)rssAfterWarmUp;
#else
    long rss = residentKb(getpid());
    // One 320x240 stream holds about 1.5 MB; 180 leaked ones would be hundreds.
    EXPECT_LT(rss - rssAfterWarmUp, 16 * 1024) << "resident " << rssAfterWarmUp << " kB -> " << rss << " kB";
#endif
}

} // namespace
