// Page control without a window: the page command parser, the debouncer, the
// listen setting, and the page handler driving a real engine with events made
// by hand.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <osg/Group>
#include <osgGA/GUIActionAdapter>
#include <osgGA/GUIEventAdapter>

#include "base/installPaths.h"
#include "control/pageControl.h"
#include "engine/smilParser.h"
#include "harness.h"
#include "kioskDir.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// ---------------------------------------------------------------------------
// netCommandParser

struct CommandCase {
    const char* name;
    std::string text;
    // The start value of 5 appears in no case's text, so a result of 5 shows that the parser
    // stored nothing.
    int expectedPage; // gPage starts at 5 for every case
    // Exact standard output: the text without its surrounding white space, echoed on a line of its
    // own, then an error line if the number was refused.
    std::string expectedOut;
};

// Runs each text through the parser and checks both effects, the printed lines and gPage. The
// first field must be exactly "page". The second is read as an int that may have blanks before it
// and letters after it, so "page:3abc" gives 3. An empty second field and an unreadable one get
// different messages: "page:   :" has three blanks in that field, so it counts as invalid, not
// empty.
TEST(NetCommandParser, Table)
{
    const CommandCase cases[] = {
        {"line end", "page:2\n", 2, "page:2\n"},
        {"blank before number", "page: 3", 3, "page: 3\n"},
        {"letters after number", "page:3abc", 3, "page:3abc\n"},
        {"white space around", " \t\r\n\v\fpage:4 \r\n", 4, "page:4\n"},
        {"extra field ignored", "page:1:9", 1, "page:1:9\n"},
        {"zero", "page:0", 0, "page:0\n"},
        {"negative stored as read", "page:-1", -1, "page:-1\n"},
        {"largest int", "page:2147483647", INT_MAX, "page:2147483647\n"},
        {"smallest int", "page:-2147483648", INT_MIN, "page:-2147483648\n"},
        {"upper case command", "Page:3", 5, "Page:3\n"},
        {"other command", "pages:3", 5, "pages:3\n"},
        {"blank inside command word", "page :3", 5, "page :3\n"},
        {"not a number", "page:x", 5, "page:x\ninvalid page: x\n"},
        {"blanks only", "page:   :", 5, "page:   :\ninvalid page:    \n"},
        {"too large", "page:99999999999", 5, "page:99999999999\ninvalid page: 99999999999\n"},
        {"empty field", "page::4", 5, "page::4\nempty page number: \n"},
        {"no second field", "page", 5, "page\nempty page number: \n"},
        {"trailing colon", "page:", 5, "page:\nempty page number: \n"},
        {"empty", "", 5, "\n"},
        {"white space only", " \n", 5, "\n"},
        {"non-text bytes", "\xff\xfe\x01page:1", 5, "\xff\xfe\x01page:1\n"},
    };
    for (const CommandCase& c : cases) {
        gPage = 5;
        // The parser takes a char pointer to zero-terminated text, and c.text is const here, so
        // each case gets a writable copy with its own end byte.
        std::vector<char> buffer(c.text.begin(), c.text.end());
        buffer.push_back('\0');
        CaptureStdout();
        netCommandParser(buffer.data());
        // Reading the text also ends the capture, so it must happen on every pass: gtest allows
        // only one capture of standard output at a time.
        EXPECT_EQ(GetCapturedStdout(), c.expectedOut) << c.name;
        EXPECT_EQ(gPage.load(), c.expectedPage) << c.name;
    }
    // gPage is global to the program, so it is put back for the tests that follow.
    gPage = 0;
}

// ---------------------------------------------------------------------------
// setPage

struct DebounceCase {
    const char* name;
    int startPage;
    // Fed to setPage() one at a time; pages needs one entry for each of them.
    std::vector<int> readings;
    // gPage after each reading
    std::vector<int> pages;
    std::string expectedOut;
};

