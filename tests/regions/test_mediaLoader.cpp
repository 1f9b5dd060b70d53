// Reading media off the frame loop: the shared picture cache, the worker
// pool, and image regions that read their items ahead: one decode for many
// regions, a late item shown when it is ready without update waiting for it,
// and a region that goes away while its item is read leaving nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <osg/Notify>
#include <osgDB/WriteFile>

#include "base/installPaths.h"
#include "harness.h"
#include "media/mediaLoader.h"
#include "regions/smilRegionImage.h"
#include "sceneTestUtil.h"

using harness::NotifyCapture;
using harness::Xml;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::string writePicture(const std::string& path, int w, int h, unsigned char red)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(w, h, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int i = 0; i < w * h; ++i) {
        image->data()[3 * i] = red;
        image->data()[3 * i + 1] = 0;
        image->data()[3 * i + 2] = 0;
    }
    EXPECT_TRUE(osgDB::writeImageFile(*image, path)) << path;
    return path;
}

// Counts the instances alive, so a test can see that a result was released.
struct Counted : osg::Referenced {
    static std::atomic<int> alive;
    Counted() { ++alive; }

protected:
    ~Counted() override { --alive; }
};
std::atomic<int> Counted::alive{0};

class MediaLoader : public testing::Test {
protected:
    void SetUp() override
    {
        setupResourcePaths();
        PictureCache::instance().trim();
    }
    void TearDown() override
    {
        WorkerPool::instance().waitIdle();
        PictureCache::instance().trim();
    }
    harness::TempDir dir_;
};

TEST_F(MediaLoader, OnePictureForAHundredRegionsIsDecodedOnceAndHeldOnce)
{
    const std::string file = writePicture(dir_.path() + "/one.png", 64, 32, 200);
    const size_t decodes = PictureCache::instance().decodes();
    std::vector<osg::ref_ptr<SmilRegionImage>> regions;
    CaptureStdout();
    {
        NotifyCapture log;
        for (int i = 0; i < 100; ++i) {
            osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 10, 0, "r" + std::to_string(i));
            region->getTransform(osg::Vec2f(1000, 500));
            region->parse(Xml("<img src='" + file + "' dur='5'/>").node(), 0);
            // All at once on the worker pool, as a load does.
            region->prepareFirstItem();
            regions.push_back(region);
        }
        WorkerPool::instance().waitIdle();
        for (auto& region : regions) {
            region->start();
            region->update(0.1);
        }
    }
    GetCapturedStdout();

    EXPECT_EQ(PictureCache::instance().decodes() - decodes, 1u);
    EXPECT_EQ(PictureCache::instance().size(), 1u);
    const osg::Image* shared = regions[0]->getTexture()->getImage();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->getPixelFormat(), static_cast<GLenum>(GL_RGBA)) << "converted once, on the worker";
    for (auto& region : regions)
        EXPECT_EQ(region->getTexture()->getImage(), shared) << region->getId();

    // Held while shown; kept within the budget when nobody shows it, and
    // dropped when the budget is 0.
    regions.clear();
    PictureCache::instance().setBudget(64u << 20);
    EXPECT_EQ(PictureCache::instance().size(), 1u);
    EXPECT_EQ(PictureCache::instance().get(file).get(), shared) << "kept pictures are not read again";
    PictureCache::instance().setBudget(0);
    EXPECT_EQ(PictureCache::instance().size(), 0u);
    PictureCache::instance().setBudget(128u << 20);
}

TEST_F(MediaLoader, ChangedOrMissingFilesAreReadAgain)
{
    const std::string file = writePicture(dir_.path() + "/p.png", 8, 8, 10);
    osg::ref_ptr<osg::Image> first = PictureCache::instance().get(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(PictureCache::instance().get(file), first);

    // Rewritten with another size: a new picture (the old one stays with
    // whoever holds it).
    writePicture(file, 16, 8, 20);
    osg::ref_ptr<osg::Image> second = PictureCache::instance().get(file);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->s(), 16);
    EXPECT_EQ(first->s(), 8);

    // A missing file is not remembered as missing.
    const std::string later = dir_.path() + "/later.png";
    CaptureStdout();
    {
        NotifyCapture log;
        EXPECT_FALSE(PictureCache::instance().get(later));
    }
    GetCapturedStdout();
    writePicture(later, 4, 4, 30);
    EXPECT_TRUE(PictureCache::instance().get(later));
}

