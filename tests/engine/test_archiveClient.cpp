// The archive client and the query expansion: against our archive server, a
// scripted HTTP peer on loopback, and hand-written answers in the result file.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <tinyxml.h>

#include "archiveServerProcess.h"
#include "base/output.h"
#include "engine/archiveClient.h"
#include "engine/archiveProtocol.h"
#include "harness.h"

namespace fs = std::filesystem;

using namespace harness;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const char* const kResultFile = "tmp_query_result.xml";

// --- helpers ---------------------------------------------------------------

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Compact text of a node, for exact comparisons.
std::string xml(const TiXmlNode* node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node->Accept(&printer);
    return printer.Str();
}

// Everything written to standard output while it lives (the lines are
// written to stdout directly, so the descriptor is captured). text() may be
// called once.
class CoutCapture {
public:
    CoutCapture() { testing::internal::CaptureStdout(); }
    ~CoutCapture()
    {
        if (!taken_)
            testing::internal::GetCapturedStdout();
    }
    std::string text()
    {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Runs `body` in a forked child with its standard output captured; for the
// paths that end the process. The child is killed after `timeout`.
struct ChildResult {
    std::string out;
    std::optional<int> status;
    double seconds = 0;
};
// A value chosen by the test that its child (runInChild) must see as well:
// the parent passes it on through the environment.
int sharedWithChild(const char* name, int value)
{
    if (std::getenv("SMIL_TEST_CHILD") && std::getenv(name))
        return std::atoi(std::getenv(name));
    setenv(name, std::to_string(value).c_str(), 1);
    return value;
}

ChildResult runInChild(const std::function<void()>& body, Seconds timeout)
{
    // The child is this test program started afresh, running only the
    // current test, which then runs `body` instead of coming here again. A
    // fresh process rather than a fork: a child forked from a threaded
    // process may inherit allocator locks held by other threads, on which a
    // sanitizer's leak check at its exit can hang.
    static const char* const kChildMark = "--- child output ---";
    if (std::getenv("SMIL_TEST_CHILD")) {
        // Work where the parent works; drop the directory of our own set-up.
        const fs::path own = fs::current_path();
        const fs::path parent = std::getenv("SMIL_TEST_CHILD_CWD");
        fs::current_path(parent);
        if (own != parent && own.string().rfind("/tmp/", 0) == 0) {
            std::error_code ignored;
            fs::remove_all(own, ignored);
        }
        writeLine(kChildMark);
        body();
        std::cout.flush();
        std::fflush(stdout);
        _exit(0);
    }

    ChildResult r;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return r;
    self[n] = '\0';
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ProcessOptions o;
    o.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    o.env["SMIL_TEST_CHILD"] = "1";
    o.env["SMIL_TEST_CHILD_CWD"] = fs::current_path().string();

    auto begin = std::chrono::steady_clock::now();
    Process child(self, o);
    std::optional<int> status = child.wait(timeout);
    r.seconds = Seconds(std::chrono::steady_clock::now() - begin).count();
    std::string out = child.out();
    size_t mark = out.find(kChildMark);
    r.out = mark == std::string::npos ? out : out.substr(mark + std::strlen(kChildMark) + 1);
    r.status = status;
    return r;
}

// Changes the client's settings with `change`.
void changeSettings(const std::function<void(ArchiveSettings&)>& change)
{
    ArchiveSettings s = SmilNet::settings();
    change(s);
    SmilNet::setSettings(s);
}

void archiveAt(int port)
{
    changeSettings([port](ArchiveSettings& s) { s.address = "127.0.0.1:" + std::to_string(port); });
}

// makeQuery(query) in a child (runInChild) against the archive at
// 127.0.0.1:port, with the further settings of `setUp` made there first: for
// the transfers that fail and end the process.
ChildResult failedQueryInChild(int port, const std::string& query, const std::function<void()>& setUp = {},
                               Seconds timeout = Seconds(30))
{
    ChildResult r = runInChild(
        [&] {
            archiveAt(port);
            if (setUp)
                setUp();
            SmilNet::makeQuery(query);
        },
        timeout);
    return r;
}

// An HTTP peer on 127.0.0.1 that answers every request with one fixed status
// and body, or, when silent, accepts connections and never answers. It keeps
// the request bodies it received.
class ScriptedHttp {
public:
    // withLength false: no Content-Length, the end of the connection ends the body.
    // port 0: any free port.
    ScriptedHttp(int status, std::string body, bool silent = false, bool withLength = true, int port = 0)
        : status_(status), body_(std::move(body)), silent_(silent), withLength_(withLength)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttp()
    {
        stop_ = true;
        thread_.join();
        for (int c : held_)
            close(c);
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> bodies()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            if (silent_) {
                held_.push_back(c);
                continue;
            }
            answer(c);
            close(c);
        }
    }
    // Reads one request (headers and Content-Length bytes), bounded in time.
    void answer(int c)
    {
        std::string request;
        size_t headerEnd = std::string::npos, need = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool continued = false;
        while (std::chrono::steady_clock::now() < until) {
            if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + need)
                break;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = recv(c, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            request.append(chunk, static_cast<size_t>(n));
            if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
                std::string head = request.substr(0, headerEnd);
                for (char& ch : head)
                    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                size_t at = head.find("content-length:");
                if (at != std::string::npos)
                    need = std::strtoul(head.c_str() + at + 15, nullptr, 10);
                if (!continued && head.find("100-continue") != std::string::npos) {
                    continued = true;
                    const char* go = "HTTP/1.1 100 Continue\r\n\r\n";
                    send(c, go, strlen(go), MSG_NOSIGNAL);
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(headerEnd == std::string::npos ? "" : request.substr(headerEnd + 4));
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Scripted\r\nContent-Type: text/html\r\n" +
            (withLength_ ? "Content-Length: " + std::to_string(body_.size()) + "\r\n" : std::string()) +
            "Connection: close\r\n\r\n" + body_;
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int status_;
    std::string body_;
    bool silent_;
    bool withLength_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> held_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

// The archive of these tests, served by archive_server.
const char* const kArchive = R"(<archive>
  <entity id="koli" type="Place" name="Koli"/>
  <entity id="satama" type="Place" name="Harbour"/>
  <entity id="sauna" type="Place" name="Sauna &amp; Sons + 100%"/>
  <entity id="o'b&quot;&lt;&amp;&gt;" type="Person" name="Quoted"/>
  <image filename="k1" year="1932" note="Ukko-Koli"><represents entity="koli"/></image>
  <image filename="k2" year="1950" extension="decade" note="Hikers"><represents entity="koli"/></image>
  <image filename="k3" note="Postcard"><represents entity="koli"/></image>
  <image filename="p1" year="1938" note="Ferry"><represents entity="satama"/></image>
  <image filename="p2" year="1939" note="Lake"/>
  <image filename="s1" year="1920" note="Harbour at dawn"><represents entity="satama"/></image>
  <image filename="it's &quot;&lt;x&gt;&quot;" year="1901" note="Odd name"><represents entity="o'b&quot;&lt;&amp;&gt;"/></image>
</archive>)";

// Each test works in a temporary directory of its own (the result file lands
// there) and talks to the archive at the address of its settings.
class SmilNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char here[4096];
        ASSERT_TRUE(getcwd(here, sizeof here));
        oldCwd_ = here;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        SmilNet::setSettings(ArchiveSettings{});
    }
    void TearDown() override
    {
        SmilNet::setTransport(nullptr);
        SmilNet::setSettings(ArchiveSettings{});
        ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    }

    // Starts archive_server with kArchive and points the client at it.
    void startArchive()
    {
        dir_.write("sample/archive.xml", kArchive);
        int port = 0;
        server_ =
            startArchiveServer({"--db", dir_.path() + "/archive.sqlite", "--sample", dir_.path() + "/sample"}, port);
        ASSERT_GT(port, 0) << server_->err();
        archiveAt(port);
    }
    void useScripted(const ScriptedHttp& peer) { archiveAt(peer.port()); }

    // A query element expanded as the loading pass does it: its query sent,
    // its answer expanded in place. Returns the element as text.
    std::string expand(const std::string& queryElement, std::string* out = nullptr)
    {
        TiXmlDocument doc;
        doc.Parse(queryElement.c_str());
        EXPECT_FALSE(doc.Error()) << queryElement;
        TiXmlElement* q = doc.RootElement();
        CoutCapture capture;
        SmilNet::makeQuery(q->Attribute("src") ? q->Attribute("src") : "");
        SmilNet::readTmp(q);
        if (out)
            *out = capture.text();
        return xml(q);
    }

    static std::string image(const std::string& file, const std::string& note, const std::string& dur = "2",
                             const std::string& region = "images", const std::string& children = "")
    {
        std::string img = "<img src=\"" + file + "\" region=\"" + region + "\" dur=\"" + dur + "\"";
        img += children.empty() ? " />" : ">" + children + "</img>";
        return "<par>" + img + "<text region=\"ORV_imageNote\" dur=\"" + dur + "\">" + note + "</text></par>";
    }

    TempDir dir_;
    std::string oldCwd_;
    std::unique_ptr<Process> server_;
};

// The tests against the real archive server: skipped in a tree built without it.
class SmilNetArchiveTest : public SmilNetTest {
protected:
    void SetUp() override
    {
        SmilNetTest::SetUp();
        if (!SMIL_HAVE_ARCHIVE_SERVER)
            GTEST_SKIP() << "this tree is built without the archive server";
        startArchive();
    }
};

// --- expansion against the archive server -----------------------------------

TEST_F(SmilNetArchiveTest, QueryWithoutRegionAndImageDurGivesImagesOfTwoSeconds)
{
    std::string out;
    std::string result = expand("<query src=\"&lt;search&gt;&lt;Creation&gt;&lt;has_time-span from='1938' "
                                "to='1939'/&gt;&lt;/Creation&gt;&lt;/search&gt;\"/>",
                                &out);
    EXPECT_EQ(result,
              "<query src=\"&lt;search&gt;&lt;Creation&gt;&lt;has_time-span from=&apos;1938&apos; "
              "to=&apos;1939&apos;/&gt;&lt;/Creation&gt;&lt;/search&gt;\">" +
                  image("p1.jpg", "Ferry (1938)") + image("p2.jpg", "Lake (1939)") + "</query>");
    EXPECT_EQ(out,
              "sending query: <search><Creation><has_time-span from='1938' to='1939'/></Creation></search>\n"
              "www ok\np1.jpg\nDigital_Image\np2.jpg\nDigital_Image\n");
}

TEST_F(SmilNetArchiveTest, RecordCaptionLastsTheSumOfItsImagesWithTheFractionDropped)
{
    std::string out;
    std::string result = expand(
        "<query imageDur='2.9' region='wall' src=\"&lt;search&gt;&lt;CRM_Entity id='koli'/&gt;&lt;/search&gt;\"/>",
        &out);
    const std::string images = image("k1.jpg", "Ukko-Koli (1932)", "2", "wall") +
        image("k2.jpg", "Hikers (1950-luku)", "2", "wall") + image("k3.jpg", "Postcard ()", "2", "wall");
    EXPECT_THAT(result,
                HasSubstr("><par><seq>" + images +
                          "</seq><text region=\"ORV_recordName\" dur=\"8\">Koli</text></par></query>"));
    EXPECT_THAT(out, HasSubstr("sending query: " + archiveProtocol::recordImagesQuery("koli") + "\nwww ok\nk1.jpg\n"));
}

TEST_F(SmilNetArchiveTest, CreationsAndRecordsExpandInDocumentOrder)
{
    std::string result = expand("<query src=\"&lt;search&gt;&lt;Creation&gt;&lt;has_time-span from='1938' "
                                "to='1939'/&gt;&lt;/Creation&gt;&lt;CRM_Entity id='satama'/&gt;&lt;/search&gt;\"/>");
    EXPECT_THAT(result,
                HasSubstr("\">" + image("p1.jpg", "Ferry (1938)") + image("p2.jpg", "Lake (1939)") + "<par><seq>" +
                          image("p1.jpg", "Ferry (1938)") + image("s1.jpg", "Harbour at dawn (1920)") +
                          "</seq><text region=\"ORV_recordName\" dur=\"4\">Harbour</text></par></query>"));
}

TEST_F(SmilNetArchiveTest, ReplaceMediaStandsInAndDefaultRegionIsCopiedIntoEveryImage)
{
    // p1 is found twice (directly and as an image of the record): the
    // replacement stands in at both places.
    std::string result = expand(
        "<query src=\"&lt;search&gt;&lt;Creation&gt;&lt;has_time-span from='1938' to='1939'/&gt;&lt;/Creation&gt;"
        "&lt;CRM_Entity id='satama'/&gt;&lt;/search&gt;\">"
        "<replaceMedia src='p1.jpg' dur='7'><img region='video' src='ferry.mp4' dur='7'/></replaceMedia>"
        "<replaceMedia><img src='kept.jpg'/></replaceMedia>"
        "<defaultRegion><animate attributeName='alpha' from='0' to='1' dur='1'/>"
        "<animate attributeName='rotation' from='0' to='90' dur='2'/></defaultRegion>"
        "<replaceMedia src='s9.jpg'><img src='unused.jpg'/></replaceMedia>"
        "</query>");
    const std::string animations = "<animate attributeName=\"alpha\" from=\"0\" to=\"1\" dur=\"1\" />"
                                   "<animate attributeName=\"rotation\" from=\"0\" to=\"90\" dur=\"2\" />";
    const std::string replacement =
        "<par /><seq src=\"p1.jpg\" dur=\"7\"><img region=\"video\" src=\"ferry.mp4\" dur=\"7\" /></seq>";
    EXPECT_THAT(result,
                HasSubstr("\"><replaceMedia><img src=\"kept.jpg\" /></replaceMedia><defaultRegion>" + animations +
                          "</defaultRegion>" + replacement + image("p2.jpg", "Lake (1939)", "2", "images", animations) +
                          "<par><seq>" + replacement +
                          image("s1.jpg", "Harbour at dawn (1920)", "2", "images", animations) +
                          "</seq><text region=\"ORV_recordName\" dur=\"4\">Harbour</text></par></query>"));
    EXPECT_EQ(result.find("unused.jpg"), std::string::npos);
}

TEST_F(SmilNetArchiveTest, CallBackImageGetsItsNoteInItsPar)
{
    struct Case {
        const char* img;
        std::string par; // the par after getImageMeta
    };
    const Case cases[] = {
        {"<img src='k1.jpg' dur='5.7' callBack='1'/>",
         "<par><img src=\"k1.jpg\" dur=\"5.7\" callBack=\"1\" /><text region=\"ORV_imageNote\" dur=\"5\">Ukko-Koli "
         "(1932)</text></par>"},
        {"<img src='k3.jpg' callBack=''/>",
         "<par><img src=\"k3.jpg\" callBack=\"\" /><text region=\"ORV_imageNote\" dur=\"2\">Postcard ()</text></par>"},
        {"<img src='k2.jpg' dur='x'/>",
         "<par><img src=\"k2.jpg\" dur=\"x\" /><text region=\"ORV_imageNote\" dur=\"2\">Hikers "
         "(1950-luku)</text></par>"},
        {"<img src='k1' dur='3'/>",
         "<par><img src=\"k1\" dur=\"3\" /><text region=\"ORV_imageNote\" dur=\"3\">Ukko-Koli (1932)</text></par>"},
        {"<img src='unknown.jpg' dur='3'/>", "<par><img src=\"unknown.jpg\" dur=\"3\" /></par>"},
    };
    for (const Case& c : cases) {
        TiXmlDocument doc;
        doc.Parse((std::string("<par>") + c.img + "</par>").c_str());
        TiXmlElement* img = doc.RootElement()->FirstChildElement("img");
        CoutCapture capture;
        SmilNet::getImageMeta(img);
        EXPECT_EQ(xml(doc.RootElement()), c.par) << c.img;
    }
}

// File names and record ids are put into the queries as XML text: quotes, "<"
// and "&" in them reach the archive as part of the value.
TEST_F(SmilNetArchiveTest, ValuesInComposedQueriesAreEscaped)
{
    TiXmlDocument doc;
    doc.Parse("<par><img src='it&apos;s &quot;&lt;x&gt;&quot;.jpg' dur='3'/></par>");
    {
        CoutCapture capture;
        SmilNet::getImageMeta(doc.RootElement()->FirstChildElement("img"));
    }
    EXPECT_THAT(xml(doc.RootElement()), HasSubstr("<text region=\"ORV_imageNote\" dur=\"3\">Odd name (1901)</text>"));

    std::string result = expand("<query src=\"&lt;search&gt;&lt;CRM_Entity type='Person'/&gt;&lt;/search&gt;\"/>");
    // (TinyXML writes a value holding a double quote in single quotes.)
    EXPECT_THAT(result,
                HasSubstr("<par><seq><par><img src='it&apos;s &quot;&lt;x&gt;&quot;.jpg' region=\"images\" "
                          "dur=\"2\" /><text region=\"ORV_imageNote\" dur=\"2\">Odd name (1901)</text></par>"
                          "</seq><text region=\"ORV_recordName\" dur=\"2\">Quoted</text></par>"));

    // The composed query itself is well-formed and holds the value unchanged.
    std::string sent;
    SmilNet::setTransport([&](const std::string& q) {
        sent = q;
        return std::string();
    });
    TiXmlDocument img;
    img.Parse("<par><img src=\"a'&quot;&lt;/filename&gt;&amp;.jpg\"/></par>");
    {
        CoutCapture capture;
        SmilNet::getImageMeta(img.RootElement()->FirstChildElement("img"));
    }
    TiXmlDocument query;
    query.Parse(sent.c_str());
    ASSERT_FALSE(query.Error()) << sent;
    TiXmlHandle h(&query);
    const TiXmlElement* filename = h.FirstChild("search")
                                       .FirstChild("Creation")
                                       .FirstChild("has_created")
                                       .FirstChild("Digital_Image")
                                       .FirstChild("is_identified_by")
                                       .FirstChild("filename")
                                       .ToElement();
    ASSERT_TRUE(filename) << sent;
    EXPECT_STREQ(filename->GetText(), "a'\"</filename>&");
}

TEST_F(SmilNetArchiveTest, QueryTextWithAmpersandPlusAndPercentArrivesUnchanged)
{
    const std::string query = "<search><CRM_Entity><is_identified_by><name>Sauna &amp; Sons + 100%</name>"
                              "</is_identified_by></CRM_Entity></search>";
    TiXmlElement q("query");
    q.SetAttribute("src", query);
    std::string result = expand(xml(&q));
    // Found by its exact name; it has no images.
    EXPECT_THAT(result,
                HasSubstr("<par><seq /><text region=\"ORV_recordName\" dur=\"0\">Sauna &amp; Sons + 100%"
                          "</text></par></query>"));
    EXPECT_TRUE(server_->waitForOutput(" 200 1 findings: " + query + "\n", Seconds(5))) << server_->out();

    // On the wire: the form value, percent-encoded.
    ScriptedHttp peer(200, "<results/>");
    useScripted(peer);
    CoutCapture capture;
    SmilNet::makeQuery("a&b+c%d e=<'\">");
    SmilNet::makeQuery("");
    EXPECT_EQ(peer.bodies(), (std::vector<std::string>{"xml=a%26b%2Bc%25d%20e%3D%3C%27%22%3E", "xml="}));
}

// A query far above 8 KB (the player's body is percent-encoded, about three
// times the markup) reaches the server whole and gets its items.
TEST_F(SmilNetArchiveTest, LongQueryGetsItsItems)
{
    std::string query = "<search>";
    for (int k = 0; k < 300; ++k)
        query += "<Creation><has_created><Digital_Image><is_identified_by><filename>k1</filename>"
                 "</is_identified_by></Digital_Image></has_created></Creation>";
    query += "</search>";
    TiXmlElement q("query");
    q.SetAttribute("src", query);
    std::string out;
    std::string result = expand(xml(&q), &out);
    EXPECT_THAT(out, HasSubstr("\nwww ok\n"));
    size_t items = 0;
    for (size_t at = result.find(image("k1.jpg", "Ukko-Koli (1932)")); at != std::string::npos;
         at = result.find(image("k1.jpg", "Ukko-Koli (1932)"), at + 1))
        ++items;
    EXPECT_EQ(items, 300u);
    EXPECT_TRUE(server_->waitForOutput(" 200 300 findings: <search>", Seconds(5))) << server_->out();
}

// Names from the archive are used as file names inside the thumbnails
// directory only: anything that could name another place gives no picture
// and one line.
TEST_F(SmilNetTest, NamesFromAnAnswerAreFileNamesInTheThumbnails)
{
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"koli_1932", true},    {"with blank", true},   {"..hidden", true}, {"x..y", true},
        {"1932:2", true},       {"../outside", false},  {"..", false},      {".", false},
        {"/etc/passwd", false}, {"thumbs/a", false},    {"a\\b", false},    {"http://127.0.0.1:1/drip", false},
        {"file:secret", false}, {"line\nbreak", false},
    };
    for (const Case& c : cases) {
        SmilNet::setTransport([&](const std::string&) {
            TiXmlElement results("results");
            TiXmlElement creation("Creation");
            TiXmlElement created("has_created");
            TiXmlElement image("Digital_Image");
            image.SetAttribute("filename", c.name);
            created.InsertEndChild(image);
            creation.InsertEndChild(created);
            results.InsertEndChild(creation);
            return xml(&results);
        });
        std::string out;
        std::string result = expand("<query src='q'/>", &out);
        if (c.plain) {
            EXPECT_EQ(result, "<query src=\"q\">" + image(c.name + ".jpg", " ()") + "</query>") << c.name;
            EXPECT_EQ(out.find("refused"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(result, "<query src=\"q\"><par /></query>") << c.name;
            std::string shown = c.name;
            std::replace(shown.begin(), shown.end(), '\n', '?');
            EXPECT_EQ(out,
                      "sending query: q\nwww ok\narchive file name refused (not a plain file name in the "
                      "thumbnails directory): " +
                          shown + "\n")
                << c.name;
        }
    }
}

// Records followed and pictures made per query element are capped; a line
// says what was cut.
TEST_F(SmilNetTest, CapsCutLongAnswers)
{
    auto creations = [](int n, const std::string& prefix) {
        std::string s;
        for (int k = 0; k < n; ++k)
            s += "<Creation><has_created><Digital_Image filename='" + prefix + std::to_string(k) +
                "'/></has_created></Creation>";
        return s;
    };
    struct Case {
        const char* name;
        long ArchiveSettings::*cap;
        long value;
        size_t queries, pictures;
        const char* line;
    };
    const Case cases[] = {
        {"records", &ArchiveSettings::maxRecords, 2, 3, 3 + 2 * 4,
         "archive answer cut: only the first 2 records were followed (SMILPLAY_ARCHIVE_MAX_RECORDS)\n"},
        {"pictures", &ArchiveSettings::maxItems, 5, 2, 5,
         "archive answer cut: only the first 5 pictures were made (SMILPLAY_ARCHIVE_MAX_ITEMS)\n"},
        {"within both", &ArchiveSettings::maxItems, 23, 6, 23, nullptr},
    };
    for (const Case& c : cases) {
        // Three pictures and five records of four pictures each.
        size_t queries = 0;
        SmilNet::setTransport([&](const std::string&) {
            if (queries++ == 0)
                return "<results>" + creations(3, "d") + "<P id='1'/><P id='2'/><P id='3'/><P id='4'/><P id='5'/>" +
                    "</results>";
            return "<results>" + creations(4, "r" + std::to_string(queries)) + "</results>";
        });
        changeSettings([&](ArchiveSettings& s) { s.*c.cap = c.value; });
        std::string out;
        std::string result = expand("<query src='q'/>", &out);
        SmilNet::setSettings(ArchiveSettings{});
        EXPECT_EQ(queries, c.queries) << c.name;
        size_t pictures = 0;
        for (size_t at = result.find("<img "); at != std::string::npos; at = result.find("<img ", at + 1))
            ++pictures;
        EXPECT_EQ(pictures, c.pictures) << c.name;
        if (c.line)
            EXPECT_THAT(out, testing::EndsWith(c.line)) << c.name;
        else
            EXPECT_EQ(out.find("cut"), std::string::npos) << c.name;
    }
}

// --- transport ---------------------------------------------------------------

TEST_F(SmilNetTest, EachQueryReplacesTheResultFile)
{
    ScriptedHttp first(200, "<results><Creation/></results>");
    ScriptedHttp second(200, "short");
    writeFile(kResultFile, "old answer, much longer than the next one");
    CoutCapture capture;
    useScripted(first);
    SmilNet::makeQuery("one");
    EXPECT_EQ(readFile(kResultFile), "<results><Creation/></results>");
    useScripted(second);
    SmilNet::makeQuery("two");
    EXPECT_EQ(readFile(kResultFile), "short");
    EXPECT_EQ(capture.text(), "sending query: one\nwww ok\nsending query: two\nwww ok\n");
}

TEST_F(SmilNetTest, ErrorPagesAreStoredAndGiveNoItems)
{
    for (int status : {404, 500}) {
        const std::string page = "<html><body><h1>" + std::to_string(status) + "</h1></body></html>";
        ScriptedHttp peer(status, page);
        useScripted(peer);
        std::string out;
        std::string result = expand("<query src='&lt;search/&gt;'><defaultRegion/></query>", &out);
        EXPECT_EQ(readFile(kResultFile), page);
        EXPECT_EQ(out, "sending query: <search/>\nwww ok\n") << status;
        EXPECT_EQ(result, "<query src=\"&lt;search/&gt;\"><defaultRegion /></query>") << status;
    }
}

TEST_F(SmilNetTest, TransportHookTakesThePlaceOfHttp)
{
    std::vector<std::string> asked;
    SmilNet::setTransport([&](const std::string& q) {
        asked.push_back(q);
        return "<results><Creation start_year='1999'><has_created><Digital_Image filename='t' message='m'/>"
               "</has_created></Creation></results>";
    });
    archiveAt(1); // would fail if HTTP were used
    std::string out;
    std::string result = expand("<query src='q'/>", &out);
    EXPECT_EQ(asked, std::vector<std::string>{"q"});
    EXPECT_EQ(out, "sending query: q\nwww ok\nt.jpg\nDigital_Image\n");
    EXPECT_EQ(result, "<query src=\"q\">" + image("t.jpg", "m (1999)") + "</query>");
    EXPECT_THAT(readFile(kResultFile), StartsWith("<results><Creation start_year='1999'>"));
}

// --- failed transfers end the process ----------------------------------------

TEST_F(SmilNetTest, UnreachableServerEndsWithStatus255)
{
    writeFile(kResultFile, "previous");
    const int port = sharedWithChild("SMIL_TEST_PORT", freeTcpPort()); // nothing listens there
    ChildResult r = failedQueryInChild(port, "<search/>");
    ASSERT_EQ(r.status, std::optional<int>(255)) << r.out;
    EXPECT_THAT(r.out, StartsWith("sending query: <search/>\nError: [7] - "));
    EXPECT_THAT(r.out, HasSubstr("127.0.0.1 port " + std::to_string(port)));
    EXPECT_NE(r.out.back(), '\n'); // no line end after the description
    EXPECT_EQ(readFile(kResultFile), "previous");
}

TEST_F(SmilNetTest, SilentServerHitsTheTimeOut)
{
    ScriptedHttp silent(200, "", true);
    ChildResult r = failedQueryInChild(silent.port(), "<search/>",
                                       [] { changeSettings([](ArchiveSettings& s) { s.transferTimeout = 1; }); });
    ASSERT_EQ(r.status, std::optional<int>(255)) << r.out;
    EXPECT_THAT(r.out, StartsWith("sending query: <search/>\nError: [28] - "));
    EXPECT_THAT(r.out, HasSubstr("timed out"));
    EXPECT_LT(r.seconds, 10.0);
}

// An answer above the size limit is a failed transfer, whether the server
// announced its length or not.
TEST_F(SmilNetTest, OversizedAnswerEndsWithStatus255)
{
    struct Case {
        const char* name;
        double limitMb; // 0: the default of 16 MB
        size_t bytes;
        bool withLength;
        const char* limitText;
    };
    const Case cases[] = {
        {"20 MB with its length", 0, 20u << 20, true, "16"},
        {"2 MB without a length", 1, 2u << 20, false, "1"},
        {"just above the limit", 0.5, (1u << 19) + 1, true, "0.5"},
    };
    for (int k = 0; k < static_cast<int>(std::size(cases)); ++k) {
        // The child runs the case its parent is at.
        if (sharedWithChild("SMIL_TEST_CASE", k) != k)
            continue;
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        writeFile(kResultFile, "previous");
        ScriptedHttp big(200, std::string(c.bytes, 'x'), false, c.withLength);
        ChildResult r = failedQueryInChild(
            big.port(), "<search/>",
            [&] {
                if (c.limitMb > 0)
                    changeSettings([&](ArchiveSettings& s) { s.maxAnswerMb = c.limitMb; });
            },
            Seconds(60));
        ASSERT_EQ(r.status, std::optional<int>(255)) << r.out;
        EXPECT_EQ(r.out,
                  std::string("sending query: <search/>\nError: [63] - Maximum file size exceeded: the answer "
                              "is larger than ") +
                      c.limitText + " MB (SMILPLAY_ARCHIVE_MAX_ANSWER_MB)")
            << c.name;
        EXPECT_EQ(readFile(kResultFile), "previous") << c.name;
    }

    // An answer of exactly the limit is taken.
    ScriptedHttp fits(200, std::string(1u << 19, 'x'), false, false);
    useScripted(fits);
    changeSettings([](ArchiveSettings& s) { s.maxAnswerMb = 0.5; });
    CoutCapture capture;
    SmilNet::makeQuery("<search/>");
    EXPECT_EQ(readFile(kResultFile).size(), 1u << 19);
}

// With the answer cache every good answer is kept, and stands in when a later
// transfer of the same query fails.
TEST_F(SmilNetTest, CacheStandsInForAFailedTransfer)
{
    const std::string cache = dir_.path() + "/cache"; // made by the player
    changeSettings([&](ArchiveSettings& s) { s.cacheDirectory = cache; });
    auto cacheFiles = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cache))
            names.push_back(e.path().filename().string());
        return names;
    };
    const std::string answer = "<results><Creation><has_created><Digital_Image filename='k'/></has_created>"
                               "</Creation></results>";
    // The answers are kept per archive address: every peer below takes the
    // same port.
    int port = 0;
    {
        ScriptedHttp good(200, answer);
        port = good.port();
        useScripted(good);
        CoutCapture capture;
        SmilNet::makeQuery("q");
        EXPECT_EQ(capture.text(), "sending query: q\nwww ok\n");
    }
    ASSERT_EQ(cacheFiles().size(), 1u);
    EXPECT_THAT(cacheFiles()[0], testing::MatchesRegex("[0-9a-f]{16}\\.answer"));
    {
        // An error page is stored as the answer, as always, but not kept.
        ScriptedHttp error(503, "busy", false, true, port);
        ASSERT_EQ(error.port(), port);
        CoutCapture capture;
        SmilNet::makeQuery("q");
        EXPECT_EQ(readFile(kResultFile), "busy");
    }

    struct Outage {
        const char* name;
        std::function<void()> fail; // makes the next transfer fail
        const char* error;
    };
    std::unique_ptr<ScriptedHttp> peer;
    const Outage outages[] = {
        {"no server", [] {}, "Error: [7] - "},
        {"answer too large",
         [&] {
             peer = std::make_unique<ScriptedHttp>(200, std::string(2u << 20, 'x'), false, true, port);
             changeSettings([](ArchiveSettings& s) { s.maxAnswerMb = 1; });
         },
         "Error: [63] - "},
    };
    for (const Outage& o : outages) {
        o.fail();
        CoutCapture capture;
        SmilNet::makeQuery("q");
        const std::string out = capture.text();
        EXPECT_THAT(out, StartsWith(std::string("sending query: q\n") + o.error)) << o.name;
        EXPECT_THAT(out,
                    testing::ContainsRegex("\nusing the archive's answer of [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                           "[0-9]{2}:[0-9]{2}:[0-9]{2} from the cache\n$"))
            << o.name << out;
        EXPECT_EQ(readFile(kResultFile), answer) << o.name;
    }
    // Written through a temporary file that is renamed: nothing else is left.
    EXPECT_EQ(cacheFiles().size(), 1u);
}

// A query that was never answered has nothing to stand in for it: with a
// cache it gives no items, and the player plays on through the outage.
TEST_F(SmilNetTest, CacheWithoutTheQueryGivesNoItemsAndPlaysOn)
{
    const int port = sharedWithChild("SMIL_TEST_PORT", freeTcpPort());
    fs::create_directory("cache");
    ChildResult r = failedQueryInChild(port, "never answered", [] {
        // Relative to the working directory, which the child shares.
        changeSettings([](ArchiveSettings& s) { s.cacheDirectory = "cache"; });
        writeFile("cache/.0000000000000000.answer.tmp1", "half an answer");
    });
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.out;
    EXPECT_THAT(r.out, StartsWith("sending query: never answered\nError: [7] - "));
    EXPECT_THAT(r.out, HasSubstr("\nno answer of the archive in the cache: the query gives no items\n"));
    EXPECT_EQ(r.out.find("using"), std::string::npos);
    EXPECT_EQ(readFile(kResultFile), "<results/>");
}

// The file in which the cache keeps the answer of `query` to the archive at
// `address`: its key's 64-bit FNV-1a hash.
std::string keptAnswerPath(const std::string& dir, const std::string& address, const std::string& query)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : address + "\n" + query) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
    return dir + "/" + name + ".answer";
}

