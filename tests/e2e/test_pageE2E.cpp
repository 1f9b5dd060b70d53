// Page control of the running player on a virtual display: page commands
// from real TCP clients, the 'w' key, a second player on the same port, the
// default listen address, and clients that connect and say nothing.
//
// One test binds the default port 127.0.0.1:20400; it holds the fixed-port
// lock of the harness, which keeps it apart from other users of that port.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <X11/keysym.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "colourPages.h"
#include "displayTest.h"
#include "pageCommand.h"

using namespace harness;
using testing::HasSubstr;

namespace {

const std::string kReply = "I got your message";

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
const std::string kChanging = "************* CHANGING  presentation!************** ";

class PageE2E : public DisplayTest<640, 480> {
protected:
    void SetUp() override
    {
        // Three presentations told apart by the colour of their picture.
        ASSERT_TRUE(writeColourPages(dir_));
        dir_.write("tmp/.keep", "");
        port_ = freeTcpPort();
    }

    ProcessOptions options() const
    {
        ProcessOptions o;
        o.args = {"--filelist", "list.xml"};
        o.env["DISPLAY"] = display_->name();
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
        o.cwd = dir_.path();
        return o;
    }

    // Starts a player and waits until presentation 0 plays and page commands
    // are taken.
    std::unique_ptr<Process> startPlayer(const ProcessOptions& o, int port)
    {
        auto p = std::make_unique<Process>(binary("smilplay"), o);
        EXPECT_TRUE(p->started());
        EXPECT_TRUE(p->waitForOutput("Starting region flow: label\n", Seconds(30))) << p->out() << p->err();
        EXPECT_TRUE(waitForTcpPort(port, Seconds(10))) << p->out();
        return p;
    }
    std::unique_ptr<Process> startPlayer() { return startPlayer(options(), port_); }

    static bool shows(int presentation)
    {
        return eventually([&] { return showsColourPage(screenshot(display_->name()), presentation); }, Seconds(10));
    }

    std::string command(const std::string& text) { return pageCommand(port_, text, Seconds(10)); }