// The page changes once five readings are held and none equals the current page; the new page is
// the oldest of the five. With 2, 3, 3, 3, 3 from page 0 the fifth reading completes the set and
// the page becomes 2, though 3 is more frequent. With 1, 1, 0, 1, 1, 1, 1, 1 the 0 is still the
// oldest of the last five after seven readings, so only the eighth switches.
TEST(SetPage, SwitchesAfterFiveDifferingReadingsToTheOldest)
{
    const DebounceCase cases[] = {
        {"five equal readings",
         0,
         {1, 1, 1, 1, 1, 1, 1},
         {0, 0, 0, 0, 1, 1, 1},
         "*************0 CHANGING PAGE!************** 1\n"},
        {"readings need not agree",
         0,
         {2, 3, 3, 3, 3},
         {0, 0, 0, 0, 2},
         "*************0 CHANGING PAGE!************** 2\n"},
        // A reading of the current page holds the switch off until it has
        // slid out of the last five.
        {"current page in between",
         0,
         {1, 1, 0, 1, 1, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0, 1},
         "*************0 CHANGING PAGE!************** 1\n"},
        {"same as current", 3, {3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3}, ""},
        {"negative readings",
         2,
         {-1, -1, -1, -1, -1},
         {2, 2, 2, 2, -1},
         "*************2 CHANGING PAGE!************** -1\n"},
    };
    for (const DebounceCase& c : cases) {
        // The readings outlive a case; any left over would count towards the next case's five and
        // switch it too early.
        clearPageReadings();
        gPage = c.startPage;
        std::vector<int> pages;
        CaptureStdout();
        for (int r : c.readings) {
            setPage(r);
            pages.push_back(gPage.load());
            EXPECT_LE(pageReadings().size(), 5u) << c.name;
        }
        EXPECT_EQ(GetCapturedStdout(), c.expectedOut) << c.name;
        EXPECT_EQ(pages, c.pages) << c.name;
    }
    clearPageReadings();
    gPage = 0;
}

// The page stays 0 throughout, because each run of five in this input contains a 0: first 0, 0, 4,
// 5, 6, then 0, 4, 5, 6, 0, then 4, 5, 6, 0, 7. No switch therefore disturbs the order being
// checked.
TEST(SetPage, QueueKeepsTheLastFiveOldestFirst)
{
    clearPageReadings();
    gPage = 0;
    CaptureStdout();
    for (int r : {0, 0, 4, 5, 6, 0, 7})
        setPage(r);
    GetCapturedStdout();
    EXPECT_EQ(pageReadings(), (std::vector<int>{4, 5, 6, 0, 7}));
    clearPageReadings();
}

// Two sources feeding the debouncer at once: every switch must read and write
// gPage in one step, so the printed switches form one chain (each starts from
// the page the one before ended on), and the readings never exceed five.
TEST(SetPage, IsSafeFromSeveralThreads)
{
    clearPageReadings();
    gPage = 0;
    constexpr int kReadings = 20000;
    std::atomic<bool> tooMany{false};
    CaptureStdout();
    // Each thread makes its own repeatable sequence from its seed. The unsigned multiplication
    // wraps at 32 bits by definition, and the top two bits are used because the low bits of such a
    // generator repeat after a short cycle.
    auto source = [&](int seed) {
        uint32_t x = uint32_t(seed);
        for (int i = 0; i < kReadings; ++i) {
            x = x * 1664525u + 1013904223u;
            setPage(int(x >> 30)); // 0..3
            if (pageReadings().size() > 5)
                tooMany = true;
        }
    };
    std::thread a(source, 1), b(source, 2);
    // Both threads must have ended before the capture is read, or the last switches would be
    // missing from the text and gPage could still move.
    a.join();
    b.join();
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(tooMany);

    std::istringstream lines(out);
    std::string line;
    // page follows the chain from the start value 0: after a line "0 ... 3" the next line must
    // begin with 3.
    int switches = 0, page = 0;
    while (std::getline(lines, line)) {
        int from = -1, to = -1;
        // Both numbers must be found in each line, so output of two threads mixed within a line
        // fails here.
        ASSERT_EQ(std::sscanf(line.c_str(), "*************%d CHANGING PAGE!************** %d", &from, &to), 2) << line;
        EXPECT_EQ(from, page) << "switch " << switches << " did not start where the last one ended";
        EXPECT_NE(from, to);
        page = to;
        ++switches;
    }
    // Without any switch the chain check above would pass with nothing tested. If readings were
    // evenly spread, five in a row would miss the current page about 24 times in 100 (0.75 to the
    // fifth power), so 40,000 readings leave a wide margin over 100.
    EXPECT_GT(switches, 100);
    EXPECT_EQ(gPage.load(), page);
    clearPageReadings();
    gPage = 0;
}

