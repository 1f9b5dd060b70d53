// Soak of presentation switches: the real player on a virtual display is
// switched N times (default 10,000) between short presentations with
// pictures, texts, a video and a model. Most switches are page commands over
// TCP; every tenth is the end of a show (the player loads the next
// presentation, then returns to the page's one). After every 100 switches the
// player's resident memory and its counts of open descriptors and threads are
// sampled, always right after a switch to the video presentation, so that the
// samples compare like with like.
//
// Usage: soak_switches [switches] [sample interval]
// Prints a table of the samples and a summary. Exit status 0 when the player
// survived every switch, its resident memory grew by at most 10 MB between
// switch 1,000 (a tenth of a shorter run) and the end (medians of ten samples
// at each end), and its
// descriptor and thread counts ended where they were after the first switch;
// 1 otherwise.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kLoading = "Loading presentation: ";
const long kMaxGrowthKb = 10 * 1024;

// The player's standard output, read from the file it is redirected to:
// only what arrived since the last call is searched, so that a long run does
// not rescan megabytes of output for every switch.
class OutputLog {
public:
    explicit OutputLog(const std::string& path) : path_(path) {}

    // Reads what was appended and returns the number of new loads seen.
    int newLoads()
    {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return 0;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        pending_ += chunk;
        int loads = 0;
        std::string::size_type nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (line.compare(0, kLoading.size(), kLoading) == 0) {
                ++loads;
                last_ = line.substr(kLoading.size());
            }
        }
        return loads;
    }
    const std::string& lastLoaded() const { return last_; }

private:
    std::string path_;
    size_t offset_ = 0;
    std::string pending_;
    std::string last_;
};

struct Sample {
    int switchNo;
    long rssKb;
    int fds;
    int threads;
    double seconds;
};

std::string presentation(const std::string& layout, const std::string& body)
{
    return "<smil><head><layout><root-layout>" + layout + "</root-layout></layout></head><body>" + body +
        "</body></smil>\n";
}

} // namespace