TEST_F(MediaLoader, CancelledItemsReleaseWhatTheyPrepared)
{
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    // A task that runs until the test lets it go, then a queued one behind
    // every worker.
    std::vector<std::shared_ptr<PreparedItem>> items;
    for (size_t i = 0; i < WorkerPool::instance().threadCount() + 2; ++i)
        items.push_back(WorkerPool::instance().prepare(i, [&]() -> osg::ref_ptr<osg::Referenced> {
            started = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return new Counted;
        }));
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& item : items)
        item->cancelled = true;
    std::weak_ptr<PreparedItem> watch = items.back();
    items.clear();
    release = true;
    WorkerPool::instance().waitIdle();
    EXPECT_EQ(Counted::alive.load(), 0) << "a running task's result goes when it ends";
    EXPECT_TRUE(watch.expired()) << "the queued one was skipped and dropped";

    // Not cancelled: the result is there when done.
    std::shared_ptr<PreparedItem> kept =
        WorkerPool::instance().prepare(7, [] { return osg::ref_ptr<osg::Referenced>(new Counted); });
    ASSERT_TRUE(WorkerPool::instance().waitFor(*kept, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(kept->index, 7u);
    EXPECT_TRUE(kept->result.valid());
    kept.reset();
    EXPECT_EQ(Counted::alive.load(), 0);
}

// A picture whose read is held until the test lets it go. (The reader
// refuses named pipes and devices at once, so a slow disk is played by the
// loader's read hook, on the worker that reads the file.)
class SlowPicture {
public:
    SlowPicture(const std::string& dir, const std::string& name) : path_(writePicture(dir + "/" + name, 20, 10, 255))
    {
        setPictureReadHook([this](const std::string& path) {
            if (path != path_)
                return;
            std::unique_lock<std::mutex> lock(mutex_);
            arrived_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
    }
    ~SlowPicture()
    {
        release();
        WorkerPool::instance().waitIdle();
        setPictureReadHook(nullptr);
    }
    // Waits until a worker has started to read the picture (false after 30 s).
    bool waitForReader()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return arrived_; });
    }
    // Lets the reader have the picture.
    void deliver()
    {
        ASSERT_TRUE(waitForReader());
        release();
    }
    const std::string& path() const { return path_; }

private:
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false, released_ = false;
};

TEST_F(MediaLoader, LateItemIsShownWhenReadyAndUpdateNeverWaits)
{
    const std::string first = writePicture(dir_.path() + "/first.png", 10, 10, 100);
    SlowPicture slow(dir_.path(), "slow.png");
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 10, 0, "r");
    region->getTransform(osg::Vec2f(1000, 500));
    NotifyCapture log;
    CaptureStdout();
    region->parse(Xml("<img src='" + first + "' dur='2'/>").node(), 0);
    region->parse(Xml("<img src='" + slow.path() + "' dur='5'/>").node(), 2);
    region->prepareFirstItem();
    WorkerPool::instance().waitIdle();
    region->start();
    region->update(0.5);
    ASSERT_NE(region->getTexture()->getImage(), nullptr);
    EXPECT_EQ(region->getTexture()->getImage()->s(), 10);

    // Due at 2 s but still being read: the switch is announced, the first
    // picture stays, and the frames go on.
    region->update(2.1);
    EXPECT_THAT(log.text(), HasSubstr("loading image:" + slow.path()));
    for (double t = 2.2; t < 3.0; t += 0.1)
        region->update(t);
    EXPECT_EQ(region->getTexture()->getImage()->s(), 10);

    slow.deliver();
    ASSERT_TRUE(WorkerPool::instance().waitFor(*region->preparing(),
                                               std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    region->update(3.1);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(region->getTexture()->getImage()->s(), 20);
    EXPECT_THAT(out, HasSubstr("image size: 20 x 10"));
}

TEST_F(MediaLoader, RegionGoneWhileReadingLeavesNothingBehind)
{
    SlowPicture slow(dir_.path(), "slow.png");
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 10, 0, "r");
    region->getTransform(osg::Vec2f(1000, 500));
    CaptureStdout();
    region->parse(Xml("<img src='" + slow.path() + "' dur='5'/>").node(), 0);
    GetCapturedStdout();
    region->prepareFirstItem();
    ASSERT_NE(region->preparing(), nullptr);
    ASSERT_TRUE(slow.waitForReader()) << "the worker never started reading";
    region = nullptr; // a clear, while the picture is being read
    slow.deliver();
    WorkerPool::instance().waitIdle();
    EXPECT_EQ(WorkerPool::instance().busy(), 0u);
    PictureCache::instance().trim();
    EXPECT_EQ(PictureCache::instance().size(), 0u) << "the picture read for the gone region is released";
}

} // namespace

