// Reliability of page control in the running player, on a virtual display:
//
//   1. N page commands (default 1000) sent one after another, each to another
//      page: every one must get the 18-byte reply and make the player switch
//      to that page. Reply and switch times are reported.
//   2. R rounds (default 10) in which 100 clients hold silent connections
//      (opened in small groups, so that each is held by the player) while
//      another client sends a page command: the time to its reply, and the
//      player's open descriptors before, during and after.
//   3. One burst of 100 silent clients connecting as fast as they can, then a
//      page command: connect times show what the short listen backlog does.
//
// Usage: soak_pageCommands [commands] [rounds]
// Exit status 0 when every command took effect and every descriptor was
// given back, 1 otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kReply = "I got your message";
const std::string kChanging = "************* CHANGING  presentation!************** ";

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double percentile(double p)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        size_t i = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * values.size()));
        return values[i];
    }
    void print(const char* what)
    {
        std::printf("  %-34s n=%zu  median %.1f ms  p95 %.1f ms  p99 %.1f ms  max %.1f ms\n", what, values.size(),
                    percentile(50), percentile(95), percentile(99), percentile(100));
    }
};

// Waits (polling every millisecond) until `text` appears in the player's
// output after byte `from`.
bool waitFor(Process& p, const std::string& text, size_t from, Seconds timeout)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (Clock::now() < end) {
        std::string out = p.out();
        if (out.size() >= from && out.find(text, from) != std::string::npos)
            return true;
        if (!p.running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const int commands = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;

    VirtualDisplay display(640, 480);
    if (!display.start())
        return 1;
    TempDir dir;
    const char* names[] = {"a", "b", "c"};
    for (const char* name : names)
        dir.write(std::string(name) + ".smil",
                  std::string("<smil><head><layout><root-layout>"
                              "<regionText id='label' left='10' top='10' width='80' height='30' fontSize='40'/>"
                              "</root-layout></layout></head><body>"
                              "<text region='label' dur='3600'>presentation ") +
                      name + "</text></body></smil>");
    dir.write("list.xml",
              "<presentationList><presentation src='a.smil'/><presentation src='b.smil'/>"
              "<presentation src='c.smil'/></presentationList>");
    dir.write("tmp/.keep", "");

    const int port = freeTcpPort();
    ProcessOptions o;
    o.args = {"--filelist", "list.xml"};
    o.env["DISPLAY"] = display.name();
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    o.cwd = dir.path();
    Process player(binary("smilplay"), o);
    if (!player.waitForOutput("Starting region flow: label\n", Seconds(30)) || !waitForTcpPort(port, Seconds(10))) {
        std::fprintf(stderr, "player did not start:\n%s\n%s\n", player.out().c_str(), player.err().c_str());
        return 1;
    }
    // One round of switches first, so that what the player opens lazily
    // (driver caches, fonts) is open before the descriptors are counted.
    for (int warm : {1, 2, 0}) {
        const size_t from = player.out().size();
        tcpExchange(port, "page:" + std::to_string(warm), Seconds(10));
        waitFor(player, kChanging + std::to_string(warm) + "\n", from, Seconds(10));
    }
    const int startFds = settledFdCount(player.pid());
    bool ok = true;
    int page = 0;

    // 1. Commands one after another.
    std::printf("%d page commands one after another\n", commands);
    Stats replyMs, switchMs;
    int replied = 0, switched = 0;
    const auto phaseStart = Clock::now();
    for (int i = 0; i < commands; ++i) {
        page = (page + 1) % 3;
        const size_t from = player.out().size();
        const auto sent = Clock::now();
        std::optional<std::string> reply = tcpExchange(port, "page:" + std::to_string(page), Seconds(10));
        if (reply && *reply == kReply) {
            ++replied;
            replyMs.add(msSince(sent));
        }
        if (waitFor(player, kChanging + std::to_string(page) + "\n", from, Seconds(10))) {
            ++switched;
            switchMs.add(msSince(sent));
        }
    }
    const double phaseSeconds = msSince(phaseStart) / 1000.0;
    std::printf("  replies with exactly 18 bytes: %d of %d; switches: %d of %d; %.1f s in all\n", replied, commands,
                switched, commands, phaseSeconds);
    replyMs.print("send to reply");
    switchMs.print("send to switch line");
    ok = ok && replied == commands && switched == commands;
    const int afterCommandsFds = settledFdCount(player.pid());
    std::printf("  open descriptors: %d at the start, %d afterwards\n", startFds, afterCommandsFds);
    ok = ok && afterCommandsFds == startFds;

    // 2. Silent clients held while another client sends a command.
    std::printf("%d rounds of 100 held silent clients and one page command\n", rounds);
    Stats heldReplyMs;
    int heldOk = 0, maxFds = 0, notHeld = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::unique_ptr<TcpConnection>> silent;
        for (int group = 0; group < 20; ++group) {
            for (int i = 0; i < 5; ++i)
                silent.push_back(std::make_unique<TcpConnection>(port));
            const int expected = startFds + static_cast<int>(silent.size());
            eventually([&] { return openFdCount(player.pid()) >= expected; }, Seconds(2));
        }
        maxFds = std::max(maxFds, openFdCount(player.pid()));
        page = (page + 1) % 3;
        const size_t from = player.out().size();
        const auto sent = Clock::now();
        std::optional<std::string> reply = tcpExchange(port, "page:" + std::to_string(page), Seconds(10));
        const double ms = msSince(sent);
        for (auto& c : silent)
            notHeld += c->closedByPeer(Seconds(0)) ? 1 : 0;
        if (reply && *reply == kReply && waitFor(player, kChanging + std::to_string(page) + "\n", from, Seconds(10))) {
            ++heldOk;
            heldReplyMs.add(ms);
        }
        silent.clear(); // the clients close; the player answers and closes its side
        eventually([&] { return openFdCount(player.pid()) == startFds; }, Seconds(10));
    }
    const int afterSilentFds = settledFdCount(player.pid());
    std::printf("  commands answered and switched: %d of %d; silent connections closed early: %d\n", heldOk, rounds,
                notHeld);
    heldReplyMs.print("send to reply beside 100 silent");
    std::printf("  open descriptors: %d at the start, at most %d while held, %d afterwards\n", startFds, maxFds,
                afterSilentFds);
    ok = ok && heldOk == rounds && afterSilentFds == startFds;

    // 3. A burst of silent clients, unpaced.
    {
        std::printf("burst of 100 silent clients connecting at once\n");
        Stats connectMs;
        std::vector<std::unique_ptr<TcpConnection>> silent;
        const auto burst = Clock::now();
        for (int i = 0; i < 100; ++i) {
            const auto t = Clock::now();
            silent.push_back(std::make_unique<TcpConnection>(port));
            connectMs.add(msSince(t));
        }
        const double burstMs = msSince(burst);
        page = (page + 1) % 3;
        const auto sent = Clock::now();
        std::optional<std::string> reply = tcpExchange(port, "page:" + std::to_string(page), Seconds(10));
        const double ms = msSince(sent);
        connectMs.print("connect");
        std::printf("  all connected after %.0f ms; page command answered %s in %.1f ms\n", burstMs,
                    reply && *reply == kReply ? "correctly" : "WRONGLY", ms);
        silent.clear();
        eventually([&] { return openFdCount(player.pid()) == startFds; }, Seconds(10));
        const int afterBurstFds = settledFdCount(player.pid());
        std::printf("  open descriptors afterwards: %d\n", afterBurstFds);
        ok = ok && reply && *reply == kReply && afterBurstFds == startFds;
    }

    const bool running = player.running();
    std::printf("player still running: %s\n", running ? "yes" : "NO");
    if (!running) {
        std::optional<int> status = player.wait(Seconds(1));
        std::string out = player.out();
        std::printf("player ended with status %d; last output:\n%s\nstandard error:\n%s\n", status ? *status : -1,
                    out.substr(out.size() > 2000 ? out.size() - 2000 : 0).c_str(), player.err().c_str());
    }
    ok = ok && running;
    player.terminate();
    player.wait(Seconds(10));
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
