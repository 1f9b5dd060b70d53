// Screens in step, measured: four real players of one group on four virtual
// displays of this machine, with a real broker (mosquitto on a free port).
//
//  1. Item switches: a presentation that switches its picture every half
//     second (no fades); for every switch, the spread of the four players'
//     swap times (SMILPLAY_TEST_SWAP_LOG) of the frame that shows it.
//  2. Group page commands: plain ones ("N", timed by the group's lead) and
//     timed ones ("N@now", the sender's instant): the spread of the first
//     swaps of the new page, and the time from the command's publication to
//     the swap on the last screen.
//  3. Message load: one player whose show moves every frame (a turning
//     region, 60 frames a second) while the broker floods a topic it takes
//     (other screens' status) at rising rates; the frames that came late
//     (more than half a frame after their instant) against the same player
//     without the flood.
//
// Usage: soak_inStep [seconds of item switches (default 20)] [group commands (default 20)]
// Prints the figures; exit status 0 when it ran to the end (the goals are
// judged by the reader: see docs/performance.md).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

double unixMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Swap {
    double unixMs;
    int page;
    double showTime;
};

std::vector<Swap> readSwaps(const std::string& path)
{
    std::vector<Swap> swaps;
    std::ifstream in(path);
    long long us = 0;
    Swap s{};
    while (in >> us >> s.page >> s.showTime) {
        s.unixMs = static_cast<double>(us) / 1000.0;
        swaps.push_back(s);
    }
    return swaps;
}

