// What hostile clients do to archive_server: bodies that are costly to read
// and crowds of connections that never finish their request.
//
//   1. Bodies: a query nested 60,000 levels deep (420 KB encoded), one nested
//      30,000 levels, bodies of 250 KB, 500 KB and 1 MB of "&", and one
//      element with 90,000 attributes. For each: the time to the answer, its
//      status, and whether the server still runs (a dead one is restarted).
//   2. Crowds: N silent and 64 trickling clients (a header line every
//      300 ms), from one address or from 200, then 10 queries one after
//      another: median and slowest answer, and the server's descriptors and
//      threads while the crowd is there.
//
// Usage: soak_archiveAttacks [--server PATH] [--quick]
//   --server PATH  another archive_server to measure (e.g. an older build)
//   --quick        crowds of at most 1,000
// Exit status 0 when every body was answered within a second and every query
// beside a crowd within 50 ms (median), 1 otherwise.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archiveServerProcess.h"
#include "engine/archiveProtocol.h"
#include "harness.h"
#include "slowClients.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPath = archiveProtocol::kEndpointPath;

std::string repeat(const std::string& s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t k = 0; k < n; ++k)
        out += s;
    return out;
}

struct Server {
    std::string program;
    TempDir dir;
    std::unique_ptr<Process> process;
    int port = 0;

    bool start()
    {
        static const std::string kListening = "listening on 127.0.0.1:";
        ProcessOptions o;
        o.args = {"--db", dir.path() + "/archive.sqlite", "--port", "0"};
        // Its log is not read here: a file never holds it up.
        o.stdoutTo = ProcessOptions::Output::File;
        process = std::make_unique<Process>(program, o);
        port = 0;
        if (process->waitForOutput(kListening, Seconds(20))) {
            const std::string out = process->out();
            port = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
        }
        return port > 0;
    }
};

double secondsOf(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

} // namespace

int main(int argc, char** argv)
{
    Server server;
    server.program = binary("archive_server");
    bool quick = false;
    for (int k = 1; k < argc; ++k) {
        if (!std::strcmp(argv[k], "--server") && k + 1 < argc)
            server.program = argv[++k];
        else if (!std::strcmp(argv[k], "--quick"))
            quick = true;
    }
    if (!raiseDescriptorLimit(8000)) {
        std::fprintf(stderr, "soak_archiveAttacks: cannot have 8000 descriptors (RLIMIT_NOFILE)\n");
        return 1;
    }
    if (!server.start()) {
        std::fprintf(stderr, "soak_archiveAttacks: %s did not start\n", server.program.c_str());
        return 1;
    }
    std::printf("archive_server: %s\n\n", server.program.c_str());
    bool good = true;
    const std::string koli = "xml=" + formValue("<search><CRM_Entity id='koli'/></search>");

    std::string attributes = "xml=<search><CRM_Entity";
    for (int k = 0; k < 90000; ++k)
        attributes += " a" + std::to_string(k) + "=''";
    attributes += "/></search>";
    const struct {
        const char* name;
        std::string body;
    } bodies[] = {
        {"60,000 levels (form-encoded)", "xml=" + formValue("<search>" + repeat("<a>", 60000))},
        {"30,000 levels, closed", "xml=" + repeat("<a>", 30000) + repeat("</a>", 30000)},
        {"250 KB of &", std::string(250 * 1024, '&')},
        {"500 KB of &", std::string(500 * 1024, '&')},
        {"1 MB of &", std::string(1024 * 1024, '&')},
        {"90,000 attributes", attributes},
    };
    std::printf("%-30s %9s %7s %8s %s\n", "body", "bytes", "status", "seconds", "server");
    for (const auto& b : bodies) {
        const auto begin = Clock::now();
        HttpResponse r = httpPost(server.port, kPath, b.body, Seconds(60));
        const double seconds = secondsOf(begin);
        // A server that died of it may take a moment to be seen gone.
        const bool alive = !eventually([&] { return !server.process->running(); }, Seconds(0.5));
        std::printf("%-30s %9zu %7ld %8.3f %s\n", b.name, b.body.size(), r.status, seconds, alive ? "alive" : "DIED");
        std::fflush(stdout);
        good = good && seconds < 1.0 && alive && r.status == 200;
        if (!alive && !server.start())
            return 1;
    }

    std::printf("\n%-8s %-10s %-10s %10s %10s %12s %8s\n", "silent", "trickling", "addresses", "median ms",
                "slowest ms", "descriptors", "threads");
    const int baseline = settledFdCount(server.process->pid());
    const struct {
        int silent, trickling, addresses;
    } crowds[] = {{464, 64, 1}, {1000, 64, 1}, {3000, 64, 1}, {1000, 64, 200}, {3000, 64, 200}};
    for (const auto& c : crowds) {
        if (quick && c.silent > 1000)
            continue;
        double median = 0, slowest = 0;
        int descriptors = 0, threads = 0;
        {
            SlowClients crowd(server.port, c.silent, c.trickling, kPath, c.addresses);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<double> times;
            for (int k = 0; k < 10; ++k) {
                const auto begin = Clock::now();
                HttpResponse r = httpPost(server.port, kPath, koli, Seconds(60));
                times.push_back(secondsOf(begin) * 1000.0);
                if (r.status != 200)
                    good = false;
                descriptors = std::max(descriptors, openFdCount(server.process->pid()) - baseline);
                threads = std::max(threads, threadCount(server.process->pid()));
            }
            std::sort(times.begin(), times.end());
            median = times[times.size() / 2];
            slowest = times.back();
        }
        std::printf("%-8d %-10d %-10d %10.1f %10.1f %12d %8d\n", c.silent, c.trickling, c.addresses, median, slowest,
                    descriptors, threads);
        std::fflush(stdout);
        good = good && median < 50.0;
        // The crowd has gone: the server lets go of it before the next one.
        eventually([&] { return settledFdCount(server.process->pid()) <= baseline; }, Seconds(30));
    }
    server.process->terminate();
    server.process->wait(Seconds(10));
    return good ? 0 : 1;
}
