// Hostile files in the running player: each file of the table is played as
// an item (followed by a good one) and as an entry of the presentation list.
// For every one the player writes its line, the next item plays (seen in a
// screenshot), its resident memory stays under a bound and it answers a page
// command; it never crashes or hangs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "displayTest.h"
#include "hostileMedia.h"
#include "pageCommand.h"

using namespace harness;

namespace {

const Pixel kGreen{30, 200, 40}, kBlue{40, 60, 230}, kBarRed{255, 0, 0};
const std::string kReply = "I got your message";
const std::string kBars = sourceDir() + "/examples/models/color_bars.osg";
// Far above the player's own needs (about 200 MB, more under the
// sanitizers), far below what any of the files would take unguarded.
const long kResidentLimitKb = 1500L * 1024;

struct Hostile {
    const char* name;
    bool model; // a model item (else a picture or video item)
    std::function<void(const TempDir&, const std::string&)> make;
};

void writeFile(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    dir.write(name, bytes);
}

// A 10-frame MJPEG video of 64 x 64 whose headers and frames all claim
// 16,000 x 16,000: the size a decoder would allocate for.
std::string mjpegBomb(const TempDir& dir)
{
    const std::string small = dir.path() + "/small.avi";
    ProcessOptions o;
    o.args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=green:s=64x64:d=1:r=10",
              "-c:v",      "mjpeg", small};
    run("ffmpeg", o, Seconds(60));
    std::ifstream in(small, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t strf = b.find("strf");
    const size_t avih = b.find("avih");
    if (strf == std::string::npos || avih == std::string::npos)
        return std::string();
    hostile::putLe32(b, strf + 12, 16000);
    hostile::putLe32(b, strf + 16, 16000);
    hostile::putLe32(b, avih + 40, 16000);
    hostile::putLe32(b, avih + 44, 16000);
    for (size_t at = b.find("\xff\xc0"); at != std::string::npos; at = b.find("\xff\xc0", at + 2)) {
        hostile::putBe16(b, at + 5, 16000);
        hostile::putBe16(b, at + 7, 16000);
    }
    return b;
}

const Hostile kTable[] = {
    {"truncated.osg", true, [](const TempDir& d, const std::string& n) { writeFile(d, n, hostile::truncatedModel()); }},
    {"malformed.obj", true, [](const TempDir& d, const std::string& n) { writeFile(d, n, hostile::malformedObj()); }},
    {"deep.osg", true, [](const TempDir& d, const std::string& n) { writeFile(d, n, hostile::deepModel(30000)); }},
    {"zero.osg", true, [](const TempDir& d, const std::string& n) { hostile::link(d, n, "/dev/zero"); }},
    {"random.obj", true, [](const TempDir& d, const std::string& n) { hostile::link(d, n, "/dev/urandom"); }},
    {"x.jpg", false, [](const TempDir& d, const std::string& n) { hostile::fifo(d, n); }},
    {"bomb.png", false,
     [](const TempDir& d, const std::string& n) {
         writeFile(d, n, hostile::claimSize(hostile::pictureBytes("png", 64, 64, 0, 0, 0), "png", 20000, 20000));
     }},
    {"bomb.avi", false, [](const TempDir& d, const std::string& n) { writeFile(d, n, mjpegBomb(d)); }},
    // Only as list entries: a FIFO and /dev/zero named like documents.
    {"fifo.smil", false, [](const TempDir& d, const std::string& n) { hostile::fifo(d, n); }},
    {"zero.smil", false, [](const TempDir& d, const std::string& n) { hostile::link(d, n, "/dev/zero"); }},
};

bool isDocument(const Hostile& h)
{
    return std::string(h.name).find(".smil") != std::string::npos;
}

class HostileE2E : public DisplayTest<640, 360> {
protected:
    void SetUp() override
    {
        for (const auto& [name, colour] : {std::pair<std::string, Pixel>{"green.png", kGreen}, {"blue.png", kBlue}}) {
            Image picture;
            picture.width = picture.height = 8;
            for (int p = 0; p < 64; ++p)
                picture.rgb.insert(picture.rgb.end(), {colour.r, colour.g, colour.b});
            ASSERT_TRUE(picture.savePng(dir_.path() + "/" + name));
        }
        // Page 0: a blue picture on the left half.
        std::string list = "<presentationList><presentation src='home.smil'/>";
        dir_.write("home.smil", show("<img region='pic' src='blue.png' dur='600'/>"));
        // One page per file as an item, then one per file as an entry.
        for (const Hostile& h : kTable) {
            h.make(dir_, h.name);
            if (isDocument(h))
                continue;
            const std::string page = std::string("item_") + h.name + ".smil";
            if (h.model)
                dir_.write(page,
                           show(std::string("<seq><model region='stage' src='") + h.name +
                                "' dur='1'/><model region='stage' src='" + kBars + "' dur='600'/></seq>"));
            else
                dir_.write(page,
                           show(std::string("<seq><img region='pic' src='") + h.name +
                                "' dur='1'/><img region='pic' src='green.png' dur='600'/></seq>"));
            list += "<presentation src='" + page + "'/>";
        }
        for (const Hostile& h : kTable)
            list += std::string("<presentation src='") + h.name + "'/>";
        dir_.write("list.xml", list + "</presentationList>");
    }

