// Guarded media reading: regular files only, size and pixel limits from the
// header, models read in the reader process and checked before drawing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osgDB/FileUtils>
#include <osgDB/Registry>

#include "base/installPaths.h"
#include "harness.h"
#include "hostileMedia.h"
#include "media/mediaRead.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds gone by since `t0`. The steady clock never jumps, so a change of the system time in
// mid-test can't upset the bounds checked with it.
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class MediaReadTest : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the fixture, not before each one. The
    // CheckModel tests stand outside the fixture, as they build their models in memory and read no
    // files.
    static void SetUpTestSuite() { setupResourcePaths(); }
    // GoogleTest makes a new fixture object for each test, so this member is made anew too, and a
    // file written by one test isn't an input of the next.
    harness::TempDir dir_;
};

// Names that are no regular files fail at once, whatever they are called;
// a file over the byte limit fails without being read.
TEST_F(MediaReadTest, OnlyRegularFilesWithinTheLimit)
{
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a reader
    // that opens first and asks questions later would hang on this row.
    const std::string fifo = hostile::fifo(dir_, "x.jpg");
    // Both devices deliver bytes without end, so a reader that reads until the end of the file
    // would never return. The link hides them behind a harmless name and extension.
    const std::string zero = hostile::link(dir_, "zero.osg", "/dev/zero");
    const std::string random = hostile::link(dir_, "random.obj", "/dev/urandom");
    const std::string folder = dir_.path() + "/folder.png";
    // Without the folder its row would test a missing file instead, so the test stops here if it
    // can't be made.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string big = dir_.write("big.xml", std::string(5000, 'x'));
    const std::string fine = dir_.write("fine.xml", "<a/>");

    const struct {
        std::string path;
        bool ok;
        const char* error;
    } cases[] = {
        {fifo, false, "not a regular file"},
        {zero, false, "not a regular file"},
        {random, false, "not a regular file"},
        {folder, false, "not a regular file"},
        {big, false, "larger than the limit of 4096 bytes"},
        {fine, true, ""},
        {dir_.path() + "/missing.xml", false, "cannot open it (No such file or directory)"},
    };
    for (const auto& c : cases) {
        // Fresh strings for each row: a reason left over from the row before can't pass for this
        // one's.
        std::string bytes, error;
        const auto t0 = Clock::now();
        EXPECT_EQ(readFileGuarded(c.path, 4096, bytes, error), c.ok) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        // The bound is wide on purpose. It tells a refusal from a long read and doesn't measure
        // speed, so a slow build can meet it too.
        EXPECT_LT(since(t0), 10.0) << c.path;
    }
    // The loop compares only results and reasons, so the accepted file is read once more for its
    // content.
    std::string bytes, error;
    ASSERT_TRUE(readFileGuarded(fine, 4096, bytes, error));
    EXPECT_EQ(bytes, "<a/>");
}

