// Loading on the loading thread: a presentation read there and swapped in
// writes exactly the lines a load on the main thread writes, in their order;
// the shown one plays on meanwhile; a newer request wins and the lines of the
// one given up never appear; a page read ahead is swapped in at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <osg/Group>
#include <tinyxml.h>

#include "base/installPaths.h"
#include "engine/archiveClient.h"
#include "engine/presentationLoader.h"
#include "engine/smilParser.h"
#include "image.h"
#include "kioskDir.h"
#include "media/mediaLoader.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char* const kAnswer = "<results><Creation start_year='1932'><has_created><Digital_Image "
                            "filename='koli_1932' message='Koli'/></has_created></Creation></results>";

std::string show(const std::string& body)
{
    return "<smil><head><layout><root-layout>"
           "<regionImage id='images' left='0' top='0' width='50' height='50'/>"
           "<regionText id='ORV_imageNote' left='0' top='60' width='100' height='20'/>"
           "<regionText id='ORV_recordName' left='0' top='80' width='100' height='20'/>"
           "</root-layout></layout></head><body>" +
        body + "</body></smil>";
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setupResourcePaths();
        workDir_.emplace();
        dir_ = workDir_->path();
        SmilNet::setTransport([this](const std::string&) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++queries_;
            entered_.notify_all();
            released_.wait(lock, [this] { return !hold_; });
            return std::string(kAnswer);
        });
        write("first.smil", show("<text region='ORV_recordName' dur='600'>first</text>"));
    }
    void TearDown() override
    {
        release();
        SmilNet::setTransport(nullptr);
        workDir_.reset();
    }
    std::string write(const std::string& name, const std::string& content)
    {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return (dir_ / name).string();
    }
    // A parser playing presentation 0 of the list of `names`.
    osg::ref_ptr<PresentationParser> playing(const std::vector<std::string>& names)
    {
        std::string list = "<presentationList>";
        for (const std::string& name : names)
            list += "<presentation src='" + (dir_ / name).string() + "'/>";
        write("list.xml", list + "</presentationList>");
        osg::ref_ptr<PresentationParser> pp = new PresentationParser(root_.get(), 1000, 500);
        CaptureStdout();
        pp->readFileList((dir_ / "list.xml").string());
        pp->load(0);
        GetCapturedStdout();
        return pp;
    }
    // Updates once, and on until the load asked for has been swapped in (at
    // most 20 s).
    static bool swapped(PresentationParser& pp)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pp.update();
        while (pp.loadPending() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pp.update();
        }
        return !pp.loadPending();
    }
    void holdQueries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        released_.notify_all();
    }
    bool queryEntered(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return entered_.wait_for(lock, std::chrono::seconds(20), [&] { return queries_ >= count; });
    }
    int queries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }

    std::optional<harness::KioskDir> workDir_;
    fs::path dir_;
    osg::ref_ptr<osg::Group> root_ = new osg::Group;
    std::mutex mutex_;
    std::condition_variable entered_, released_;
    bool hold_ = false;
    int queries_ = 0;
};