    static std::string show(const std::string& body)
    {
        return "<smil><head><layout><root-layout>"
               "<regionImage id='pic' left='0' top='0' width='50' height='100'/>"
               "<region3D id='stage' left='50' top='0' width='50' height='100'/>"
               "<regionText id='t' left='0' top='95' width='5' height='5'/>"
               "</root-layout></layout></head><body><par><text region='t' dur='600'>.</text>" +
            body + "</par></body></smil>";
    }

    // Pixels near `colour` in the left (picture) or right (model) half.
    static long shown(Pixel colour, bool right)
    {
        Image shot = screenshot(display_->name());
        long n = 0;
        for (int y = 0; y < shot.height; y += 2)
            for (int x = right ? shot.width / 2 : 0; x < (right ? shot.width : shot.width / 2); x += 2)
                if (Image::near(shot.at(x, y), colour, 40))
                    ++n;
        return n;
    }
    // HOSTILE_KEEP_SHOTS=DIR keeps the screenshot of every check there.
    static bool shows(Pixel colour, bool right, const std::string& shotName = "")
    {
        const bool ok = eventually([&] { return shown(colour, right) > 100; }, Seconds(30));
        if (const char* keep = std::getenv("HOSTILE_KEEP_SHOTS"); keep && !shotName.empty())
            screenshot(display_->name()).savePng(std::string(keep) + "/" + shotName + ".png");
        return ok;
    }

    TempDir dir_;
};

TEST_F(HostileE2E, EveryFileIsReportedAndTheShowGoesOn)
{
    ProcessOptions o = playerOptions({"--filelist", "list.xml"}, dir_.path());
    const int port = std::stoi(o.env["SMILPLAY_PAGE_LISTEN"].substr(10));
    Process player(binary("smilplay"), o);
    ASSERT_TRUE(player.waitForOutput("Starting region flow: t\n", Seconds(60))) << player.err();
    ASSERT_TRUE(waitForTcpPort(port, Seconds(20)));
    ASSERT_TRUE(shows(kBlue, false));

    auto command = [&](const std::string& text) { return pageCommand(port, text, Seconds(20)); };
    auto stillWell = [&](const std::string& what) {
        EXPECT_TRUE(player.running()) << what << ": " << player.err().substr(0, 2000);
        EXPECT_EQ(command("status"), kReply) << what;
        const long kb = residentKb(player.pid());
        EXPECT_GT(kb, 0) << what;
        EXPECT_LT(kb, kResidentLimitKb) << what;
    };

    int page = 1;
    for (const Hostile& h : kTable) {
        if (isDocument(h))
            continue;
        SCOPED_TRACE(std::string("item ") + h.name);
        ASSERT_EQ(command("page:" + std::to_string(page++)), kReply);
        const std::string line = h.model ? std::string("loading failed!") + h.name + "\n"
                                         : std::string("in Image::loadImage(), failed to load image:") + h.name + "\n";
        EXPECT_TRUE(player.waitForError(line, Seconds(40))) << player.err().substr(0, 3000);
        EXPECT_TRUE(player.waitForError(std::string("Error reading file ") + h.name + ": ", Seconds(5)));
        // The next item of the region plays.
        EXPECT_TRUE(shows(h.model ? kBarRed : kGreen, h.model, h.name)) << "the next item is not on screen";
        stillWell(h.name);
        ASSERT_EQ(command("page:0"), kReply);
        ASSERT_TRUE(shows(kBlue, false));
    }

    for (const Hostile& h : kTable) {
        SCOPED_TRACE(std::string("list entry ") + h.name);
        const size_t from = player.out().size();
        ASSERT_EQ(command("page:" + std::to_string(page++)), kReply);
        EXPECT_TRUE(player.waitForOutput(std::string("Loading presentation: ") + h.name + "\n", Seconds(40), from));
        stillWell(h.name);
        // Nothing to play there; the home page comes back.
        ASSERT_EQ(command("page:0"), kReply);
        EXPECT_TRUE(shows(kBlue, false));
    }
    const std::string out = player.out();
    EXPECT_NE(out.find("Document refused (not a regular file): fifo.smil\n"), std::string::npos);
    EXPECT_NE(out.find("Document refused (not a regular file): zero.smil\n"), std::string::npos);
    EXPECT_NE(out.find("Document refused (not a regular file): x.jpg\n"), std::string::npos);
    stillWell("the end");
}

} // namespace