// The header tells the size of every format the limit protects against.
TEST_F(MediaReadTest, PictureDimensionsFromTheHeader)
{
    const struct {
        const char* name;
        std::string bytes;
        const char* ext;
        bool known;
        // Compared only where `known` is true; the zeros in the other rows are placeholders. A
        // still picture counts as one frame.
        std::uint64_t w, h, frames;
    } cases[] = {
        {"png", hostile::pictureBytes("png", 7, 5, 1, 2, 3), "png", true, 7, 5, 1},
        {"png_claims_more", hostile::claimSize(hostile::pictureBytes("png", 7, 5, 1, 2, 3), "png", 20000, 20000), "png",
         true, 20000, 20000, 1},
        {"jpeg", hostile::pictureBytes("jpg", 33, 17, 200, 0, 0), "jpg", true, 33, 17, 1},
        {"jpeg_claims_more", hostile::claimSize(hostile::pictureBytes("jpg", 33, 17, 200, 0, 0), "jpg", 16000, 16000),
         "jpg", true, 16000, 16000, 1},
        {"bmp", hostile::pictureBytes("bmp", 9, 4, 0, 0, 0), "bmp", true, 9, 4, 1},
        {"tga_by_extension", hostile::pictureBytes("tga", 6, 3, 0, 0, 0), "tga", true, 6, 3, 1},
        {"gif_frames", hostile::gifBytes(300, 200, 12), "gif", true, 300, 200, 12},
        {"png_cut_in_header", hostile::pictureBytes("png", 7, 5, 1, 2, 3).substr(0, 20), "png", false, 0, 0, 1},
        {"jpeg_without_frame_header", std::string("\xff\xd8\xff\xd9", 4), "jpg", false, 0, 0, 1},
        {"unknown", "plain text", "xyz", false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // An empty picture would make the rows that expect a failure pass for the wrong reason, so
        // the test stops if a row has no bytes.
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        std::uint64_t w = 0, h = 0, frames = 0;
        // The extension goes in beside the bytes because TGA has no signature at its start to be
        // known by. The PNG cut to 20 bytes ends after the width (8 bytes of signature, 8 of chunk
        // length and type, 4 of width), so its height is missing and the size must count as
        // unknown.
        EXPECT_EQ(pictureDimensions(c.bytes, c.ext, w, h, frames), c.known) << c.name;
        if (c.known) {
            EXPECT_EQ(w, c.w) << c.name;
            EXPECT_EQ(h, c.h) << c.name;
            EXPECT_EQ(frames, c.frames) << c.name;
        }
    }
}

// Pictures decode from memory; one whose header claims more pixels than the
// limit is refused before its decoder allocates anything.
TEST_F(MediaReadTest, PicturesWithinThePixelLimit)
{
    MediaLimits limits;
    // Between the two kinds of picture: 40 x 30 is 1200 pixels and passes, while a claimed 20000 x
    // 20000 is 400 million. The bombs really hold 40 x 30 pixels, so only the claim in the header
    // can get them refused.
    limits.maxPixels = 1000000;
    const std::string good = dir_.write("good.png", hostile::pictureBytes("png", 40, 30, 0, 255, 0));
    const std::string bomb =
        dir_.write("bomb.png", hostile::claimSize(hostile::pictureBytes("png", 40, 30, 0, 0, 0), "png", 20000, 20000));
    const std::string jpegBomb =
        dir_.write("bomb.jpg", hostile::claimSize(hostile::pictureBytes("jpg", 40, 30, 0, 0, 0), "jpg", 16000, 16000));
    // One frame of 1000 x 500 is 500000 pixels and would pass alone; three make 1500000. The row
    // fails if the frames aren't multiplied in.
    const std::string gifBomb = dir_.write("frames.gif", hostile::gifBytes(1000, 500, 3));
    hostile::fifo(dir_, "x.jpg");

    ImageRead read = readImageGuarded(good, limits);
    ASSERT_TRUE(read.image) << read.error;
    EXPECT_EQ(read.image->s(), 40);
    EXPECT_EQ(read.image->t(), 30);

    const struct {
        std::string path;
        const char* error;
    } refused[] = {
        {bomb, "20000 x 20000 pixels, more than the limit of 1000000 (SMILPLAY_MAX_PIXELS)"},
        {jpegBomb, "16000 x 16000 pixels, more than the limit of 1000000 (SMILPLAY_MAX_PIXELS)"},
        {gifBomb, "1000 x 500 pixels in 3 frames, more than the limit of 1000000 (SMILPLAY_MAX_PIXELS)"},
        {dir_.path() + "/x.jpg", "not a regular file"},
        {dir_.path() + "/none.png", "file not found"},
    };
    for (const auto& c : refused) {
        const auto t0 = Clock::now();
        ImageRead r = readImageGuarded(c.path, limits);
        EXPECT_FALSE(r.image) << c.path;
        // The whole reason is compared, so a change to its wording, or to the variable it names,
        // has to be made here as well.
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_LT(since(t0), 10.0) << c.path;
    }
}

// A video's stream size meets the same limit in our video reader.
TEST_F(MediaReadTest, VideoStreamWithinThePixelLimit)
{
    const std::string clip = sourceDirectory() + "/examples/videos/bench_clip1.mp4";
    MediaLimits limits;
    // Read under the default limits first, because the test takes the clip's size from the clip
    // itself and so holds for any size it may have.
    ImageRead plays = readImageGuarded(clip, limits);
    ASSERT_TRUE(plays.image) << plays.error;
    const int w = plays.image->s(), h = plays.image->t();
    // Gives up this reference to the first image before the clip is opened again; its size is
    // already copied to `w` and `h`.
    plays = ImageRead();

    // The highest limit that still refuses the clip: a 640 x 480 stream has 307200 pixels and
    // would get 307199. Both sides are widened before they are multiplied, so the product isn't
    // computed in int.
    limits.maxPixels = std::uint64_t(w) * std::uint64_t(h) - 1;
    ImageRead refused = readImageGuarded(clip, limits);
    EXPECT_FALSE(refused.image);
    EXPECT_EQ(refused.error,
              std::to_string(w) + " x " + std::to_string(h) + " pixels, more than the limit of " +
                  std::to_string(limits.maxPixels) + " (SMILPLAY_MAX_PIXELS)");

    hostile::fifo(dir_, "clip.mp4");
    ImageRead fifo = readImageGuarded(dir_.path() + "/clip.mp4", limits);
    EXPECT_FALSE(fifo.image);
    EXPECT_EQ(fifo.error, "not a regular file");
}

// Models: the good one comes back whole; every hostile one comes back as a
// reason, with the player's process untouched.
TEST_F(MediaReadTest, ModelsThroughTheReaderProcess)
{
    const std::string good = sourceDirectory() + "/examples/models/color_bars.osg";
    ModelRead read = readModelGuarded(good);
    ASSERT_TRUE(read.node) << read.error;
    EXPECT_EQ(read.node->getName(), "color_bars");
    // An empty bound has a negative radius in OSG, so this shows that geometry came back and not
    // just a node with the right name.
    EXPECT_GT(read.node->getBound().radius(), 1.0f);

    const struct {
        const char* name;
        // An empty content means that the loop writes nothing. That is why empty.osg holds a
        // newline: with no content at all it would never be created, and the row would test a
        // missing file.
        std::string content; // empty: made below
        const char* error; // prefix of the reason
    } cases[] = {
        {"truncated.osg", hostile::truncatedModel(), ""},
        {"malformed.obj", hostile::malformedObj(), "the model reader crashed"},
        {"deep.osg", hostile::deepModel(30000), ""},
        {"nested.osg", hostile::deepModel(1500), "nested more than 1000 levels"},
        {"zero.osg", "", "not a regular file"},
        {"random.obj", "", "not a regular file"},
        {"fifo.osg", "", "not a regular file"},
        {"empty.osg", "\n", ""},
    };
    // These three must exist before the loop, which writes only the rows that have content.
    hostile::link(dir_, "zero.osg", "/dev/zero");
    hostile::link(dir_, "random.obj", "/dev/urandom");
    hostile::fifo(dir_, "fifo.osg");
    for (const auto& c : cases) {
        if (!c.content.empty())
            dir_.write(c.name, c.content);
        const auto t0 = Clock::now();
        ModelRead r = readModelGuarded(dir_.path() + "/" + c.name);
        EXPECT_FALSE(r.node) << c.name;
        // Rows with an empty prefix accept any reason, so this line is what makes sure they get
        // one.
        EXPECT_FALSE(r.error.empty()) << c.name;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; whatever follows in the reason is left open and printed on failure.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
        EXPECT_LT(since(t0), 25.0) << c.name;
    }
}

// --- checkModel on models built by hand ------------------------------------

osg::ref_ptr<osg::Geometry> triangle(int vertices)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    // The points zigzag: (0,0), (1,1), (2,0), (3,1). Valid indices run from 0 to `vertices` - 1,
    // and the caller adds the primitive sets, which decide whether the model is in range.
    for (int i = 0; i < vertices; ++i)
        v->push_back(osg::Vec3(float(i), float(i % 2), 0.0f));
    g->setVertexArray(v.get());
    return g;
}