    TempDir dir_;
    int port_ = 0;
};

// With SMILPLAY_PAGE_STATE the page shown survives a restart; a state that
// names no page of the list starts on page 0 with a line.
TEST_F(PageE2E, PageShownSurvivesARestart)
{
    const std::string state = dir_.path() + "/page.state";
    ProcessOptions o = options();
    o.env["SMILPLAY_PAGE_STATE"] = state;
    {
        auto p = startPlayer(o, port_);
        ASSERT_TRUE(shows(0));
        EXPECT_EQ(command("page:2\n"), kReply);
        ASSERT_TRUE(shows(2));
        ASSERT_TRUE(eventually([&] { return fileText(state) == "2\n"; }, Seconds(10))) << fileText(state);
        p->terminate();
        ASSERT_EQ(p->wait(Seconds(30)), 0);
    }
    {
        auto p = startPlayer(o, port_);
        EXPECT_TRUE(shows(2)) << p->out();
        p->terminate();
        ASSERT_EQ(p->wait(Seconds(30)), 0);
    }
    dir_.write("page.state", "7\n");
    auto p = startPlayer(o, port_);
    EXPECT_TRUE(shows(0));
    EXPECT_THAT(p->out(), HasSubstr("page state " + state + ": not a page of the list (3 pages); starting on page 0\n"));
}

TEST_F(PageE2E, PageCommandSwitchesAndBadPagesReturnToTheShownOne)
{
    auto p = startPlayer();
    ASSERT_TRUE(shows(0)) << "no picture of presentation a";

    EXPECT_EQ(command("page:2\n"), kReply);
    ASSERT_TRUE(p->waitForOutput(kChanging + "2\n", Seconds(10))) << p->out();
    std::string out = p->out();
    const size_t changing = out.find(kChanging + "2\n");
    EXPECT_TRUE(p->waitForOutput("Loading presentation: c.smil\n", Seconds(10), changing)) << p->out();
    EXPECT_THAT(out, HasSubstr("Here is the message: page:2\n\npage:2\n"));
    EXPECT_TRUE(shows(2)) << "presentation c is not on screen";

    // Pages outside the list: reported once, then the shown page stays.
    for (const char* bad : {"7", "-1"}) {
        EXPECT_EQ(command(std::string("page:") + bad), kReply) << bad;
        ASSERT_TRUE(p->waitForOutput(std::string("No such presentation!  ") + bad + "\n", Seconds(10))) << p->out();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(p->countInOutput("No such presentation!  7\n"), 1u);
    EXPECT_EQ(p->countInOutput("No such presentation!  -1\n"), 1u);
    EXPECT_EQ(p->countInOutput(kChanging), 1u);
    EXPECT_TRUE(shows(2));

    EXPECT_EQ(command("page:0"), kReply);
    ASSERT_TRUE(p->waitForOutput(kChanging + "0\n", Seconds(10))) << p->out();
    EXPECT_TRUE(shows(0));
    EXPECT_TRUE(p->running());
}

// A client that resets its connection right after sending: the reply then
// goes to a dead socket, which must not end the player.
void sendAndReset(int port, const std::string& bytes)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        if (!bytes.empty())
            (void)!write(fd, bytes.data(), bytes.size());
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    close(fd);
}

TEST_F(PageE2E, BadInputGetsTheReplyAndChangesNothing)
{
    auto p = startPlayer();
    const std::pair<const char*, std::string> requests[] = {
        {"unknown", "hello"},
        {"upper case", "Page:1"},
        {"not a number", "page:x"},
        {"empty number", "page::4"},
        {"too large", "page:99999999999"},
        {"zero byte",
         std::string("page:\0"
                     "1",
                     7)},
        {"non-text", "\xff\xfe\x80\x01\x7f"},
        {"255 bytes", std::string(255, 'z')},
        {"long", std::string(10000, 'q')},
        {"nothing", ""},
    };
    for (const auto& r : requests)
        EXPECT_EQ(command(r.second), kReply) << r.first;
    for (int i = 0; i < 20; ++i) {
        sendAndReset(port_, "page:" + std::string(i % 2 ? "x" : ""));
        sendAndReset(port_, "");
    }

    std::string out = p->out();
    EXPECT_THAT(out, HasSubstr("invalid page: x\n"));
    EXPECT_THAT(out, HasSubstr("page::4\nempty page number: \n"));
    EXPECT_THAT(out, HasSubstr("invalid page: 99999999999\n"));
    EXPECT_THAT(out, HasSubstr("Here is the message: page:\npage:\nempty page number: \n"));

    // Still playing presentation 0, and still taking commands.
    EXPECT_EQ(command("page:1"), kReply);
    ASSERT_TRUE(p->waitForOutput(kChanging + "1\n", Seconds(10))) << p->out();
    EXPECT_EQ(p->countInOutput(kChanging), 1u);
    EXPECT_TRUE(p->running());
    EXPECT_TRUE(shows(1));
}

TEST_F(PageE2E, KeyWAdvancesAndReturnsToThePage)
{
    auto p = startPlayer();
    ASSERT_TRUE(shows(0));

    ASSERT_TRUE(sendKey(display_->name(), XK_w));
    ASSERT_TRUE(p->waitForOutput(kChanging + "0\n", Seconds(10))) << p->out();
    ASSERT_TRUE(p->waitForOutput("Starting region flow: label\n", Seconds(10), p->out().find(kChanging)));
    std::string out = p->out();
    const size_t key = out.find(" w key pressed\n");
    ASSERT_NE(key, std::string::npos) << out;
    const std::string after = out.substr(key);
    const size_t nextLoad = after.find("Loading presentation: b.smil\n");
    const size_t back = after.find(kChanging + "0\n");
    ASSERT_NE(nextLoad, std::string::npos) << after;
    EXPECT_LT(nextLoad, back);
    EXPECT_THAT(after.substr(back), HasSubstr("Loading presentation: a.smil\n"));
    EXPECT_TRUE(shows(0));

    // Upper-case W does nothing.
    ASSERT_TRUE(sendKey(display_->name(), XK_W));
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_EQ(p->countInOutput(" w key pressed\n"), 1u);
    EXPECT_EQ(p->countInOutput(kChanging), 1u);
}

TEST_F(PageE2E, SecondPlayerOnTheSamePortReportsBindingAndPlaysOn)
{
    auto first = startPlayer();
    Process second(binary("smilplay"), options());
    ASSERT_TRUE(second.waitForOutput("ERROR on binding\n", Seconds(30))) << second.out();
    ASSERT_TRUE(second.waitForOutput("Starting region flow: label\n", Seconds(30))) << second.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(second.running());

    // The port is still the first player's.
    EXPECT_EQ(command("page:1"), kReply);
    EXPECT_TRUE(first->waitForOutput(kChanging + "1\n", Seconds(10))) << first->out();
    EXPECT_EQ(second.countInOutput("Here is the message"), 0u);
}

// Number of sockets on `port` in TIME_WAIT (/proc/net/tcp state 06).
int timeWaitCount(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), ":%04X", port);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "06" && local.size() > 5 && local.substr(local.size() - 5) == portHex)
            ++count;
    }
    return count;
}

