// What hostile clients do to the player's status page, on a virtual display:
//
//   1. /status alone, then beside 1,000 silent clients and 4 that send their
//      request a byte a second: median and slowest of 10 answers.
//   2. 1,050 connections at once (more than the player's 1,024 descriptors
//      by default): the most descriptors the player holds, and whether it
//      loads the next presentation (asked for by a page command) while they
//      are held.
//   3. SIGTERM while one client trickles its request: how long the player
//      takes to end, and whether the play log got the item on screen.
//
// Usage: soak_statusAttacks [--player PATH]
//   --player PATH  another smilplay to measure (e.g. an older build)
// Exit status 0 when every /status was answered within a second, the
// descriptors stayed within 64 of the player's own, the next presentation
// loaded and the player ended within 2 s; 1 otherwise.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "slowClients.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Clients that send a request a byte a second (slowloris), from a thread of
// their own.
class ByteADay {
public:
    ByteADay(int port, int count)
    {
        for (int k = 0; k < count; ++k)
            clients_.push_back(std::make_unique<TcpConnection>(port));
        thread_ = std::thread([this] {
            const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            for (size_t at = 0; !stop_; ++at) {
                for (auto& c : clients_)
                    c->send(std::string(1, at < request.size() ? request[at] : 'x'));
                for (int k = 0; k < 10 && !stop_; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~ByteADay()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<std::unique_ptr<TcpConnection>> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// GET /status over a new connection: the time in ms, or -1 without an answer.
double statusTime(int port)
{
    const auto begin = Clock::now();
    auto answer = tcpExchange(port, "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Seconds(30));
    if (!answer || answer->find("\"page\":") == std::string::npos)
        return -1;
    return msSince(begin);
}

std::string show(const std::string& label)
{
    return "<smil><head><layout><root-layout>"
           "<regionText id='label' left='10' top='10' width='80' height='30' fontSize='48'/>"
           "</root-layout></layout></head><body><par><text region='label' dur='600'>" +
        label + "</text></par></body></smil>";
}

} // namespace

int main(int argc, char** argv)
{
    std::string player = binary("smilplay");
    for (int k = 1; k < argc; ++k)
        if (!std::strcmp(argv[k], "--player") && k + 1 < argc)
            player = argv[++k];
    if (!raiseDescriptorLimit(4000)) {
        std::fprintf(stderr, "soak_statusAttacks: cannot have 4000 descriptors (RLIMIT_NOFILE)\n");
        return 1;
    }
    VirtualDisplay display(640, 360);
    if (!display.start()) {
        std::fprintf(stderr, "soak_statusAttacks: no virtual display\n");
        return 1;
    }
    TempDir dir;
    dir.write("a.smil", show("page A"));
    dir.write("b.smil", show("page B"));
    dir.write("list.xml",
              "<presentationList><presentation src='a.smil'/><presentation src='b.smil'/>"
              "</presentationList>");
    int pagePort = 0;
    auto startPlayer = [&](int port) {
        ProcessOptions o;
        o.args = {"--filelist", "list.xml"};
        o.cwd = dir.path();
        o.env["DISPLAY"] = display.name();
        pagePort = freeTcpPort();
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(pagePort);
        o.env["SMILPLAY_STATUS_LISTEN"] = std::to_string(port);
        o.env["SMILPLAY_PLAYLOG"] = dir.path() + "/play.log";
        o.stderrTo = ProcessOptions::Output::File;
        // The player's own limit, as a service has it by default.
        o.args.insert(o.args.begin(), {"--nofile=1024", player});
        return std::make_unique<Process>("prlimit", o);
    };
    std::printf("smilplay: %s\n\n", player.c_str());
    bool good = true;

    const int port = freeTcpPort();
    auto p = startPlayer(port);
    if (!p->waitForOutput("Starting region flow: label", Seconds(60))) {
        std::fprintf(stderr, "soak_statusAttacks: the player did not start\n%s\n", p->out().c_str());
        return 1;
    }
    waitForTcpPort(port, Seconds(10));
    const int baseline = settledFdCount(p->pid());

    auto measure = [&](const char* what) {
        std::vector<double> times;
        int missing = 0;
        for (int k = 0; k < 10; ++k) {
            const double t = statusTime(port);
            if (t < 0)
                ++missing;
            else
                times.push_back(t);
        }
        std::sort(times.begin(), times.end());
        const double median = times.empty() ? -1 : times[times.size() / 2];
        const double slowest = times.empty() ? -1 : times.back();
        std::printf("%-44s median %8.1f ms  slowest %8.1f ms  unanswered %d of 10\n", what, median, slowest, missing);
        std::fflush(stdout);
        good = good && missing == 0 && slowest < 1000.0;
    };
    measure("/status alone");
    {
        SlowClients silent(port, 1000, 0, "/status");
        ByteADay slowloris(port, 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        measure("/status beside 1,000 silent and 4 slowloris");
    }

    // The flood is held while a page command asks for the other
    // presentation, which needs a descriptor to be read.
    int most = 0;
    bool loaded = false, said = false;
    {
        std::vector<std::unique_ptr<TcpConnection>> flood;
        for (int k = 0; k < 1050; ++k)
            flood.push_back(std::make_unique<TcpConnection>(port));
        for (int k = 0; k < 10; ++k) {
            most = std::max(most, openFdCount(p->pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const size_t from = p->out().size();
        tcpExchange(pagePort, "page:1", Seconds(10));
        loaded = p->waitForOutput("Starting region flow: label", Seconds(10), from);
        said = p->out().find("Too many open files", from) != std::string::npos;
        most = std::max(most, openFdCount(p->pid()));
    }
    std::printf("%-44s %d descriptors at most (%d before); next presentation %s%s\n", "1,050 connections held", most,
                baseline, loaded ? "loaded" : "NOT LOADED", said ? " (out of descriptors said)" : "");
    good = good && most <= baseline + 64 && loaded;
    p->terminate();
    p->wait(Seconds(15));

    const int port2 = freeTcpPort();
    std::remove((dir.path() + "/play.log").c_str());
    p = startPlayer(port2);
    p->waitForOutput("Starting region flow: label", Seconds(60));
    waitForTcpPort(port2, Seconds(10));
    {
        ByteADay slow(port2, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto begin = Clock::now();
        p->terminate();
        const auto status = p->wait(Seconds(30));
        const double ms = msSince(begin);
        std::ifstream log(dir.path() + "/play.log");
        const std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        std::printf("%-44s %.0f ms (%s); play log %s\n", "SIGTERM beside one slowloris", ms,
                    status ? ("status " + std::to_string(*status)).c_str() : "still running",
                    lines.find("page A") != std::string::npos ? "has the item on screen" : "LOST the item on screen");
        good = good && status && ms < 2000.0;
    }
    return good ? 0 : 1;
}