TEST(CheckModel, EveryPrimitiveWithinItsArrays)
{
    MediaLimits limits;
    const struct {
        const char* name;
        // A function and not a node, so that each model is built when its turn comes and released
        // before the next.
        std::function<osg::ref_ptr<osg::Node>()> make;
        const char* error; // "" = accepted
    } cases[] = {
        {"draw_arrays_inside",
         [] {
             auto g = triangle(3);
             g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
             return osg::ref_ptr<osg::Node>(g);
         },
         ""},
        {"draw_arrays_beyond",
         [] {
             auto g = triangle(3);
             // Starts at 1 and takes 3, so it needs indices 1, 2 and 3, while the last vertex is
             // 2. The count alone would fit.
             g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 1, 3));
             return osg::ref_ptr<osg::Node>(g);
         },
         "a primitive set reaches beyond its arrays"},
        {"elements_beyond",
         [] {
             auto g = triangle(3);
             osg::ref_ptr<osg::DrawElementsUShort> e = new osg::DrawElementsUShort(GL_TRIANGLES);
             e->push_back(0);
             e->push_back(1);
             // One past the end: three vertices have the indices 0 to 2.
             e->push_back(3);
             g->addPrimitiveSet(e.get());
             return osg::ref_ptr<osg::Node>(g);
         },
         "a primitive set reaches beyond its arrays"},
        {"lengths_beyond",
         [] {
             auto g = triangle(4);
             osg::ref_ptr<osg::DrawArrayLengths> l = new osg::DrawArrayLengths(GL_TRIANGLE_STRIP, 0);
             // Runs of 3 and 2 follow each other from vertex 0 and need 5 vertices, but there are
             // 4. Each run would fit by itself, so the lengths have to be added up.
             l->push_back(3);
             l->push_back(2);
             g->addPrimitiveSet(l.get());
             return osg::ref_ptr<osg::Node>(g);
         },
         "a primitive set reaches beyond its arrays"},
        {"short_normals_per_vertex",
         [] {
             auto g = triangle(3);
             // Two normals for three vertices: the draw stays within the vertices, and the shorter
             // array sets the limit.
             osg::ref_ptr<osg::Vec3Array> n = new osg::Vec3Array(2);
             g->setNormalArray(n.get(), osg::Array::BIND_PER_VERTEX);
             g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
             return osg::ref_ptr<osg::Node>(g);
         },
         "a primitive set reaches beyond its arrays"},
        {"colours_per_primitive_set_short",
         [] {
             auto g = triangle(3);
             // One colour for two primitive sets. Both draw a single point within the vertices, so
             // only the number of colours is wrong.
             osg::ref_ptr<osg::Vec4Array> c = new osg::Vec4Array(1);
             g->setColorArray(c.get(), osg::Array::BIND_PER_PRIMITIVE_SET);
             g->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, 1));
             g->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 1, 1));
             return osg::ref_ptr<osg::Node>(g);
         },
         "a colour array shorter than its primitive sets"},
        {"no_vertices",
         [] {
             osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
             g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
             return osg::ref_ptr<osg::Node>(g);
         },
         "a primitive set reaches beyond its arrays"},
        {"not_finite",
         [] {
             auto g = triangle(3);
             (*static_cast<osg::Vec3Array*>(g->getVertexArray()))[1].x() = std::numeric_limits<float>::infinity();
             // Draws the three vertices that exist, which leaves the infinite x of the middle one
             // as the reason to refuse.
             g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
             return osg::ref_ptr<osg::Node>(g);
         },
         "the model's coordinates are not finite"},
        {"loads_files_while_drawn",
         [] {
             osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
             // Only records the name; nothing is opened here. Having a file name to load is enough
             // for the refusal.
             lod->setFileName(0, "/dev/zero.osg");
             return osg::ref_ptr<osg::Node>(lod);
         },
         "it loads further files while it is drawn (PagedLOD)"},
        {"empty", [] { return osg::ref_ptr<osg::Node>(new osg::Group); }, "the model is empty"},
    };
    for (const auto& c : cases) {
        osg::ref_ptr<osg::Node> node = c.make();
        std::string error;
        // The expected result follows from the text: no error means accepted, so the table needs
        // no separate flag.
        EXPECT_EQ(checkModel(node.get(), limits, error), *c.error == '\0') << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// Nesting counts on every path, a node inside itself never ends, and a few
// shared groups can make a traversal of billions of visits.
TEST(CheckModel, NestingCyclesAndSharedNodes)
{
    MediaLimits limits;
    // Small limits keep the models small and put their edges within easy reach of the cases below.
    limits.maxModelNesting = 50;
    limits.maxModelNodeVisits = 10000;
    auto leaf = [] {
        auto g = triangle(3);
        g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
        return g;
    };
    // Makes `levels` groups, one inside the other, with a geometry under the last. The geometry is
    // a level too, so the nesting is `levels` + 1.
    auto chain = [&](int levels) {
        osg::ref_ptr<osg::Group> top = new osg::Group;
        osg::Group* at = top.get();
        for (int i = 1; i < levels; ++i) {
            osg::ref_ptr<osg::Group> g = new osg::Group;
            at->addChild(g.get());
            // A plain pointer is enough, as the parent already holds a reference to the new group
            // when `g` goes out of scope.
            at = g.get();
        }
        at->addChild(leaf().get());
        return top;
    };
    std::string error;
    // 49 groups and the geometry make exactly 50 levels, which is still allowed; one group more
    // makes 51.
    EXPECT_TRUE(checkModel(chain(49).get(), limits, error)) << error;
    EXPECT_FALSE(checkModel(chain(50).get(), limits, error));
    EXPECT_EQ(error, "nested more than 50 levels");

    // A shared subtree met first on a short path, then on a long one.
    osg::ref_ptr<osg::Group> shared = chain(30);
    osg::ref_ptr<osg::Group> top = new osg::Group;
    // Added first, so that a traversal in child order meets it here, at 1 + 30 + 1 = 32 levels. A
    // check that then marked it as done would miss the longer path.
    top->addChild(shared.get());
    osg::ref_ptr<osg::Group> deep = chain(25);
    osg::Group* bottom = deep.get();
    // Walks down to the last of the 25 groups: its first child is the geometry, for which
    // asGroup() gives null.
    while (bottom->getNumChildren() && bottom->getChild(0)->asGroup())
        bottom = bottom->getChild(0)->asGroup();
    bottom->addChild(shared.get());
    // The long path has 1 + 25 + 30 + 1 = 57 levels, though neither chain exceeds 50 alone.
    top->addChild(deep.get());
    EXPECT_FALSE(checkModel(top.get(), limits, error));
    EXPECT_EQ(error, "nested more than 50 levels");

    osg::ref_ptr<osg::Group> loop = new osg::Group;
    osg::ref_ptr<osg::Group> inner = new osg::Group;
    loop->addChild(inner.get());
    inner->addChild(loop.get());
    inner->addChild(leaf().get());
    EXPECT_FALSE(checkModel(loop.get(), limits, error));
    EXPECT_EQ(error, "a node contains itself");
    // The two groups hold references to each other, so without breaking the ring neither would
    // ever be freed.
    inner->removeChild(loop.get());

    // 20 levels, each group holding the next one twice: 2^20 paths.
    osg::ref_ptr<osg::Group> laughs = new osg::Group;
    osg::ref_ptr<osg::Node> below = leaf();
    for (int i = 0; i < 20; ++i) {
        osg::ref_ptr<osg::Group> g = new osg::Group;
        g->addChild(below.get());
        g->addChild(below.get());
        // `g` already holds the old subtree, so it survives being replaced here. The result is
        // only 21 levels deep, well under 50, so it is the visits that exceed their limit: the
        // leaf alone is reached 1048576 times.
        below = g;
    }
    EXPECT_FALSE(checkModel(below.get(), limits, error));
    EXPECT_EQ(error, "more than 10000 node visits to draw it");
}

} // namespace
