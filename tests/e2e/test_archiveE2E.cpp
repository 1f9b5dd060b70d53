// The player filling a show from our archive server with its sample archive:
// the expanded document in tmp/tmp.smil, the archive's thumbnails on screen,
// and the end of the player when the archive cannot be reached.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <tinyxml.h>

#include "archiveServerProcess.h"
#include "displayTest.h"

using namespace harness;
using testing::HasSubstr;

namespace {

// Colours of the sample thumbnails in the middle of the picture.
const Pixel kKoli1932{40, 90, 200};
const Pixel kSatama1932{230, 140, 30};

const char* const kShow = R"(<smil>
  <head><layout><root-layout>
    <regionImage id="images" left="0" top="0" width="50" height="60" fit="fill"/>
    <regionImage id="hand" left="50" top="0" width="50" height="60" fit="fill"/>
    <regionText id="ORV_imageNote" left="0" top="62" width="100" height="18" fontSize="40"/>
    <regionText id="ORV_recordName" left="0" top="82" width="100" height="18" fontSize="40"/>
  </root-layout></layout></head>
  <body>
    <par>
      <query imageDur="30" src="&lt;search&gt;&lt;CRM_Entity type='Place'&gt;&lt;is_identified_by&gt;&lt;name&gt;Koli&lt;/name&gt;&lt;/is_identified_by&gt;&lt;/CRM_Entity&gt;&lt;/search&gt;"/>
      <img region="hand" src="satama_1932.jpg" dur="30" callBack="yes"/>
    </par>
  </body>
</smil>)";

class ArchiveShow : public DisplayTest<1280, 720> {
protected:
    void SetUp() override
    {
        if (!SMIL_HAVE_ARCHIVE_SERVER)
            GTEST_SKIP() << "this tree is built without the archive server";
    }
    // archive_server with the repository's sample archive, on a free port.
    std::string startArchive()
    {
        int port = 0;
        server_ = startArchiveServer({"--db", dir_.path() + "/archive.sqlite"}, port);
        return port > 0 ? "127.0.0.1:" + std::to_string(port) : "";
    }
    ProcessOptions player(const std::string& archive)
    {
        ProcessOptions o = playerOptions({"--file", "show.smil"}, dir_.path());
        o.env["SMILPLAY_ARCHIVE"] = archive;
        o.env["SMILPLAY_THUMBNAILS"] = sourceDir() + "/archive/sample/thumbnails";
        o.unsetEnv = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        dir_.write("show.smil", kShow);
        dir_.write("tmp/.keep", "");
        return o;
    }

    TempDir dir_;
    std::unique_ptr<Process> server_;
};

const TiXmlElement* child(const TiXmlNode* n, const char* name, int index = 0)
{
    const TiXmlElement* e = n ? n->FirstChildElement(name) : nullptr;
    while (e && index-- > 0)
        e = e->NextSiblingElement(name);
    return e;
}

std::string attr(const TiXmlElement* e, const char* name)
{
    return e && e->Attribute(name) ? e->Attribute(name) : "<none>";
}

