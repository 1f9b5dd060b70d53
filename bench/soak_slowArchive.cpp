// A slow archive against the running player, on a 1920 x 1080 virtual display:
// the archive server behind a proxy on loopback that holds every connection
// for D seconds (default 8) before it passes it on. Page 0 fades a full-screen
// picture, so that the player draws every frame; its swaps are read from the
// swap log (SMILPLAY_TEST_SWAP_LOG).
//
//   1. "page:1", a show of one query (the pictures of Koli): the longest
//      interval between swapped frames while the query is under way.
//   2. "page:2", a show of one query for the three places of the archive,
//      each a record whose pictures are asked for by a query of its own: the
//      same, over all of its queries.
//   3. "page:1", and while its query waits "page:0" (back to the show that
//      plays on) or "page:3" (a page read ahead): the time to the switch line
//      and to the page's first swapped frame after the command.
//   4. "page:1", and SIGTERM while its query waits: the time to the player's
//      end, its exit status and whether the play log is whole; beside it,
//      SIGTERM to another player on page 0 with no query under way.
//   5. Another player with the answer cache (SMILPLAY_ARCHIVE_CACHE) on a
//      list of one short archive show, the archive reached directly: once an
//      answer is kept, the archive server is stopped; at the show's end its
//      query fails, and the player must play on with the kept answer.
//
// Usage: soak_slowArchive [D seconds]
// Exit status 1 when a bound is missed: a gap over 0.5 s, a page command
// later than 1 s, a stop slower than 2 s, the player ended in step 5.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archiveServerProcess.h"
#include "colourPages.h"
#include "harness.h"
#include "pageCommand.h"
#include "slowProxy.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kReply = "I got your message";
const std::string kChanging = "************* CHANGING  presentation!************** ";
const double kMaxGapSeconds = 0.5;
const double kMaxCommandSeconds = 1.0;
const double kMaxStopSeconds = 2.0;

// Wall-clock microseconds since 1970, the swap log's clock.
long long wallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One line of the swap log.
struct Swap {
    long long micros;
    int show;
    double seconds;
};

std::vector<Swap> readSwaps(const std::string& path)
{
    std::ifstream in(path);
    std::vector<Swap> swaps;
    Swap s{};
    while (in >> s.micros >> s.show >> s.seconds)
        swaps.push_back(s);
    return swaps;
}

// The longest interval (seconds) between swapped frames that overlaps
// [from, to] (wall-clock microseconds), counting from `from` to the first
// swap in it and from the last swap to `to` as intervals too; the frames in
// it in `frames`.
double longestGap(const std::vector<Swap>& swaps, long long from, long long to, int& frames)
{
    long long previous = from, longest = 0;
    frames = 0;
    for (const Swap& s : swaps) {
        if (s.micros <= from)
            continue;
        if (s.micros > to) {
            longest = std::max(longest, std::min(s.micros, to) - previous);
            previous = to;
            break;
        }
        ++frames;
        longest = std::max(longest, s.micros - previous);
        previous = s.micros;
    }
    longest = std::max(longest, to - previous);
    return longest / 1e6;
}

// The first swap of `show` after `from` (wall-clock microseconds), or null.
const Swap* firstSwapOf(const std::vector<Swap>& swaps, int show, long long from)
{
    for (const Swap& s : swaps)
        if (s.micros > from && s.show == show)
            return &s;
    return nullptr;
}

// A picture show of the archive: `query` (escaped for the attribute), each
// picture `imageDur` seconds.
std::string archiveShow(const std::string& query, int imageDur)
{
    return "<smil><head><layout><root-layout>"
           "<regionImage id='images' left='0' top='0' width='50' height='60' fit='fill'/>"
           "<regionText id='ORV_imageNote' left='0' top='62' width='100' height='18' fontSize='40'/>"
           "<regionText id='ORV_recordName' left='0' top='82' width='100' height='18' fontSize='40'/>"
           "</root-layout></layout></head><body><query imageDur='" +
        std::to_string(imageDur) + "' src=\"" + query + "\"/></body></smil>";
}

ProcessOptions playerOptions(const VirtualDisplay& display, const TempDir& dir, int pagePort, int archivePort)
{
    ProcessOptions o;
    o.args = {"--filelist", "list.xml"};
    o.cwd = dir.path();
    o.env["DISPLAY"] = display.name();
    o.env["OSG_MULTI_SAMPLES"] = "0";
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(pagePort);
    o.env["SMILPLAY_ARCHIVE"] = "127.0.0.1:" + std::to_string(archivePort);
    o.env["SMILPLAY_THUMBNAILS"] = sourceDir() + "/archive/sample/thumbnails";
    o.unsetEnv = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    return o;
}