TEST_F(PageE2E, RestartedPlayerGetsItsPortBackAtOnce)
{
    {
        auto first = startPlayer();
        // The player closes each connection first, so they stay in TIME_WAIT
        // on its port after it has gone.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(command("hello"), kReply);
        first->kill();
        first->wait(Seconds(10));
    }
    ASSERT_GT(timeWaitCount(port_), 0);
    auto second = startPlayer();
    EXPECT_EQ(second->countInOutput("ERROR on binding"), 0u) << second->out();
    EXPECT_EQ(command("page:2"), kReply);
    EXPECT_TRUE(second->waitForOutput(kChanging + "2\n", Seconds(10))) << second->out();
}

TEST_F(PageE2E, UnreadableListenSettingTurnsThePageServerOff)
{
    ProcessOptions o = options();
    o.env["SMILPLAY_PAGE_LISTEN"] = "everywhere:20400";
    Process p(binary("smilplay"), o);
    ASSERT_TRUE(p.waitForOutput("SMILPLAY_PAGE_LISTEN", Seconds(30))) << p.out();
    EXPECT_THAT(p.out(),
                HasSubstr("ERROR setting SMILPLAY_PAGE_LISTEN=\"everywhere:20400\": not \"port\", "
                          "\"address\" or \"address:port\" (an IPv4 address, a port from 1 to 65535); "
                          "page commands are off\n"));
    ASSERT_TRUE(p.waitForOutput("Starting region flow: label\n", Seconds(30))) << p.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(p.running());
}

// Local address of the listening TCP socket on `port` in /proc/net/tcp
// ("0100007F" for 127.0.0.1), or "" when there is none.
std::string listeningAddress(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex)
            return local.substr(0, local.size() - 5);
    }
    return "";
}

TEST_F(PageE2E, WithoutTheSettingListensOnLoopbackPort20400)
{
    // Another run of this test (from another checkout) may hold the port
    // and lets it go; a program outside the tests (a player someone runs by
    // hand) may keep it, and then there is nothing to test here.
    FixedPortLock portLock;
    if (!portLock.held())
        GTEST_SKIP() << "another test run on this machine has held the fixed ports for 240 s";
    if (!eventually([] { return listeningAddress(20400).empty(); }, Seconds(30)))
        GTEST_SKIP() << "something outside the tests listens on port 20400";
    ProcessOptions o = options();
    o.env.erase("SMILPLAY_PAGE_LISTEN");
    o.unsetEnv.push_back("SMILPLAY_PAGE_LISTEN");
    auto p = startPlayer(o, 20400);
    EXPECT_EQ(listeningAddress(20400), "0100007F");
    port_ = 20400;
    EXPECT_EQ(command("page:2"), kReply);
    EXPECT_TRUE(p->waitForOutput(kChanging + "2\n", Seconds(10))) << p->out();
}