// ---------------------------------------------------------------------------
// The server loop on a loopback socket of its own, with short limits

const std::string kReply = "I got your message";

// Runs servePageCommands() in a thread on a real socket. A test calls start() first, then talks to
// port_ as a client; TearDown() stops the thread. The server and the test share gPage and stop_,
// and the tests look at gPage only after a reply, when the command has been carried out.
class ServerTest : public ::testing::Test {
protected:
    // The limits are, in order, how long a connection may stay silent and how many connections are
    // held at once.
    void start(PageServerLimits limits)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        // The port is left at zero, so the system picks a free one; getsockname() below finds out
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // Listening starts before the thread does, so a client may connect as soon as start()
        // returns: the system queues the connection until the server accepts it.
        ASSERT_EQ(listen(listener_, SOMAXCONN), 0);
        socklen_t len = sizeof(a);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        gPage = 0;
        // limits is captured by value because the thread outlives this call. The thread also uses
        // listener_ and stop_ through this, so it must be joined before the fixture goes away.
        thread_ = std::thread([this, limits] { servePageCommands(listener_, limits, &stop_); });
    }
    void TearDown() override
    {
        // The order matters: set the flag, wait for the thread, and only then close the socket it
        // is using and reset the page it may write. The checks on thread_ and listener_ cover a
        // start() that gave up halfway.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        gPage = 0;
    }
    // Leaves standard output alone, unlike command(), so tests that already have a capture running
    // use this one.
    std::optional<std::string> exchange(const std::string& request)
    {
        return harness::tcpExchange(port_, request, harness::Seconds(5));
    }
    // Sends `request` as a client and checks the server's reply; returns what
    // the server wrote meanwhile.
    std::string command(const std::string& request)
    {
        testing::internal::CaptureStdout();
        std::optional<std::string> reply = exchange(request);
        // Taken as soon as the reply is in, which relies on the server writing its lines before it
        // answers.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply, std::optional<std::string>(kReply));
        return out;
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ServerTest, EveryRequestGetsTheReplyAndOnlyPageCommandsActOnThePage)
{
    start({std::chrono::milliseconds(300), 256});
    // In the zero byte case the literal is split because \0 directly followed by 3 would be read
    // as the single octal escape \03. The length 7 counts "page:", the zero byte and the 3;
    // without it the string would end at the zero byte.
    const struct {
        const char* name;
        std::string request;
        int page; // gPage afterwards (set to 9 before each)
        // The request appears twice, first as received and then as the parser's trimmed echo. For
        // "page:2\n" the received line end plus the server's own gives the blank line between
        // them.
        std::string out;
    } cases[] = {
        {"page command", "page:2\n", 2, "Here is the message: page:2\n\npage:2\n"},
        {"unknown command", "hello", 9, "Here is the message: hello\nhello\n"},
        {"bad number", "page:x", 9, "Here is the message: page:x\npage:x\ninvalid page: x\n"},
        {"too large", "page:99999999999", 9,
         "Here is the message: page:99999999999\npage:99999999999\ninvalid page: 99999999999\n"},
        {"negative", "page:-1", -1, "Here is the message: page:-1\npage:-1\n"},
        // The text ends at the first zero byte.
        {"zero byte",
         std::string("page:\0"
                     "3",
                     7),
         9, "Here is the message: page:\npage:\nempty page number: \n"},
        {"non-text bytes", "\x80\xff\x1b[2J", 9, "Here is the message: \x80\xff\x1b[2J\n\x80\xff\x1b[2J\n"},
        // Only the first 255 bytes are read; the rest is dropped unread.
        {"255 bytes", "page:1" + std::string(249, ' '), 1,
         "Here is the message: page:1" + std::string(249, ' ') + "\npage:1\n"},
        {"longer request", "page:3" + std::string(5000, 'x'), 3,
         "Here is the message: page:3" + std::string(249, 'x') + "\npage:3" + std::string(249, 'x') + "\n"},
        // Nothing sent: answered as a failed read after the read time-out.
        {"silent", "", 9, "ERROR reading from socket\nHere is the message: \n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No request in the table asks for page 9, so a 9 afterwards means the page was not
        // touched.
        gPage = 9;
        EXPECT_EQ(command(c.request), c.out);
        EXPECT_EQ(gPage.load(), c.page);
    }
}

// A closed connection is an end of input, not a failed read: the output starts with the empty
// message and has no "ERROR reading from socket" line, unlike the silent case in the table.
TEST_F(ServerTest, ClientThatClosesAtOnceIsAnsweredWithTheEmptyText)
{
    start({std::chrono::milliseconds(5000), 256});
    testing::internal::CaptureStdout();
    {
        harness::TcpConnection gone(port_);
        ASSERT_TRUE(gone.connected());
    }
    // The server goes on: the next command still works.
    std::optional<std::string> reply = exchange("page:4");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, kReply);
    EXPECT_EQ(gPage.load(), 4);
    EXPECT_THAT(out, testing::StartsWith("Here is the message: \n\n"));
    EXPECT_THAT(out, testing::EndsWith("Here is the message: page:4\npage:4\n"));
}