// The second presentation of the list, loaded on the main thread and on the
// loading thread (with and without reading ahead): the same lines, in the
// same order.
TEST_F(LoaderTest, LinesOfAnAsynchronousLoadComeInTheOrderOfASynchronousOne)
{
    struct Case {
        const char* name;
        std::string content; // empty: no such file
        bool readAhead;
        bool atOnce; // swapped in by the request itself
    };
    const std::string plain = show("<seq><img region='images' src='a.png' dur='5'/>"
                                   "<text region='ORV_recordName' dur='5'>plain</text></seq>");
    const std::string query = show("<query imageDur='3' src='&lt;search/&gt;'/>");
    const Case cases[] = {
        {"plain", plain, false, false},
        {"plain read ahead", plain, true, true},
        {"archive query", query, false, false},
        {"archive query, not read ahead", query, true, false},
        {"missing file", "", false, false},
        {"malformed, read anew", "<smil><head>", true, false},
        {"no duration", show("<text region='nowhere' dur='5'>x</text>"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "second.smil");
        if (!c.content.empty())
            write("second.smil", c.content);

        osg::ref_ptr<PresentationParser> sync = playing({"first.smil", "second.smil"});
        CaptureStdout();
        sync->load(1);
        sync->update(); // a load that gave nothing says so here
        const std::string expected = GetCapturedStdout();
        const int queriesOfOneLoad = queries();

        osg::ref_ptr<PresentationParser> async = playing({"first.smil", "second.smil"});
        async->startBackgroundLoading(c.readAhead ? 64u << 20 : 0);
        if (c.readAhead) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (async->loader()->aheadCount() < (c.content == query ? 1u : 2u) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        CaptureStdout();
        async->loadInBackground(1);
        EXPECT_EQ(!async->loadPending(), c.atOnce);
        EXPECT_TRUE(swapped(*async));
        EXPECT_EQ(GetCapturedStdout(), expected);
        EXPECT_EQ(async->currentShow(), 1);
        EXPECT_EQ(async->getShowDuration(), sync->getShowDuration());
        // Reading ahead asks the archive nothing.
        EXPECT_EQ(queries(), 2 * queriesOfOneLoad);
        queries_ = 0;
        async->stopBackgroundLoading(5.0);
    }
}

// A query that takes long: the shown presentation plays on; a request for
// another one wins, and nothing of the load given up is written.
TEST_F(LoaderTest, NewerRequestWinsOverASlowLoad)
{
    write("archive.smil", show("<query imageDur='3' src='&lt;search/&gt;'/>"));
    write("third.smil", show("<text region='ORV_recordName' dur='5'>third</text>"));
    osg::ref_ptr<PresentationParser> pp = playing({"first.smil", "archive.smil", "third.smil"});
    pp->startBackgroundLoading(0);
    holdQueries();
    CaptureStdout();
    pp->loadInBackground(1);
    ASSERT_TRUE(queryEntered(1));
    for (int i = 0; i < 5; ++i)
        pp->update();
    EXPECT_EQ(pp->currentShow(), 0);
    EXPECT_TRUE(pp->isRunning());
    EXPECT_EQ(pp->wantedShow(), 1);

    pp->loadInBackground(2);
    EXPECT_EQ(pp->wantedShow(), 2);
    release();
    EXPECT_TRUE(swapped(*pp));
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(pp->currentShow(), 2);
    EXPECT_THAT(out, HasSubstr("Loading presentation: " + (dir_ / "third.smil").string() + "\n"));
    EXPECT_EQ(out.find("archive.smil"), std::string::npos) << out;
    EXPECT_EQ(out.find("sending query"), std::string::npos) << out;
    // Back to the shown one while another is on its way: it plays on.
    holdQueries();
    pp->loadInBackground(1);
    ASSERT_TRUE(queryEntered(2));
    pp->loadInBackground(2);
    EXPECT_FALSE(pp->loadPending());
    EXPECT_TRUE(pp->isRunning());
    release();
    // Whatever of the old ones is still read is thrown away, later as well.
    for (int i = 0; i < 50; ++i) {
        pp->update();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(pp->currentShow(), 2);
    pp->stopBackgroundLoading(5.0);
}

// A page read ahead holds its first pictures decoded, within the budget, and
// its swap decodes nothing.
TEST_F(LoaderTest, ReadAheadHoldsTheFirstPicturesWithinItsBudget)
{
    harness::Image picture;
    // Larger than its region (500 x 250 of the 1000 x 500 display): the
    // region shows it reduced, and the read-ahead must hold that picture.
    picture.width = 1024;
    picture.height = 512;
    picture.rgb.assign(1024 * 512 * 3, 120);
    ASSERT_TRUE(picture.savePng((dir_ / "pic.png").string()));
    write("pictures.smil", show("<img region='images' src='" + (dir_ / "pic.png").string() + "' dur='5'/>"));
    for (const std::size_t budget : {std::size_t(64) << 20, std::size_t(1000)}) {
        SCOPED_TRACE(budget);
        osg::ref_ptr<PresentationParser> pp = playing({"first.smil", "pictures.smil"});
        pp->startBackgroundLoading(budget);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pp->loader()->aheadCount() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(pp->loader()->aheadCount(), 2u);
        // 500 x 250 RGBA: more than 1000 bytes.
        EXPECT_EQ(pp->loader()->aheadBytes() > 0, budget > 1000);
        const size_t decodes = PictureCache::instance().decodes();
        CaptureStdout();
        pp->loadInBackground(1);
        GetCapturedStdout();
        EXPECT_FALSE(pp->loadPending());
        EXPECT_EQ(pp->currentShow(), 1);
        EXPECT_EQ(PictureCache::instance().decodes(), decodes);
        pp->stopBackgroundLoading(5.0);
    }
}

// What is read ahead: the first picture of each image region (and a
// layout's own), not videos, each once.
TEST_F(LoaderTest, FirstPicturesAreTheFirstItemOfEachImageRegion)
{
    TiXmlDocument doc;
    doc.Parse("<smil><head><layout><root-layout>"
              "<regionImage id='a' src='back.png'/><regionImage id='b'/><regionText id='t'/>"
              "</root-layout></layout></head><body><par><seq><img region='a' src='a1.jpg' dur='1'/>"
              "<img region='a' src='a2.jpg' dur='1'/></seq><img region='b' src='clip.mp4' dur='1'/>"
              "<img region='t' src='t.jpg' dur='1'/><seq><img region='b' src='b2.jpg' dur='1'/></seq>"
              "</par></body></smil>");
    std::vector<std::string> srcs;
    for (const FirstPicture& first : firstPictures(doc))
        srcs.push_back(first.src);
    EXPECT_EQ(srcs, (std::vector<std::string>{"back.png", "a1.jpg"}));
}

// Each is read ahead at the size its region shows it, as the region will ask
// the cache for it; a region that pans and zooms is left to its own reading.
TEST_F(LoaderTest, FirstPicturesCarryTheirRegionsView)
{
    TiXmlDocument doc;
    doc.Parse("<smil><head><layout><root-layout>"
              "<regionImage id='a' left='10' top='0' width='25' height='50' fit='slice'/>"
              "<regionImage id='b' left='0' top='50' width='100' height='50'/>"
              "<regionImage id='z' left='0' top='0' width='10' height='10'/>"
              "</root-layout></layout></head><body><par>"
              "<img region='a' src='a.jpg' dur='1'/><img region='b' src='b.jpg' dur='1'/>"
              "<seq><img region='z' src='z1.jpg' dur='1'/><img region='z' src='z2.jpg' dur='1'>"
              "<animate attributeName='panZoom' values='0,0,1,1;0,0,0.5,0.5' dur='1'/></img></seq>"
              "</par></body></smil>");
    const std::vector<FirstPicture> firsts = firstPictures(doc, osg::Vec2d(1000, 500));
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_EQ(firsts[0].src, "a.jpg");
    EXPECT_EQ(firsts[0].view.width, 250.0);
    EXPECT_EQ(firsts[0].view.height, 250.0);
    EXPECT_EQ(firsts[0].view.fit, "slice");
    EXPECT_EQ(firsts[1].src, "b.jpg");
    EXPECT_EQ(firsts[1].view.width, 1000.0);
    EXPECT_EQ(firsts[1].view.height, 250.0);
    EXPECT_EQ(firsts[1].view.fit, "");
    // Without a display: the pictures' own sizes.
    EXPECT_EQ(firstPictures(doc)[0].view.width, 0.0);
}

} // namespace