// What the player's descriptors point to, for messages.
std::string fdTargets(int pid)
{
    std::string all;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code linkError;
        all += entry.path().filename().string() + " -> " +
            std::filesystem::read_symlink(entry.path(), linkError).string() + "\n";
    }
    return all;
}

TEST_F(PageE2E, SilentClientsDoNotHoldPageCommands)
{
    auto p = startPlayer();
    // One switch there and back first: what the player opens lazily on its
    // first frames and loads (driver caches, fonts) is open before counting.
    ASSERT_TRUE(shows(0));
    EXPECT_EQ(command("page:2"), kReply);
    ASSERT_TRUE(shows(2));
    EXPECT_EQ(command("page:0"), kReply);
    ASSERT_TRUE(shows(0));
    const int baseFds = settledFdCount(p->pid());
    ASSERT_GT(baseFds, 0);
    const std::string baseTargets = fdTargets(p->pid());

    // 100 clients that connect and send nothing, in small groups so that the
    // short listen backlog never drops one: each group is held by the
    // player before the next connects. The player answers a silent client
    // after 2 s; on a slow machine the first groups may be answered before
    // the last connect, so what is held is counted against what is still open.
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<TcpConnection>> silent;
    std::vector<Clock::time_point> connectedAt;
    auto stillOpen = [&] {
        int open = 0;
        for (auto& c : silent)
            open += c->closedByPeer(Seconds(0)) ? 0 : 1;
        return open;
    };
    for (int group = 0; group < 20; ++group) {
        for (int i = 0; i < 5; ++i) {
            silent.push_back(std::make_unique<TcpConnection>(port_));
            connectedAt.push_back(Clock::now());
            ASSERT_TRUE(silent.back()->connected());
        }
        int open = 0;
        ASSERT_TRUE(eventually(
            [&] {
                open = stillOpen();
                return openFdCount(p->pid()) >= baseFds + open;
            },
            Seconds(10)))
            << "held " << openFdCount(p->pid()) - baseFds << " of " << open << " open";
    }

    const auto sent = Clock::now();
    EXPECT_EQ(command("page:1"), kReply);
    const auto answered = Clock::now();
    const double answeredIn = Seconds(answered - sent).count();
    // Answered while they are still held: every client connected in the
    // 1.8 s before the answer (its 2 s were not up) is open, the last group
    // at least (all of them where connecting took less than that).
    int stillHeld = 0, mustBeHeld = 0;
    for (size_t i = 0; i < silent.size(); ++i) {
        const bool recent = answered - connectedAt[i] < std::chrono::milliseconds(1800);
        const bool held = !silent[i]->closedByPeer(Seconds(0));
        mustBeHeld += recent ? 1 : 0;
        stillHeld += held ? 1 : 0;
        EXPECT_TRUE(held || !recent) << "client " << i << " answered early";
    }
    EXPECT_GE(mustBeHeld, 5) << "the command took " << answeredIn << " s";
    RecordProperty("answered_ms", std::to_string(static_cast<int>(answeredIn * 1000)));
    std::cout << "page command answered in " << answeredIn * 1000 << " ms beside " << stillHeld << " silent clients"
              << std::endl;
    EXPECT_TRUE(p->waitForOutput(kChanging + "1\n", Seconds(10))) << p->out();
    EXPECT_TRUE(shows(1));

    // Each silent client gets the reply when its time is up, and the player
    // is back to its descriptors.
    for (auto& c : silent)
        EXPECT_EQ(c->readAll(Seconds(10)), kReply);
    silent.clear();
    EXPECT_TRUE(eventually([&] { return openFdCount(p->pid()) == baseFds; }, Seconds(10)))
        << openFdCount(p->pid()) << " descriptors, " << baseFds << " at the start:\n"
        << fdTargets(p->pid()) << "at the start:\n"
        << baseTargets;
    // The player's lines reach its output through a queue of their own:
    // they may follow the replies by a moment.
    EXPECT_TRUE(eventually([&] { return p->countInOutput("ERROR reading from socket\n") == 100u; }, Seconds(10)))
        << p->countInOutput("ERROR reading from socket\n") << " lines";
}

} // namespace