// Whatever stands in the cache's place of an answer is read with the same
// guards as every file: a huge stored length, a device, a FIFO, an answer
// above the answer limit are refused with a line (the query then gives no
// items) instead of aborting, eating memory or hanging the load.
TEST_F(SmilNetTest, CacheFilesThatAreNotSafeAnswersAreRefused)
{
    const int port = sharedWithChild("SMIL_TEST_PORT", freeTcpPort()); // nothing listens there
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string head = std::string("smilplay archive answer\n");
    const std::string key = address + "\nq";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* line; // in the refusal
    };
    const Case cases[] = {
        {"huge key length", [&](const std::string& p) { writeFile(p, head + "999999999999\n" + key + "\n<r/>"); },
         "its key length 999999999999 is longer than the file"},
        {"key length of 5 GB", [&](const std::string& p) { writeFile(p, head + "5000000000\n" + key + "\n<r/>"); },
         "its key length 5000000000 is longer than the file"},
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"answer above the limit",
         [&](const std::string& p) {
             writeFile(p, head + std::to_string(key.size()) + "\n" + key + "\n" + std::string(2u << 20, 'x'));
         },
         "larger than the limit"},
    };
    for (int k = 0; k < static_cast<int>(std::size(cases)); ++k) {
        if (sharedWithChild("SMIL_TEST_CASE", k) != k)
            continue;
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        // Relative to the working directory, which the child shares.
        const std::string dir = "cache" + std::to_string(k);
        fs::create_directories(dir);
        const std::string path = keptAnswerPath(dir, address, "q");
        fs::remove(path);
        c.make(path);
        ChildResult r = failedQueryInChild(port, "q", [&] {
            changeSettings([&](ArchiveSettings& s) {
                s.cacheDirectory = dir;
                s.maxAnswerMb = 1;
            });
        });
        ASSERT_EQ(r.status, std::optional<int>(0)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("cannot use the archive's answer in the cache " + path + ": " + c.line)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("no answer of the archive in the cache: the query gives no items"));
        EXPECT_EQ(r.out.find("using"), std::string::npos) << r.out;
    }
}