TEST_F(ArchiveShow, ShowIsFilledFromTheArchive)
{
    const std::string archive = startArchive();
    ASSERT_NE(archive, "") << (server_ ? server_->err() : "");
    Process p(binary("smilplay"), player(archive));
    ASSERT_TRUE(p.waitForOutput("Starting region flow", Seconds(60))) << p.out() << p.err();

    const std::string out = p.out();
    EXPECT_THAT(out,
                HasSubstr("sending query: <search><CRM_Entity type='Place'><is_identified_by><name>Koli</name>"
                          "</is_identified_by></CRM_Entity></search>\nwww ok\n"));
    EXPECT_THAT(out, HasSubstr("<CRM_Entity id='koli' />"));
    EXPECT_THAT(out, HasSubstr("<filename>satama_1932</filename>"));
    EXPECT_THAT(out, HasSubstr("koli_1932.jpg\nDigital_Image\n"));
    EXPECT_EQ(out.find("Error: ["), std::string::npos);

    // The working copy holds the expanded document.
    TiXmlDocument saved;
    ASSERT_TRUE(saved.LoadFile(dir_.path() + "/tmp/tmp.smil")) << saved.ErrorDesc();
    const TiXmlElement* par = child(child(saved.RootElement(), "body"), "par");
    ASSERT_TRUE(par);
    const TiXmlElement* query = child(par, "seq");
    ASSERT_TRUE(query) << "the query element became a seq";
    EXPECT_EQ(attr(query, "imageDur"), "30");
    EXPECT_EQ(child(par, "query"), nullptr);
    const TiXmlElement* record = child(query, "par");
    const TiXmlElement* images = child(record, "seq");
    ASSERT_TRUE(images);
    const char* expected[][2] = {{"koli_1932.jpg", "Ukko-Koli in winter (1932)"},
                                 {"koli_1950.jpg", "Hikers on the Koli heights (1950-luku)"},
                                 {"postikortti.jpg", "Postcard from Koli (1960-luku)"}};
    for (int k = 0; k < 3; ++k) {
        const TiXmlElement* item = child(images, "par", k);
        EXPECT_EQ(attr(child(item, "img"), "src"), expected[k][0]);
        EXPECT_EQ(attr(child(item, "img"), "region"), "images");
        EXPECT_EQ(attr(child(item, "img"), "dur"), "30");
        ASSERT_TRUE(child(item, "text")) << k;
        EXPECT_EQ(attr(child(item, "text"), "region"), "ORV_imageNote");
        EXPECT_STREQ(child(item, "text")->GetText(), expected[k][1]);
    }
    const TiXmlElement* caption = child(record, "text");
    ASSERT_TRUE(caption);
    EXPECT_EQ(attr(caption, "region"), "ORV_recordName");
    EXPECT_EQ(attr(caption, "dur"), "90");
    EXPECT_STREQ(caption->GetText(), "Koli");

    // The image marked callBack now plays in a par with its note.
    const TiXmlElement* hand = child(par, "par");
    ASSERT_TRUE(hand);
    EXPECT_EQ(attr(child(hand, "img"), "src"), "satama_1932.jpg");
    EXPECT_EQ(attr(child(hand, "img"), "callBack"), "<none>");
    ASSERT_TRUE(child(hand, "text"));
    EXPECT_STREQ(child(hand, "text")->GetText(), "Harbour at dawn (1932)");

    // The first image of the record and the hand-placed one are on screen,
    // each filling its half (the middle of a thumbnail is its flat colour).
    Image shot;
    bool shown = eventually(
        [&] {
            shot = screenshot(display_->name());
            return !shot.empty() && Image::near(shot.at(320, 216), kKoli1932, 16) &&
                Image::near(shot.at(960, 216), kSatama1932, 16);
        },
        Seconds(30));
    if (const char* keep = std::getenv("SMIL_KEEP_SCREENSHOT")) // for looking at it by hand
        shot.savePng(keep);
    ASSERT_TRUE(shown) << "at (320,216): " << int(shot.at(320, 216).r) << "," << int(shot.at(320, 216).g) << ","
                       << int(shot.at(320, 216).b) << "; at (960,216): " << int(shot.at(960, 216).r) << ","
                       << int(shot.at(960, 216).g) << "," << int(shot.at(960, 216).b);
    auto koli = shot.boundsOf(kKoli1932, 16);
    ASSERT_TRUE(koli);
    EXPECT_LE((*koli)[0], 4);
    EXPECT_LE((*koli)[1], 4);
    EXPECT_GE((*koli)[2], 630);
    // The note and the caption are written below the pictures.
    long light = 0;
    for (int y = 450; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            light += Image::near(shot.at(x, y), Pixel{255, 255, 255}, 60) ? 1 : 0;
    EXPECT_GT(light, 200);
    p.terminate();
}

// The example show of the sample archive plays as its comments say.
TEST_F(ArchiveShow, SampleShowPlays)
{
    const std::string archive = startArchive();
    ASSERT_NE(archive, "");
    ProcessOptions o = player(archive);
    o.args = {"--file", sourceDir() + "/archive/sample/show.smil"};
    Process p(binary("smilplay"), o);
    ASSERT_TRUE(p.waitForOutput("Starting region flow", Seconds(60))) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_EQ(p.countInOutput("www ok\n"), 4u) << out;
    EXPECT_EQ(out.find("parse failed!"), std::string::npos) << out;

    TiXmlDocument saved;
    ASSERT_TRUE(saved.LoadFile(dir_.path() + "/tmp/tmp.smil"));
    TiXmlPrinter printer;
    saved.Accept(&printer);
    const std::string text = printer.Str();
    for (const char* file :
         {"koli_1932.jpg", "koli_1950.jpg", "postikortti.jpg", "pielinen_1938.jpg", "satama_1932.jpg"})
        EXPECT_THAT(text, HasSubstr(std::string("<img src=\"") + file + "\" region=\"images\" dur=\"4\"")) << file;
    EXPECT_THAT(text, HasSubstr(">Eero Kivi in his boat workshop (1947)</text>"));

    // Every note is seen: the notes (the texts that end in their date) start
    // one after the other in the order the note region takes them, so none
    // is queued behind the end of the show; and every one has its date.
    EXPECT_TRUE(p.waitForError("adding text:Harbour at dawn (1932)", Seconds(10))) << p.err();
    const std::string err = p.err();
    std::vector<double> starts;
    const std::string marker = "adding text:";
    for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
        const std::string line = err.substr(at, err.find('\n', at) - at);
        const size_t time = line.find(" at keyframe time: ");
        ASSERT_NE(time, std::string::npos) << line;
        const std::string note = line.substr(marker.size(), time - marker.size());
        if (note.empty() || note.back() != ')')
            continue; // the record's caption
        EXPECT_EQ(note.find("()"), std::string::npos) << "undated: " << note;
        starts.push_back(std::stod(line.substr(time + 19)));
    }
    EXPECT_EQ(starts.size(), 7u) << err;
    for (size_t k = 1; k < starts.size(); ++k)
        EXPECT_GT(starts[k], starts[k - 1]) << "note " << k << " is hidden behind note " << k - 1;
    p.terminate();
}