TEST_F(ServerTest, SilentConnectionsDoNotHoldOtherClients)
{
    // With a read limit of 60 seconds none of the silent connections can expire during the test,
    // and 256 leaves room for all 50 plus the command. The command's answer within 5 seconds thus
    // cannot come from the others being dropped.
    start({std::chrono::milliseconds(60000), 256});
    std::vector<std::unique_ptr<harness::TcpConnection>> silent;
    for (int i = 0; i < 50; ++i) {
        silent.push_back(std::make_unique<harness::TcpConnection>(port_));
        ASSERT_TRUE(silent.back()->connected());
    }
    command("page:6");
    EXPECT_EQ(gPage.load(), 6);
    // They are still held: the answer did not wait for them.
    for (auto& c : silent)
        EXPECT_FALSE(c->closedByPeer(harness::Seconds(0.01)));

    // Silent clients that speak later are served too.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(silent[10]->send("page:1"));
    EXPECT_EQ(silent[10]->readAll(harness::Seconds(5)), kReply);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gPage.load(), 1);
}

TEST_F(ServerTest, SilentConnectionIsClosedAfterTheReadTimeout)
{
    start({std::chrono::milliseconds(300), 256});
    testing::internal::CaptureStdout();
    harness::TcpConnection silent(port_);
    ASSERT_TRUE(silent.connected());
    const auto t0 = std::chrono::steady_clock::now();
    std::string reply = silent.readAll(harness::Seconds(5));
    const double waited = harness::Seconds(std::chrono::steady_clock::now() - t0).count();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, kReply);
    // The lower bound is under the 300 ms limit because the server may start counting before t0 is
    // taken. The upper bound is under the 5 seconds readAll() is given, so a client that merely
    // gave up waiting would fail.
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(waited, 4.0);
    EXPECT_EQ(out, "ERROR reading from socket\nHere is the message: \n\n");
}

// With room for four, connection 4 pushes out 0 and connection 5 pushes out 1, leaving 2 to 5. The
// command is one more and pushes out 2. A connection that is pushed out still gets the reply
// before it is closed.
TEST_F(ServerTest, BeyondTheLimitTheOldestConnectionIsClosed)
{
    start({std::chrono::milliseconds(60000), 4});
    testing::internal::CaptureStdout();
    std::vector<std::unique_ptr<harness::TcpConnection>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<harness::TcpConnection>(port_));
        ASSERT_TRUE(held.back()->connected());
    }
    // Connections are accepted in the order they were made: 0 and 1 make
    // room for 4 and 5.
    EXPECT_EQ(held[0]->readAll(harness::Seconds(5)), kReply);
    EXPECT_EQ(held[1]->readAll(harness::Seconds(5)), kReply);
    for (int i = 2; i < 6; ++i)
        EXPECT_FALSE(held[i]->closedByPeer(harness::Seconds(0.2))) << i;
    // A command still gets through (and pushes out connection 2).
    std::optional<std::string> reply = exchange("page:3");
    EXPECT_EQ(held[2]->readAll(harness::Seconds(5)), kReply);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, kReply);
    EXPECT_EQ(gPage.load(), 3);
}