namespace {

// Two items in a region of 100 x 50 pixels (10 % of 1000 x 500): the first
// shown at once, the second read ahead and due at 2 s.
struct TwoItems {
    explicit TwoItems(const std::string& first, const std::string& second)
    {
        region = new SmilRegionImage(0, 0, 10, 10, 0, "r");
        region->getTransform(osg::Vec2f(1000, 500));
        region->parse(Xml("<img src='" + first + "' dur='2'/>").node(), 0);
        region->parse(Xml("<img src='" + second + "' dur='5'/>").node(), 2);
        region->prepareFirstItem();
        WorkerPool::instance().waitIdle();
        region->start();
        region->update(0.5);
        // The second is read ahead now.
        WorkerPool::instance().waitIdle();
        region->update(1.0);
    }
    // The red of the texture's image (before any upload it still has it).
    int red() const { return region->getTexture()->getImage()->data(0, 0)[0]; }
    osg::ref_ptr<SmilRegionImage> region;
};

} // namespace

TEST_F(MediaLoader, FileChangedOrCreatedAfterItsReadAheadIsReadAgainAtTheSwitch)
{
    const std::string first = writePicture(dir_.path() + "/first.png", 10, 10, 100);
    const std::string changed = writePicture(dir_.path() + "/changed.png", 20, 10, 150);
    const std::string missing = dir_.path() + "/missing.png";
    NotifyCapture log;
    CaptureStdout();
    {
        TwoItems items(first, changed);
        // Replaced by another file (another inode) of another size and
        // colour after it was read ahead.
        writePicture(dir_.path() + "/new.png", 30, 15, 210);
        ASSERT_EQ(rename((dir_.path() + "/new.png").c_str(), changed.c_str()), 0);
        items.region->update(2.1);
        EXPECT_EQ(items.red(), 210) << "the picture read ahead is shown stale";
    }
    {
        // Missing when read ahead, there at the switch.
        TwoItems items(first, missing);
        writePicture(missing, 12, 6, 60);
        items.region->update(2.1);
        EXPECT_EQ(items.red(), 60) << "the failed read ahead is shown as missing";
    }
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("image size: 30 x 15\n"));
    EXPECT_THAT(out, testing::Not(HasSubstr("image size: 20 x 10\n")));
    EXPECT_THAT(out, HasSubstr("image size: 12 x 6\n"));
    EXPECT_THAT(log.text(), testing::Not(HasSubstr("failed to load image:" + missing)));
}