int main(int argc, char** argv)
{
    const int switches = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int interval = argc > 2 ? std::atoi(argv[2]) : 100;
    if (switches < 1 || interval < 1) {
        std::fprintf(stderr, "usage: soak_switches [switches >= 1] [sample interval >= 1]\n");
        return 2;
    }

    VirtualDisplay display(640, 360);
    if (!display.start())
        return 1;

    // Four short shows (about half a second each), media from the examples.
    const std::string ex = sourceDir() + "/examples/";
    TempDir work;
    mkdir((work.path() + "/tmp").c_str(), 0755);
    const std::string pictures = work.write(
        "pictures.smil",
        presentation("<regionImage id=\"a\" left=\"0\" top=\"0\" width=\"50\" height=\"50\" fit=\"meet\"/>"
                     "<regionImage id=\"b\" left=\"50\" top=\"0\" width=\"50\" height=\"50\" fit=\"slice\" z=\"1\"/>",
                     "<par><seq><img region=\"a\" src=\"" + ex +
                         "images/koli_finland2.jpg\" dur=\"0.3\"/>"
                         "<img region=\"a\" src=\"" +
                         ex +
                         "images/tall_1to2.png\" dur=\"0.3\"/></seq>"
                         "<img region=\"b\" src=\"" +
                         ex +
                         "images/checker.jpg\" dur=\"0.6\">"
                         "<animate attributeName=\"panZoom\" from=\"0,0,100,100\" to=\"20,20,50,50\" dur=\"0.5\"/>"
                         "</img></par>"));
    const std::string texts = work.write(
        "texts.smil",
        presentation("<regionText id=\"t\" left=\"5\" top=\"5\" width=\"90\" height=\"40\" fontSize=\"30\">title"
                     "</regionText>"
                     "<regionText id=\"u\" left=\"5\" top=\"50\" width=\"90\" height=\"40\"/>",
                     "<par><text region=\"t\" dur=\"0.5\">Koli, Finland: a hill above the lake</text>"
                     "<seq><text region=\"u\" dur=\"0.25\">first</text><text region=\"u\" dur=\"0.25\">second"
                     "</text></seq></par>"));
    const std::string video = work.write(
        "video.smil",
        presentation("<regionImage id=\"screen\" left=\"10\" top=\"10\" width=\"80\" height=\"70\" fit=\"meet\"/>",
                     "<img region=\"screen\" src=\"" + ex + "videos/bench_clip1.mp4\" dur=\"0.6\"/>"));
    const std::string model = work.write(
        "model.smil",
        presentation("<region3D id=\"stage\" left=\"20\" top=\"10\" width=\"60\" height=\"75\" z=\"1\"/>",
                     "<model region=\"stage\" src=\"" + ex +
                         "models/color_bars.osg\" dur=\"0.5\">"
                         "<animate3D select=\"bar_red\" attributeName=\"position\" from=\"0,0,0\" to=\"0,0,6\" "
                         "dur=\"0.4\"/>"
                         "<animate3DCamera attributeName=\"eye\" from=\"-30,-30,10\" to=\"30,-30,10\" dur=\"0.4\"/>"
                         "</model>"));
    const std::vector<std::string> shows = {pictures, texts, video, model};
    const int kVideoPage = 2;
    std::string list = "<presentationList>\n";
    for (const auto& s : shows)
        list += "  <presentation src=\"" + s + "\"/>\n";
    list += "</presentationList>\n";
    const std::string listPath = work.write("list.xml", list);

    // The player's output goes to a file (see OutputLog); exec keeps the pid.
    const int port = freeTcpPort();
    const std::string log = work.path() + "/player.log";
    ProcessOptions options;
    options.args = {"-c", "exec \"$0\" --filelist \"$1\" > \"$2\" 2>/dev/null", binary("smilplay"), listPath, log};
    options.env = {{"DISPLAY", display.name()},
                   {"SMILPLAY_PAGE_LISTEN", "127.0.0.1:" + std::to_string(port)},
                   {"SMILPLAY_MAX_FPS", "100"}};
    options.cwd = work.path();
    Process player("/bin/sh", options);
    if (!player.started() || !waitForTcpPort(port, Seconds(30))) {
        std::fprintf(stderr, "soak_switches: the player did not start its page command server\n");
        return 1;
    }
    OutputLog output(log);

    const auto begin = Clock::now();
    int done = 0; // switches (loads) seen so far, the first load at start-up excluded
    int page = 0;
    bool crashed = false;
    // Waits until `count` more loads have been seen.
    auto awaitLoads = [&](int count, Seconds timeout) {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
        int seen = 0;
        while (seen < count) {
            seen += output.newLoads();
            if (seen >= count)
                break;
            if (!player.running() || Clock::now() >= end)
                return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return seen;
    };
    // One page command to `target` and the load it causes.
    auto switchTo = [&](int target) {
        page = target;
        if (!tcpExchange(port, "page:" + std::to_string(target), Seconds(5)))
            return 0;
        return awaitLoads(1, Seconds(30));
    };

    if (awaitLoads(1, Seconds(30)) != 1) {
        std::fprintf(stderr, "soak_switches: the first presentation was not loaded\n");
        return 1;
    }

    std::vector<Sample> samples;
    auto sample = [&]() {
        // Give the video show its first frames before measuring.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Sample s{done, residentKb(player.pid()), openFdCount(player.pid()), threadCount(player.pid()),
                 std::chrono::duration<double>(Clock::now() - begin).count()};
        samples.push_back(s);
        std::printf("%8d %10ld %6d %8d %9.1f\n", s.switchNo, s.rssKb, s.fds, s.threads, s.seconds);
        std::fflush(stdout);
    };

    std::printf("soak_switches: %d switches over %zu presentations, player pid %d, page port %d\n", switches,
                shows.size(), player.pid(), port);
    std::printf("%8s %10s %6s %8s %9s\n", "switch", "rss_kB", "fds", "threads", "seconds");

    // The first sample: right after the first switch (to the video show).
    done += switchTo(kVideoPage);
    sample();
    int nextSample = interval;
    while (done < switches) {
        if (!player.running()) {
            crashed = true;
            break;
        }
        int got;
        if (done >= nextSample) {
            got = switchTo(page == kVideoPage ? 0 : kVideoPage);
            if (page == kVideoPage) {
                done += got;
                sample();
                nextSample += interval;
                continue;
            }
        } else if (done % 10 == 9) {
            // A show end: the next presentation is loaded, and then the
            // page's one again.
            got = awaitLoads(2, Seconds(30));
        } else {
            got = switchTo((page + 1 + done % 3) % static_cast<int>(shows.size()));
        }
        if (got == 0) {
            std::fprintf(stderr, "soak_switches: no switch after %d (player %s)\n", done,
                         player.running() ? "running" : "gone");
            crashed = !player.running();
            break;
        }
        done += got;
    }
    if (!crashed && samples.back().switchNo != done) {
        if (page == kVideoPage)
            done += switchTo(0);
        done += switchTo(kVideoPage);
        sample();
    }
    crashed = crashed || !player.running();

    // Summary: growth from switch 1,000 (a tenth of a shorter run), when the
    // caches have filled, to the end. The resident size of one sample swings
    // by several MB with what the last show had just allocated, so each end
    // is the median of a window of samples: the ten from that switch on, and
    // the last ten.
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    const int settled = std::min(1000, std::max(1, switches / 10));
    size_t from = 0;
    while (from + 1 < samples.size() && samples[from].switchNo < settled)
        ++from;
    const size_t window = 10;
    auto medianRss = [&](size_t begin, size_t end) {
        std::vector<long> v;
        for (size_t i = begin; i < end && i < samples.size(); ++i)
            v.push_back(samples[i].rssKb);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0L : v[v.size() / 2];
    };
    const long baseRss = medianRss(from, from + window);
    const size_t tail = samples.size() > window ? samples.size() - window : 0;
    const long endRss = medianRss(std::max(tail, from), samples.size());
    const long growth = endRss - baseRss;
    const bool memoryOk = growth <= kMaxGrowthKb;
    const bool fdsOk = last.fds == first.fds;
    const bool threadsOk = last.threads == first.threads;
    std::printf("\nsummary: %d switches in %.0f s (%.1f ms per switch)%s\n", done, last.seconds,
                done > 0 ? 1000.0 * last.seconds / done : 0.0, crashed ? ", THE PLAYER IS GONE" : "");
    std::printf("  resident memory: %ld kB after switch %d; median %ld kB over the samples from switch %d on, "
                "%ld kB over the last ones (to switch %d): growth %+ld kB (limit %ld kB) %s\n",
                first.rssKb, first.switchNo, baseRss, samples[from].switchNo, endRss, last.switchNo, growth,
                kMaxGrowthKb, memoryOk ? "ok" : "TOO MUCH");
    long lo = first.rssKb, hi = first.rssKb;
    for (const Sample& s : samples) {
        lo = std::min(lo, s.rssKb);
        hi = std::max(hi, s.rssKb);
    }
    std::printf("  resident memory over all samples: %ld .. %ld kB\n", lo, hi);
    std::printf("  open descriptors: %d after the first switch, %d at the end %s\n", first.fds, last.fds,
                fdsOk ? "ok" : "DIFFERENT");
    std::printf("  threads: %d after the first switch, %d at the end %s\n", first.threads, last.threads,
                threadsOk ? "ok" : "DIFFERENT");
    const bool ok = !crashed && done >= switches && memoryOk && fdsOk && threadsOk;
    std::printf("soak_switches: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