// The thread function as the player runs it: bound to the address it is
// given, and with a stop flag it ends, closing its port, when the flag is set.
TEST(PageServerThread, ServesItsAddressUntilStopped)
{
    const int port = harness::freeTcpPort();
    gPage = 0;
    // Static: a server that does not stop is left behind, not joined forever.
    static std::atomic<bool> stop, ended;
    // Static variables keep their values when the test is repeated in one process, so both are set
    // again here.
    stop = false;
    ended = false;
    testing::internal::CaptureStdout();
    std::thread server([port] {
        server_tcp(ListenAddress{"127.0.0.1", port}, &stop);
        ended = true;
    });
    // The thread opens the port itself, so the client has to wait until it answers.
    ASSERT_TRUE(harness::waitForTcpPort(port, harness::Seconds(10)));
    const std::optional<std::string> reply = harness::tcpExchange(port, "page:3", harness::Seconds(5));
    // A client that is connected but has said nothing when the player ends.
    harness::TcpConnection idle(port);
    ASSERT_TRUE(idle.connected());
    // Shows that the server was still holding this connection before the stop, so that its closing
    // further down is due to the stop.
    ASSERT_FALSE(idle.closedByPeer(harness::Seconds(0.3)));
    stop = true;
    const bool endedInTime = harness::eventually([] { return ended.load(); }, harness::Seconds(5));
    if (endedInTime)
        server.join();
    else
        server.detach();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(reply, kReply);
    EXPECT_EQ(gPage.load(), 3);
    EXPECT_TRUE(endedInTime);
    EXPECT_TRUE(idle.closedByPeer(harness::Seconds(5))) << "the idle connection stays open";
    // The stop must not handle the idle connection as a read that timed out.
    EXPECT_EQ(out.find("ERROR reading from socket"), std::string::npos) << out;
    EXPECT_FALSE(harness::TcpConnection(port).connected()) << "the port is still open";
    gPage = 0;
}

// ---------------------------------------------------------------------------
// PageHandler with a real engine

class NoActions : public osgGA::GUIActionAdapter {
public:
    // handle() needs an adapter to call; with no window there is nothing to redraw or warp, so the
    // requests do nothing.
    void requestRedraw() override {}
    void requestContinuousUpdate(bool) override {}
    void requestWarpPointer(float, float) override {}
};

// Each test sets gPage or sends a key, passes an event to the handler through deliver(), and
// compares the text written and the engine's current presentation. makeList() must come first, as
// it fills the list and starts presentation 0.
class PageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setupResourcePaths();
        workDir_.emplace();
        dir_ = workDir_->path();
        gPage = 0;
        root_ = new osg::Group;
        pp_ = new PresentationParser(root_.get(), 800, 600);
        handler_ = new PageHandler(pp_.get());
    }
    void TearDown() override
    {
        // Released in the reverse order of creation: the handler was given the parser and the
        // parser was given the root. The directory goes last, since the presentations come from
        // it.
        handler_ = nullptr;
        pp_ = nullptr;
        root_ = nullptr;
        gPage = 0;
        workDir_.reset();
    }
    // A list of `count` presentations named a.smil, b.smil, ..., each with a
    // text region showing its own name; presentation 0 is loaded.
    void makeList(int count)
    {
        for (int i = 0; i < count; ++i) {
            std::string name(1, static_cast<char>('a' + i));
            // The stream is a temporary, so the file is written out and closed at the end of this
            // statement, before load() can read it. The 60 second duration keeps the show from
            // ending during a test.
            std::ofstream(dir_ / (name + ".smil")) << "<smil><head><layout><root-layout>"
                                                      "<regionText id='label' left='0' top='0' width='50' height='50'/>"
                                                      "</root-layout></layout></head><body>"
                                                      "<text region='label' dur='60'>"
                                                   << name << "</text></body></smil>";
            pp_->insert2FileList(name + ".smil");
        }
        CaptureStdout();
        pp_->load(0);
        GetCapturedStdout();
        ASSERT_TRUE(pp_->isRunning());
    }
    // Delivers one event and returns what was written meanwhile.
    std::string deliver(osgGA::GUIEventAdapter::EventType type, int key = 0)
    {
        osg::ref_ptr<osgGA::GUIEventAdapter> ea = new osgGA::GUIEventAdapter;
        ea->setEventType(type);
        if (key)
            ea->setKey(key);
        NoActions aa;
        CaptureStdout();
        bool consumed = handler_->handle(*ea, aa);
        std::string out = GetCapturedStdout();
        // The handler must report each event as not consumed, so that other handlers get it too.
        EXPECT_FALSE(consumed);
        return out;
    }
    std::string frame() { return deliver(osgGA::GUIEventAdapter::FRAME); }
    // `out` (of one event) begins with `first` and loads presentation `show`.
    void expectLoaded(const std::string& out, const std::string& first, int show)
    {
        EXPECT_THAT(out, testing::StartsWith(first));
        // The file name follows from the index: show 2 expects "Loading presentation: c.smil".
        EXPECT_THAT(out, HasSubstr(std::string("Loading presentation: ") + static_cast<char>('a' + show) + ".smil\n"));
        EXPECT_EQ(pp_->currentShow(), show);
    }

    std::optional<harness::KioskDir> workDir_;
    fs::path dir_;
    osg::ref_ptr<osg::Group> root_;
    osg::ref_ptr<PresentationParser> pp_;
    osg::ref_ptr<PageHandler> handler_;
};