TEST_F(MediaLoader, ItemStillReadWhenTheNextIsDueSaysItIsSkipped)
{
    const std::string first = writePicture(dir_.path() + "/first.png", 10, 10, 100);
    const std::string third = writePicture(dir_.path() + "/third.png", 10, 10, 50);
    SlowPicture slow(dir_.path(), "slow.png");
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 10, 0, "r");
    region->getTransform(osg::Vec2f(1000, 500));
    NotifyCapture log;
    CaptureStdout();
    region->parse(Xml("<img src='" + first + "' dur='2'/>").node(), 0);
    region->parse(Xml("<img src='" + slow.path() + "' dur='1'/>").node(), 2);
    region->parse(Xml("<img src='" + third + "' dur='5'/>").node(), 3);
    region->prepareFirstItem();
    WorkerPool::instance().waitIdle();
    region->start();
    region->update(0.5);
    region->update(2.1); // the slow one is due, and being read
    ASSERT_TRUE(slow.waitForReader());
    region->update(3.1); // the third is due: the slow one is given up
    slow.deliver();
    WorkerPool::instance().waitIdle();
    region->update(3.2);
    const std::string out = GetCapturedStdout();
    const std::string lines = log.text();
    const size_t loading = lines.find("loading image:" + slow.path() + "\n");
    const size_t skipped = lines.find("skipped image, not read in time:" + slow.path() + "\n");
    const size_t next = lines.find("loading image:" + third + "\n");
    ASSERT_NE(loading, std::string::npos) << lines;
    ASSERT_NE(skipped, std::string::npos) << lines;
    ASSERT_NE(next, std::string::npos) << lines;
    EXPECT_LT(loading, skipped);
    EXPECT_LT(skipped, next);
    EXPECT_EQ(region->getTexture()->getImage()->data(0, 0)[0], 50);
    EXPECT_THAT(out, testing::Not(HasSubstr("image size: 20 x 10")));
}

TEST_F(MediaLoader, RegionsShareOneTexturePerShownSizeReducedFromTheFile)
{
    const std::string file = writePicture(dir_.path() + "/big.png", 400, 200, 90);
    const size_t decodes = PictureCache::instance().decodes();
    // Two regions of 100 x 50 pixels and one of 200 x 100, on 1000 x 500.
    const struct {
        int w, h;
    } sizes[] = {{10, 10}, {10, 10}, {20, 20}};
    std::vector<osg::ref_ptr<SmilRegionImage>> regions;
    NotifyCapture log;
    CaptureStdout();
    for (const auto& s : sizes) {
        osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, s.w, s.h, 0, "r");
        region->getTransform(osg::Vec2f(1000, 500));
        region->parse(Xml("<img src='" + file + "' dur='5'/>").node(), 0);
        region->prepareFirstItem();
        regions.push_back(region);
    }
    WorkerPool::instance().waitIdle();
    for (auto& region : regions) {
        region->start();
        region->update(0.1);
    }
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("image size: 400 x 200\n")) << "the file's size, not the texture's";
    EXPECT_EQ(regions[0]->getTexture(), regions[1]->getTexture()) << "one texture for one size";
    EXPECT_NE(regions[0]->getTexture(), regions[2]->getTexture());
    EXPECT_EQ(regions[0]->getTexture()->getTextureWidth(), 100);
    EXPECT_EQ(regions[0]->getTexture()->getTextureHeight(), 50);
    EXPECT_EQ(regions[2]->getTexture()->getTextureWidth(), 200);
    EXPECT_EQ(regions[0]->getTexture()->getFilter(osg::Texture::MIN_FILTER), osg::Texture::LINEAR)
        << "drawn at its size: no mipmaps";
    EXPECT_EQ(PictureCache::instance().decodes() - decodes, 2u);
    EXPECT_EQ(PictureCache::instance().size(), 2u);

    // A region whose pan-and-zoom window leaves the picture changes its
    // texture's wrap: it gets one of its own.
    osg::ref_ptr<SmilRegionImage> own = new SmilRegionImage(0, 0, 10, 10, 0, "own");
    own->getTransform(osg::Vec2f(1000, 500));
    CaptureStdout();
    own->parse(Xml("<img src='" + file + "' dur='5'><animate attributeName='panZoom' to='0,0,200,100'/></img>").node(),
               0);
    own->loadFile(file);
    GetCapturedStdout();
    EXPECT_NE(own->getTexture(), regions[0]->getTexture());
    EXPECT_EQ(PictureCache::instance().size(), 2u);
}