// An archive that goes away while the show loops: every loop sends its
// queries again. Without the cache the player ends with status 255 at the
// next loop; with it the show plays on with the kept answers.
TEST_F(ArchiveShow, OutageDuringTheShow)
{
    const std::string loopShow = R"(<smil>
  <head><layout><root-layout>
    <regionImage id="images" left="0" top="0" width="50" height="60" fit="fill"/>
    <regionText id="ORV_imageNote" left="0" top="62" width="100" height="18" fontSize="40"/>
    <regionText id="ORV_recordName" left="0" top="82" width="100" height="18" fontSize="40"/>
  </root-layout></layout></head>
  <body><query imageDur="1" src="&lt;search&gt;&lt;CRM_Entity id='koli'/&gt;&lt;/search&gt;"/></body>
</smil>)";
    for (bool cached : {false, true}) {
        const std::string archive = startArchive();
        ASSERT_NE(archive, "");
        ProcessOptions o = player(archive);
        dir_.write("show.smil", loopShow);
        if (cached)
            o.env["SMILPLAY_ARCHIVE_CACHE"] = dir_.path() + "/cache";
        Process p(binary("smilplay"), o);
        // Two loops with the archive there: two queries each.
        ASSERT_TRUE(eventually([&] { return p.countInOutput("www ok\n") >= 4; }, Seconds(60))) << p.out();
        ASSERT_TRUE(p.waitForOutput("Starting region flow", Seconds(30)));
        server_->kill();
        ASSERT_TRUE(server_->wait(Seconds(10)).has_value());
        const size_t outageAt = p.out().size();

        if (!cached) {
            auto status = p.wait(Seconds(60));
            ASSERT_TRUE(status.has_value()) << p.out();
            EXPECT_EQ(*status, 255);
            EXPECT_THAT(p.out().substr(outageAt), HasSubstr("Error: [7] - "));
            continue;
        }
        // Each query of the next loops is answered from the cache, and the
        // record's first picture is on screen again.
        ASSERT_TRUE(eventually([&] { return p.countInOutput(" from the cache\n") >= 4; }, Seconds(60))) << p.out();
        const std::string after = p.out().substr(outageAt);
        EXPECT_THAT(after,
                    testing::ContainsRegex("Error: \\[7\\] - [^\n]*\nusing the archive's answer of "
                                           "[0-9-]+ [0-9:]+ from the cache\nkoli_1932.jpg\n"));
        EXPECT_TRUE(p.running());
        const size_t playing = p.out().size();
        ASSERT_TRUE(p.waitForOutput("Starting region flow", Seconds(30), playing));
        Image shot;
        bool shown = eventually(
            [&] {
                shot = screenshot(display_->name());
                return !shot.empty() && Image::near(shot.at(320, 216), kKoli1932, 16);
            },
            Seconds(30));
        if (const char* keep = std::getenv("SMIL_KEEP_SCREENSHOT")) // for looking at it by hand
            shot.savePng(keep);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(p.running());
        p.terminate();
    }
}