TEST_F(PageHandlerTest, FollowsThePageNumberOnAnyEvent)
{
    makeList(3);
    EXPECT_EQ(frame(), "");

    gPage = 2;
    // A mouse event counts as much as a frame.
    const std::string out = deliver(osgGA::GUIEventAdapter::MOVE);
    expectLoaded(out,
                 "************* CHANGING  presentation!************** 2\n"
                 "Stopping region flow: label\n",
                 2);
    EXPECT_THAT(out, HasSubstr("Starting region flow: label\n"));
    EXPECT_TRUE(pp_->isRunning());
    EXPECT_EQ(frame(), "");
}

TEST_F(PageHandlerTest, PagesOutsideTheListReturnToTheShownOne)
{
    makeList(3);
    // Starting from page 1 tells a return to the shown page apart from a reset to 0.
    gPage = 1;
    frame();
    ASSERT_EQ(pp_->currentShow(), 1);

    for (int bad : {3, 7, -1, INT_MAX, INT_MIN}) {
        gPage = bad;
        EXPECT_EQ(frame(), "No such presentation!  " + std::to_string(bad) + "\n") << bad;
        EXPECT_EQ(gPage.load(), 1) << bad;
        EXPECT_EQ(pp_->currentShow(), 1) << bad;
        // The number was already put back, so the message comes once and not on each frame.
        EXPECT_EQ(frame(), "") << bad;
    }
}

// The key moves the engine on but leaves gPage at 0. The next event finds page 0 wanted and
// presentation 1 shown, and loads 0 again.
TEST_F(PageHandlerTest, KeyWAdvancesAndTheNextEventReturnsToThePage)
{
    makeList(3);
    expectLoaded(deliver(osgGA::GUIEventAdapter::KEYDOWN, 'w'), " w key pressed\n", 1);
    EXPECT_EQ(gPage.load(), 0);

    expectLoaded(frame(), "************* CHANGING  presentation!************** 0\n", 0);
    EXPECT_TRUE(pp_->isRunning());

    // Upper case, a release, other keys: nothing.
    EXPECT_EQ(deliver(osgGA::GUIEventAdapter::KEYDOWN, 'W'), "");
    EXPECT_EQ(deliver(osgGA::GUIEventAdapter::KEYUP, 'w'), "");
    EXPECT_EQ(deliver(osgGA::GUIEventAdapter::KEYDOWN, 'q'), "");
    EXPECT_EQ(pp_->currentShow(), 0);
}

// The only presentation is followed by itself, so the shown one still equals gPage and the next
// event has nothing to correct.
TEST_F(PageHandlerTest, KeyWWithOnePresentationRestartsItOnce)
{
    makeList(1);
    expectLoaded(deliver(osgGA::GUIEventAdapter::KEYDOWN, 'w'), " w key pressed\n", 0);
    EXPECT_EQ(frame(), "");
}

// The end state depends on the order. Switching to 2 first and then advancing wraps to 0;
// advancing first would go to 1 and then switch to 2.
TEST_F(PageHandlerTest, SwitchComesBeforeTheKeyInOneEvent)
{
    makeList(3);
    gPage = 2;
    std::string out = deliver(osgGA::GUIEventAdapter::KEYDOWN, 'w');
    const size_t changing = out.find("CHANGING  presentation!************** 2\n");
    const size_t key = out.find(" w key pressed\n");
    ASSERT_NE(changing, std::string::npos) << out;
    ASSERT_NE(key, std::string::npos) << out;
    EXPECT_LT(changing, key);
    // next() after the last presentation wraps to the first.
    EXPECT_EQ(pp_->currentShow(), 0);
}

} // namespace