void printTail(Process& p)
{
    const std::string out = p.out(), err = p.err();
    std::printf("last output:\n%s\nstandard error:\n%s\n",
                out.substr(out.size() > 2000 ? out.size() - 2000 : 0).c_str(),
                err.substr(err.size() > 2000 ? err.size() - 2000 : 0).c_str());
}

// Waits until the swap log has `frames` more frames of `show` than now.
bool waitForFrames(const std::string& log, int show, size_t frames, Seconds timeout)
{
    auto count = [&] {
        const std::vector<Swap> swaps = readSwaps(log);
        return static_cast<size_t>(
            std::count_if(swaps.begin(), swaps.end(), [&](const Swap& s) { return s.show == show; }));
    };
    const size_t before = count();
    return eventually([&] { return count() >= before + frames; }, timeout);
}

} // namespace

int main(int argc, char** argv)
{
    const int delaySeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const auto delay = std::chrono::seconds(delaySeconds);
    const Seconds generous(delaySeconds * 4 + 30);

    VirtualDisplay display(1920, 1080);
    if (!display.start())
        return 1;
    TempDir dir;
    if (!writeColourPages(dir))
        return 1;
    dir.write("tmp/.keep", "");
    // Page 0: a full-screen picture fading in over ten minutes, drawn anew
    // every frame.
    dir.write("fading.smil",
              "<smil><head><layout><root-layout><regionImage id='bg' left='0' top='0' width='100' "
              "height='100' fit='fill'/></root-layout></layout></head><body><img region='bg' "
              "src='a.png' dur='600'><animate attributeName='alpha' from='0.2' to='1' dur='600'/>"
              "</img></body></smil>");
    // One query: the pictures of Koli. Three records: the places, each
    // followed by the query for its pictures.
    dir.write("koli.smil",
              archiveShow("&lt;search&gt;&lt;Creation&gt;&lt;has_created&gt;&lt;Digital_Image&gt;&lt;represents&gt;"
                          "&lt;CRM_Entity id='koli'/&gt;&lt;/represents&gt;&lt;/Digital_Image&gt;&lt;/has_created&gt;"
                          "&lt;/Creation&gt;&lt;/search&gt;",
                          5));
    dir.write("places.smil", archiveShow("&lt;search&gt;&lt;CRM_Entity type='Place'/&gt;&lt;/search&gt;", 5));
    dir.write("list.xml",
              "<presentationList><presentation src='fading.smil'/><presentation src='koli.smil'/>"
              "<presentation src='places.smil'/><presentation src='c.smil'/></presentationList>");

    int archivePort = 0;
    std::unique_ptr<Process> server = startArchiveServer({"--db", dir.path() + "/archive.sqlite"}, archivePort);
    if (archivePort <= 0) {
        std::fprintf(stderr, "the archive server did not start:\n%s\n", server->err().c_str());
        return 1;
    }
    SlowProxy proxy(archivePort, delay);
    if (proxy.port() <= 0)
        return 1;

    const int pagePort = freeTcpPort();
    const std::string swapLog = dir.path() + "/swaps.log";
    const std::string playLog = dir.path() + "/play.log";
    ProcessOptions o = playerOptions(display, dir, pagePort, proxy.port());
    o.env["SMILPLAY_TEST_SWAP_LOG"] = swapLog;
    o.env["SMILPLAY_PLAYLOG"] = playLog;
    auto player = std::make_unique<Process>(binary("smilplay"), o);
    if (!player->waitForOutput("Starting region flow: bg\n", Seconds(60)) || !waitForTcpPort(pagePort, Seconds(10)) ||
        !waitForFrames(swapLog, 0, 60, Seconds(60))) {
        std::fprintf(stderr, "the player did not start\n");
        printTail(*player);
        return 1;
    }
    std::printf("archive behind a proxy that holds each connection %d s; page 0 fades a 1920x1080 picture\n",
                delaySeconds);
    bool ok = true;
    auto command = [&](const std::string& text) {
        const std::string reply = pageCommand(pagePort, text, Seconds(10));
        if (reply != kReply)
            std::printf("  %s answered \"%s\"\n", text.c_str(), reply.c_str());
        return reply == kReply;
    };
    auto backToPage0 = [&] {
        command("page:0");
        eventually(
            [&] {
                const std::vector<Swap> s = readSwaps(swapLog);
                return !s.empty() && s.back().show == 0;
            },
            generous);
        waitForFrames(swapLog, 0, 30, Seconds(30));
    };

    // 1 and 2: the longest gap while a show's queries wait.
    struct Case {
        const char* what;
        int page;
        int queries;
    };
    for (const Case& c : {Case{"one query (koli.smil)", 1, 1}, Case{"three records (places.smil)", 2, 4}}) {
        proxy.newRound();
        const int before = proxy.answered();
        if (!command("page:" + std::to_string(c.page))) {
            ok = false;
            continue;
        }
        const bool answered = eventually([&] { return proxy.answered() >= before + c.queries; }, generous);
        const long long from = proxy.firstAccept();
        const Swap* in = nullptr;
        std::vector<Swap> swaps;
        eventually(
            [&] {
                swaps = readSwaps(swapLog);
                in = firstSwapOf(swaps, c.page, from);
                return in != nullptr;
            },
            generous);
        const long long to = proxy.lastPassed();
        int frames = 0;
        const double gap = answered && from && to ? longestGap(swaps, from, to, frames) : 99.0;
        // The frame that brings the new page in, after the last page 0 frame.
        double swapIn = -1;
        if (in) {
            const auto it = std::find_if(swaps.begin(), swaps.end(), [&](const Swap& s) { return &s == in; });
            if (it != swaps.begin())
                swapIn = ((it)->micros - (it - 1)->micros) / 1e6;
        }
        std::printf("%s: %d of %d queries passed on, %.2f s from the first connection to the last; "
                    "%d frames meanwhile, longest interval %.3f s; the page's first frame %.3f s after the last of "
                    "page 0 (%.2f s after the last query was passed on)\n",
                    c.what, proxy.answered() - before, c.queries, (to - from) / 1e6, frames, gap, swapIn,
                    in ? (in->micros - to) / 1e6 : -1.0);
        ok = ok && answered && in && gap <= kMaxGapSeconds;
        backToPage0();
    }

    // 3: a page command while page 1's query waits: "page:0", back to the
    // show that still plays (it plays on, page 1 is given up), and "page:3",
    // a page read ahead.
    for (int target : {0, 3}) {
        const int before = proxy.connections();
        proxy.newRound();
        command("page:1");
        eventually([&] { return proxy.connections() > before; }, generous);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2000, delaySeconds * 500)));
        const int answeredBefore = proxy.answered();
        const size_t from = player->out().size();
        const long long sent = wallMicros();
        const auto sentAt = Clock::now();
        command("page:" + std::to_string(target));
        const bool line = player->waitForOutput(kChanging + std::to_string(target) + "\n", Seconds(10), from);
        const double lineSeconds = line ? std::chrono::duration<double>(Clock::now() - sentAt).count() : 99.0;
        // Page 3: its first swapped frame. Page 0: its frames go on; the
        // first one after the command, and the longest interval in the
        // second after it.
        std::vector<Swap> swaps;
        const Swap* first = nullptr;
        eventually(
            [&] {
                swaps = readSwaps(swapLog);
                first = firstSwapOf(swaps, target, sent);
                return first && swaps.back().micros > sent + 1000000;
            },
            Seconds(10));
        const double frameSeconds = first ? (first->micros - sent) / 1e6 : 99.0;
        int frames = 0;
        const double gap = longestGap(swaps, sent, sent + 1000000, frames);
        const long long passed = proxy.lastPassed();
        const bool during = first && (passed == 0 || passed > first->micros);
        std::printf("\"page:%d\" during the query of page 1: switch line after %.3f s, first frame of page %d after "
                    "%.3f s, longest interval in the second after the command %.3f s (the query %s)\n",
                    target, lineSeconds, target, frameSeconds, gap, during ? "still waiting" : "ALREADY PASSED ON");
        ok = ok && line && first && frameSeconds <= kMaxCommandSeconds && gap <= kMaxGapSeconds;
        // The answer comes and is thrown away: page 1 must not come.
        eventually([&] { return proxy.answered() > answeredBefore; }, generous);
        waitForFrames(swapLog, target, 30, Seconds(30));
        const bool stayed = !firstSwapOf(readSwaps(swapLog), 1, sent);
        std::printf("  after the answer the player stays on page %d: %s\n", target, stayed ? "yes" : "NO");
        ok = ok && stayed;
        if (target != 0)
            backToPage0();
    }

    // 4: SIGTERM while page 1's query waits.
    {
        const int before = proxy.connections();
        command("page:1");
        eventually([&] { return proxy.connections() > before; }, generous);
        std::this_thread::sleep_for(std::chrono::seconds(std::min(2, delaySeconds / 2)));
        const auto sent = Clock::now();
        player->terminate();
        std::optional<int> status = player->wait(Seconds(60));
        const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        std::ifstream in(playLog);
        std::vector<std::string> lines;
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), line;
        std::istringstream text(all);
        bool whole = !all.empty() && all.back() == '\n';
        while (std::getline(text, line)) {
            lines.push_back(line);
            whole = whole && !line.empty() && line.front() == '{' && line.back() == '}';
        }
        const bool fade = all.find("a.png") != std::string::npos;
        std::printf("SIGTERM during the query of page 1: ended after %.3f s with status %d; play log: %zu lines, "
                    "%s, the fading picture %s\n",
                    status ? seconds : -1.0, status ? *status : -1, lines.size(), whole ? "whole" : "NOT WHOLE",
                    fade ? "in it" : "MISSING");
        if (!lines.empty())
            std::printf("  last line: %s\n", lines.back().c_str());
        ok = ok && status && *status == 0 && seconds <= kMaxStopSeconds && whole && fade;
        if (!status)
            printTail(*player);
    }
    player.reset();
    // For comparison: SIGTERM to the same player on page 0 with no query.
    {
        ProcessOptions quiet = o;
        quiet.env["SMILPLAY_PLAYLOG"] = dir.path() + "/quiet.log";
        quiet.env["SMILPLAY_TEST_SWAP_LOG"] = dir.path() + "/quietSwaps.log";
        Process p(binary("smilplay"), quiet);
        if (p.waitForOutput("Starting region flow: bg\n", Seconds(60)) &&
            waitForFrames(dir.path() + "/quietSwaps.log", 0, 120, Seconds(60))) {
            const auto sent = Clock::now();
            p.terminate();
            const std::optional<int> status = p.wait(Seconds(30));
            std::printf("  SIGTERM on page 0 with no query under way: ended after %.3f s with status %d\n",
                        std::chrono::duration<double>(Clock::now() - sent).count(), status ? *status : -1);
        }
    }

    // 5: the answer cache, and the archive down at a show's end.
    {
        TempDir cacheDir;
        if (!writeColourPages(cacheDir))
            return 1;
        cacheDir.write("tmp/.keep", "");
        cacheDir.write("koli.smil",
                       archiveShow("&lt;search&gt;&lt;Creation&gt;&lt;has_created&gt;&lt;Digital_Image&gt;&lt;"
                                   "represents&gt;&lt;CRM_Entity id='koli'/&gt;&lt;/represents&gt;&lt;/"
                                   "Digital_Image&gt;&lt;/has_created&gt;&lt;/Creation&gt;&lt;/search&gt;",
                                   1));
        cacheDir.write("list.xml", "<presentationList><presentation src='koli.smil'/></presentationList>");
        const int port = freeTcpPort();
        const std::string log = cacheDir.path() + "/swaps.log";
        ProcessOptions co = playerOptions(display, cacheDir, port, archivePort);
        co.env["SMILPLAY_ARCHIVE_CACHE"] = cacheDir.path() + "/cache";
        co.env["SMILPLAY_TEST_SWAP_LOG"] = log;
        Process cached(binary("smilplay"), co);
        const bool kept = cached.waitForOutput("www ok\n", Seconds(60));
        cached.waitForOutput("Starting region flow: images\n", Seconds(60));
        const long long down = wallMicros();
        server->terminate();
        server->wait(Seconds(10));
        const bool failed = cached.waitForOutput("Error: [", Seconds(60));
        const bool fromCache = cached.waitForOutput("from the cache\n", Seconds(60));
        // Two more loops of the show (3 pictures of 1 s each) on the kept answer.
        std::this_thread::sleep_for(std::chrono::seconds(7));
        const bool running = cached.running();
        int frames = 0;
        const std::vector<Swap> swaps = readSwaps(log);
        const double gap = longestGap(swaps, down, wallMicros(), frames);
        std::printf("answer cache, archive stopped during the show: answer kept %s, failed query %s, played on "
                    "from the cache %s, still running 7 s later: %s (%d frames since the stop, longest interval "
                    "%.3f s)\n",
                    kept ? "yes" : "NO", failed ? "yes" : "NO", fromCache ? "yes" : "NO", running ? "yes" : "NO",
                    frames, gap);
        ok = ok && kept && failed && fromCache && running;
        if (!running)
            printTail(cached);
        cached.terminate();
        cached.wait(Seconds(10));
    }

    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