// The cache directory is made with its parents; one that cannot be written
// is reported once, not at every query.
TEST_F(SmilNetTest, CacheDirectoryIsMadeAndItsFailureReportedOnce)
{
    ScriptedHttp good(200, "<results/>");
    useScripted(good);
    const std::string deep = dir_.path() + "/not/yet/there";
    changeSettings([&](ArchiveSettings& s) { s.cacheDirectory = deep; });
    {
        CoutCapture capture;
        SmilNet::makeQuery("q");
        EXPECT_EQ(capture.text(), "sending query: q\nwww ok\n");
    }
    EXPECT_TRUE(fs::exists(keptAnswerPath(deep, "127.0.0.1:" + std::to_string(good.port()), "q")));

    // A file where the directory should be: no directory can be made.
    const std::string blocked = dir_.write("blocked", "a file") + "/cache";
    changeSettings([&](ArchiveSettings& s) { s.cacheDirectory = blocked; });
    CoutCapture capture;
    for (int k = 0; k < 3; ++k)
        SmilNet::makeQuery("q");
    const std::string out = capture.text();
    const std::string line = "cannot keep the archive's answer in " + blocked + ": Not a directory\n";
    ASSERT_THAT(out, HasSubstr(line));
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

// --- reading answers from the result file -------------------------------------

TEST_F(SmilNetTest, AnswersAreReadAsTheirShapeSays)
{
    struct Case {
        const char* name;
        const char* answer; // content of the result file; nullptr: no file
        std::string expanded; // children added to <query/>
    };
    const Case cases[] = {
        {"no result file", nullptr, ""},
        {"empty", "", ""},
        {"not XML", "<html><body>oops", ""},
        {"truncated answer", "<results><Creation start_year='1'><has_created><Digital_Image filename='x'/>", ""},
        {"no results element", "<answer><Creation/></answer>", ""},
        {"declaration and comment first",
         "<?xml version='1.0'?><!-- archive --><results><Creation start_year='1932'><has_created>"
         "<Digital_Image filename='h' message='Harbour'/></has_created></Creation></results>",
         image("h.jpg", "Harbour (1932)")},
        {"comment inside results",
         "<results><!-- first --><Creation start_year='1932'><has_created><Digital_Image filename='h' "
         "message='Harbour'/></has_created></Creation><!-- second --></results>",
         image("h.jpg", "Harbour (1932)")},
        {"decade",
         "<results><Creation start_year='1930' start_extension='x'><has_created><Digital_Image "
         "filename='h' message='Harbour'/></has_created></Creation></results>",
         image("h.jpg", "Harbour (1930-luku)")},
        {"empty extension is no extension",
         "<results><Creation start_year='1930' start_extension=''><has_created><Digital_Image "
         "filename='h' message='Harbour'/></has_created></Creation></results>",
         image("h.jpg", "Harbour (1930)")},
        {"neither message nor year",
         "<results><Creation><has_created><Digital_Image filename='h'/></has_created></Creation></results>",
         image("h.jpg", " ()")},
        {"findings without image",
         "<results><Creation/><Creation><has_created/></Creation><Creation><Digital_Image filename='x'/></Creation>"
         "<Digital_Image filename='top'/>text</results>",
         ""},
        {"empty file name leaves an empty par",
         "<results><Creation><has_created><Digital_Image filename='' message='m'/></has_created></Creation></results>",
         "<par />"},
        {"first has_created and first Digital_Image only",
         "<results><Creation start_year='2'><has_created><Digital_Image filename='a'/><Digital_Image filename='b'/>"
         "</has_created><has_created><Digital_Image filename='c'/></has_created></Creation></results>",
         image("a.jpg", " (2)")},
        {"first results element only",
         "<results><Creation><has_created><Digital_Image filename='a'/></has_created></Creation></results>"
         "<results><Creation><has_created><Digital_Image filename='b'/></has_created></Creation></results>",
         image("a.jpg", " ()")},
    };
    for (const Case& c : cases) {
        unlink(kResultFile);
        if (c.answer)
            writeFile(kResultFile, c.answer);
        TiXmlElement q("query");
        CoutCapture capture;
        SmilNet::readTmp(&q);
        EXPECT_EQ(xml(&q), c.expanded.empty() ? "<query />" : "<query>" + c.expanded + "</query>") << c.name;
    }
}

// An answer nested too deep for the reader's stack counts as one without
// findings, for query elements and call-back images alike.
TEST_F(SmilNetTest, AbsurdlyDeepAnswersGiveNoItems)
{
    std::string deep = "<results><Creation start_year='1'><has_created><Digital_Image filename='h'/>"
                       "</has_created></Creation>";
    for (int i = 0; i < 100000; ++i)
        deep += "<Creation>";
    writeFile(kResultFile, deep);
    TiXmlElement q("query");
    CoutCapture capture;
    SmilNet::readTmp(&q);
    EXPECT_EQ(xml(&q), "<query />");
    EXPECT_EQ(capture.text(), "Archive answer nested too deeply (more than 1000 levels), ignored\n");

    SmilNet::setTransport([&](const std::string&) { return deep; });
    TiXmlElement par("par");
    TiXmlNode* img = par.LinkEndChild(new TiXmlElement("img"));
    img->ToElement()->SetAttribute("src", "h.jpg");
    SmilNet::getImageMeta(img);
    EXPECT_EQ(xml(&par), "<par><img src=\"h.jpg\" /></par>");
}

TEST_F(SmilNetTest, RecordsAskForTheirImagesOneByOne)
{
    // The author's answer: two records, one without id and name, and an image
    // between them; each record's follow-up answer comes from the hook.
    std::vector<std::string> asked;
    SmilNet::setTransport([&](const std::string& q) -> std::string {
        asked.push_back(q);
        if (asked.size() == 1)
            return "<results><Person id='r1' name='First'/><Creation><has_created><Digital_Image filename='d'/>"
                   "</has_created></Creation><Place/></results>";
        if (asked.size() == 2)
            return "<results><Creation start_year='1'><has_created><Digital_Image filename='a' message='A'/>"
                   "</has_created></Creation><Person id='ignored'/><Creation><has_created>"
                   "<Digital_Image filename=''/></has_created></Creation><Creation><has_created>"
                   "<Digital_Image filename='b' message='B'/></has_created></Creation></results>";
        return "not an answer";
    });
    std::string result = expand("<query src='q' imageDur='-1.5'/>");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_THAT(asked[1], HasSubstr("<CRM_Entity id='r1' />"));
    EXPECT_THAT(asked[2], HasSubstr("<CRM_Entity id='' />"));
    EXPECT_EQ(result,
              "<query src=\"q\" imageDur=\"-1.5\">"
              "<par><seq>" +
                  image("a.jpg", "A (1)", "-1") + "<par />" + image("b.jpg", "B ()", "-1") +
                  "</seq><text region=\"ORV_recordName\" dur=\"-3\">First</text></par>" + image("d.jpg", " ()", "-1") +
                  "<par><seq /><text region=\"ORV_recordName\" dur=\"0\" /></par></query>");
}

TEST_F(SmilNetTest, BuildersReturnTheDurationTheyCountFor)
{
    writeFile(kResultFile,
              "<results><Creation><has_created><Digital_Image filename='a'/></has_created></Creation>"
              "<Creation><has_created><Digital_Image filename=''/></has_created></Creation>"
              "<Creation><has_created><Digital_Image filename='r'/></has_created></Creation>"
              "<Creation/></results>");
    TiXmlElement query("query");
    query.SetAttribute("imageDur", "2.5");
    TiXmlElement seq("seq");
    SmilNet::rList replacements;
    TiXmlElement replacement("seq");
    replacement.SetAttribute("src", "r.jpg");
    replacements["r.jpg"] = &replacement;
    CoutCapture capture;
    EXPECT_FLOAT_EQ(SmilNet::createImageNodes(&query, replacements, &seq), 5.0f);
    EXPECT_EQ(xml(&seq), "<seq>" + image("a.jpg", " ()") + "<par /><par /><seq src=\"r.jpg\" /></seq>");
    EXPECT_EQ(capture.text(), "a.jpg\nDigital_Image\nr.jpg\n");
    // The list keeps its element: the builder inserted a copy.
    EXPECT_EQ(replacement.Parent(), nullptr);
}

} // namespace