// A kiosk on page 0, which never uses the archive, while the archive is down:
// at every show end the list's archive show is loaded in passing. With the
// cache set that never ends the player, even for a query never answered,
// and page 0 plays on.
TEST_F(ArchiveShow, CachedKioskPlaysOnThroughAnOutageOfAnArchiveNeverReached)
{
    ProcessOptions o = player("127.0.0.1:" + std::to_string(freeTcpPort()));
    o.args = {"--filelist", "list.xml"};
    o.env["SMILPLAY_ARCHIVE_CACHE"] = dir_.path() + "/cache";
    dir_.write("page0.smil", "<smil><head><layout><root-layout><regionText id='label' width='50' height='20'/>"
                             "</root-layout></layout></head><body><text region='label' dur='1.5'>zero</text></body>"
                             "</smil>");
    dir_.write("list.xml", "<presentationList><presentation src='page0.smil'/><presentation src='show.smil'/>"
                           "</presentationList>");
    Process p(binary("smilplay"), o);
    ASSERT_TRUE(eventually([&] { return p.countInOutput("no answer of the archive in the cache") >= 2; },
                           Seconds(90)))
        << p.out();
    ASSERT_TRUE(p.running()) << p.out();
    // Back on page 0 after each pass through the archive show.
    const std::string out = p.out();
    const size_t lastFailure = out.rfind("no answer of the archive in the cache");
    ASSERT_TRUE(p.waitForOutput("Loading presentation: page0.smil", Seconds(30), lastFailure)) << p.out();
    EXPECT_TRUE(p.running());
    p.terminate();
    EXPECT_EQ(p.wait(Seconds(30)), 0);
}

// A stop signal while an archive query waits for a silent server: the query
// is given up and the player ends cleanly, instead of waiting out the
// query's time-out and then ending with 255.
TEST_F(ArchiveShow, StopSignalDuringASilentQueryEndsCleanly)
{
    // Takes connections (the kernel's backlog) and never answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ProcessOptions o = player("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    o.env["SMILPLAY_ARCHIVE_TIMEOUT"] = "120";
    Process p(binary("smilplay"), o);
    ASSERT_TRUE(p.waitForOutput("sending query: ", Seconds(30))) << p.out();
    p.terminate();
    const auto status = p.wait(Seconds(60));
    close(listener);
    ASSERT_TRUE(status.has_value()) << "the query held the stop: " << p.out();
    EXPECT_EQ(*status, 0) << p.out();
    EXPECT_THAT(p.out(), HasSubstr("archive query given up: the player is stopping\n"));
    EXPECT_EQ(p.out().find("Error: ["), std::string::npos) << p.out();
}

TEST_F(ArchiveShow, UnreachableArchiveEndsThePlayerWithStatus255)
{
    RunResult r = run(binary("smilplay"), player("127.0.0.1:" + std::to_string(freeTcpPort())), Seconds(60));
    ASSERT_TRUE(r.status.has_value()) << r.out;
    EXPECT_EQ(*r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("sending query: <search><CRM_Entity type='Place'>"));
    EXPECT_THAT(r.out, HasSubstr("Error: [7] - "));
    EXPECT_EQ(r.out.find("Starting region flow"), std::string::npos);
}

} // namespace