const Swap* firstFrame(const std::vector<Swap>& swaps, int page, double from, double after)
{
    for (const Swap& s : swaps)
        if (s.unixMs > after && s.page == page && s.showTime >= from - 1e-6)
            return &s;
    return nullptr;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void report(const char* what, const std::vector<double>& v)
{
    std::printf("%-44s n=%-4zu p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, v.size(), percentile(v, 0.5),
                percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

void writePicture(const TempDir& dir, const std::string& name, Pixel colour)
{
    Image picture;
    picture.width = picture.height = 8;
    for (int p = 0; p < 64; ++p)
        picture.rgb.insert(picture.rgb.end(), {colour.r, colour.g, colour.b});
    picture.savePng(dir.path() + "/" + name);
}

struct Player {
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<Process> process;
    std::string swapLog;
};

std::unique_ptr<Player> startPlayer(const TempDir& dir, const MqttBroker& broker, const std::string& name,
                                    const std::string& group, const std::vector<std::string>& args)
{
    auto p = std::make_unique<Player>();
    p->display = std::make_unique<VirtualDisplay>(320, 240);
    if (!p->display->start())
        return nullptr;
    ProcessOptions o;
    o.args = args;
    o.cwd = dir.path();
    o.env["DISPLAY"] = p->display->name();
    o.env["OSG_MULTI_SAMPLES"] = "0";
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
    o.env["SMILPLAY_MQTT"] = broker.address();
    o.env["SMILPLAY_SCREEN"] = name;
    o.env["SMILPLAY_GROUP"] = group;
    p->swapLog = dir.path() + "/swaps-" + name;
    o.env["SMILPLAY_TEST_SWAP_LOG"] = p->swapLog;
    o.stdoutTo = ProcessOptions::Output::File;
    p->process = std::make_unique<Process>(binary("smilplay"), o);
    if (!p->process->waitForOutput("mqtt: connected", Seconds(60))) {
        std::fprintf(stderr, "player %s did not start:\n%s\n", name.c_str(), p->process->out().c_str());
        return nullptr;
    }
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    const double switchSeconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int commands = argc > 2 ? std::atoi(argv[2]) : 20;
    if (!haveMosquitto()) {
        std::fprintf(stderr, "soak_inStep: mosquitto is missing (scripts/setup installs it)\n");
        return 1;
    }
    TempDir dir;
    dir.write("tmp/.keep", "");
    const Pixel colours[] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 230}};
    for (int i = 0; i < 3; ++i)
        writePicture(dir, std::string(1, static_cast<char>('a' + i)) + ".png", colours[i]);
    for (int p = 0; p < 2; ++p) {
        std::string doc = "<smil><head><layout><root-layout>"
                          "<regionImage id='bg' left='0' top='0' width='50' height='50'/>"
                          "</root-layout></layout></head><body><seq>";
        for (int i = 0; i < 12; ++i)
            doc += std::string("<img region='bg' src='") + static_cast<char>('a' + (i + p) % 3) +
                ".png' dur='0.5'><animate attributeName='alpha' to='1'/></img>";
        dir.write("step" + std::to_string(p) + ".smil", doc + "</seq></body></smil>");
    }
    dir.write("steps.xml",
              "<presentationList><presentation src='step0.smil'/><presentation src='step1.smil'/>"
              "</presentationList>");
    // A region that turns all the time: every grid instant has a frame.
    dir.write("turn.smil",
              "<smil><head><layout><root-layout>"
              "<regionImage id='bg' left='25' top='25' width='50' height='50'/>"
              "</root-layout></layout></head><body><seq><img region='bg' src='a.png' dur='600'>"
              "<animate attributeName='alpha' to='1'/>"
              "<animate attributeName='rotation' from='0' to='36000' dur='600'/></img>"
              "</seq></body></smil>");

    MqttBroker broker;
    if (!broker.start())
        return 1;
    std::printf("soak_inStep: broker on %s; 4 players, 320 x 240 each, group \"bench\"\n", broker.address().c_str());

    std::vector<std::unique_ptr<Player>> players;
    for (const char* name : {"p1", "p2", "p3", "p4"}) {
        players.push_back(startPlayer(dir, broker, name, "bench", {"--filelist", "steps.xml"}));
        if (!players.back())
            return 1;
    }
    for (auto& p : players)
        if (!p->process->waitForOutput("mqtt: page command 0@", Seconds(30))) {
            std::fprintf(stderr, "a player did not join the time line\n");
            return 1;
        }
    const double joined = unixMs() + 1000.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(1.0 + switchSeconds));

    // Group commands, half plain and half timed by the sender, 2 s apart.
    struct Command {
        double published;
        int page;
        bool timed;
    };
    std::vector<Command> sent;
    for (int i = 0; i < commands; ++i) {
        const int page = (i + 1) % 2;
        const bool timed = i % 2 == 1;
        const double at = unixMs();
        const std::string payload =
            std::to_string(page) + (timed ? "@" + std::to_string(static_cast<long long>(at)) : std::string());
        mqttPublish(broker.port(), "smilplay/group/bench/page", payload);
        sent.push_back({at, page, timed});
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    for (auto& p : players) {
        p->process->terminate();
        p->process->wait(Seconds(20));
    }

    std::vector<std::vector<Swap>> logs;
    for (auto& p : players)
        logs.push_back(readSwaps(p->swapLog));

    // 1. Item switches of presentation 0 while it played on the time line:
    // each frame of the first player and the nearest of each other one.
    std::vector<double> itemSkew;
    int missedFrames = 0;
    for (size_t i = 0; i < logs[0].size(); ++i) {
        const Swap& s = logs[0][i];
        if (s.unixMs < joined || s.unixMs >= sent.front().published || s.page != 0)
            continue;
        double low = s.unixMs, high = s.unixMs;
        bool all = true;
        for (size_t k = 1; k < logs.size(); ++k) {
            const Swap* match = nullptr;
            for (const Swap& o : logs[k])
                if (o.page == 0 && std::abs(o.unixMs - s.unixMs) < 200.0 && std::abs(o.showTime - s.showTime) < 0.25) {
                    if (!match || std::abs(o.unixMs - s.unixMs) < std::abs(match->unixMs - s.unixMs))
                        match = &o;
                }
            if (!match) {
                all = false;
                break;
            }
            if (std::abs(match->showTime - s.showTime) > 1e-3)
                ++missedFrames;
            low = std::min(low, match->unixMs);
            high = std::max(high, match->unixMs);
        }
        if (all)
            itemSkew.push_back(high - low);
    }
    std::printf("\n1. item switches, every 0.5 s, %d frames not in the same grid instant\n", missedFrames);
    report("   swap spread of the four players", itemSkew);

    // 2. Group commands.
    std::vector<double> plainSkew, timedSkew, plainLatency, timedLatency;
    for (size_t c = 0; c < sent.size(); ++c) {
        const double until = c + 1 < sent.size() ? sent[c + 1].published : 1e300;
        double low = 1e300, high = 0.0;
        bool all = true;
        for (const auto& log : logs) {
            const Swap* f = firstFrame(log, sent[c].page, 0.0, sent[c].published);
            if (!f || f->unixMs > until) {
                all = false;
                break;
            }
            low = std::min(low, f->unixMs);
            high = std::max(high, f->unixMs);
        }
        if (!all)
            continue;
        (sent[c].timed ? timedSkew : plainSkew).push_back(high - low);
        (sent[c].timed ? timedLatency : plainLatency).push_back(high - sent[c].published);
    }
    std::printf("\n2. group page commands\n");
    report("   plain \"N\": swap spread", plainSkew);
    report("   plain \"N\": publication to the last swap", plainLatency);
    report("   timed \"N@now\": swap spread", timedSkew);
    report("   timed \"N@now\": publication to the last swap", timedLatency);
    players.clear();

    // 3. Message load on one player whose show draws every frame.
    auto lone = startPlayer(dir, broker, "load", "loadgroup", {"--file", "turn.smil"});
    if (!lone)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("\n3. messages a player takes (other screens' status, 300 bytes each) while its show turns at 60 "
                "frames a second\n");
    const std::string payload =
        "{\"online\":true,\"screen\":\"x\",\"group\":\"elsewhere\",\"statusAt\":0,\"page\":0,\"shown\":0," +
        std::string(200, ' ') + "}";
    for (int rate : {0, 100, 1000, 3000, 10000}) {
        const double from = unixMs();
        if (rate > 0) {
            const std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                " -q 0 -l -t smilplay/screen/flood/status";
            FILE* pub = popen(command.c_str(), "w");
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < rate * 5; ++i) {
                std::fprintf(pub, "%s\n", payload.c_str());
                if (i % 10 == 9) {
                    std::fflush(pub);
                    std::this_thread::sleep_until(start + std::chrono::duration<double>((i + 1.0) / rate));
                }
            }
            pclose(pub);
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
        const double to = unixMs();
        std::vector<double> late;
        int frames = 0, slow = 0;
        const std::vector<Swap> swaps = readSwaps(lone->swapLog);
        for (size_t i = 1; i < swaps.size(); ++i) {
            if (swaps[i].unixMs < from || swaps[i].unixMs > to)
                continue;
            ++frames;
            const double gap = swaps[i].unixMs - swaps[i - 1].unixMs;
            if (gap > 1.5 * 1000.0 / 60.0)
                ++slow;
            late.push_back(gap);
        }
        std::printf(
            "   %6d messages/s: %4d frames in %.1f s, %3d slow (a gap over 1.5 frames), frame gap p99 %.2f ms\n", rate,
            frames, (to - from) / 1000.0, slow, percentile(late, 0.99));
    }
    lone->process->terminate();
    lone->process->wait(Seconds(20));
    return 0;
}
