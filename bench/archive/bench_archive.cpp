// Cost of answering the player's archive queries: evaluation in the archive
// database alone (a generated archive of 1 000 or 10 000 images, one entity
// per 10 images), and the whole HTTP round trip to archive_server with its
// sample archive as the player makes it (a new connection per query): alone,
// from 1, 10 and 50 clients at once, and beside 200 silent (and 50
// trickling) clients, and 3,000 silent and 64 trickling ones.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "archiveServerProcess.h"
#include "engine/archiveProtocol.h"
#include "harness.h"
#include "slowClients.h"

namespace {

using archiveProtocol::noteQuery;
using archiveProtocol::recordImagesQuery;

// An archive of `images` images in a database of its own.
struct Generated {
    harness::TempDir dir;
    std::unique_ptr<archive::Archive> db;
    explicit Generated(int images)
    {
        std::string xml = "<archive>";
        for (int e = 0; e < images / 10; ++e)
            xml +=
                "<entity id='e" + std::to_string(e) + "' type='Place' name='Place number " + std::to_string(e) + "'/>";
        for (int i = 0; i < images; ++i)
            xml += "<image filename='img" + std::to_string(i) + "' year='" + std::to_string(1900 + i % 100) +
                "' note='Picture " + std::to_string(i) + " of the harbour'><represents entity='e" +
                std::to_string(i / 10) + "'/></image>";
        xml += "</archive>";
        dir.write("archive.xml", xml);
        std::string error;
        db = archive::Archive::open(dir.path() + "/archive.sqlite", error);
        if (!db || !db->loadSample(dir.path(), error))
            std::abort();
    }
};

Generated& generated(int images)
{
    static Generated small(1000), large(10000);
    return images == 1000 ? small : large;
}

void BM_NoteQuery(benchmark::State& state)
{
    Generated& g = generated(static_cast<int>(state.range(0)));
    int k = 0;
    for (auto _ : state) {
        archive::Answer a = g.db->answer(noteQuery("img" + std::to_string(k++ % state.range(0))));
        benchmark::DoNotOptimize(a.xml);
    }
}
BENCHMARK(BM_NoteQuery)->Arg(1000)->Arg(10000);

void BM_RecordImagesQuery(benchmark::State& state)
{
    Generated& g = generated(static_cast<int>(state.range(0)));
    int k = 0;
    for (auto _ : state) {
        archive::Answer a = g.db->answer(recordImagesQuery("e" + std::to_string(k++ % (state.range(0) / 10))));
        if (a.findings != 10)
            state.SkipWithError("expected 10 images per record");
    }
}
BENCHMARK(BM_RecordImagesQuery)->Arg(1000)->Arg(10000);

void BM_WordOfNoteQuery(benchmark::State& state)
{
    Generated& g = generated(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        archive::Answer a = g.db->answer("<search><Creation><has_created><Digital_Image><has_note><word>Picture 77 "
                                         "</word></has_note></Digital_Image></has_created></Creation></search>");
        benchmark::DoNotOptimize(a.xml);
    }
}
BENCHMARK(BM_WordOfNoteQuery)->Arg(1000)->Arg(10000);

// One query over HTTP to archive_server with the sample archive, as the
// player sends it: form field "xml", a new connection each time.
void BM_HttpRoundTrip(benchmark::State& state)
{
    harness::TempDir dir;
    int port = 0;
    std::unique_ptr<harness::Process> server =
        harness::startArchiveServer({"--db", dir.path() + "/archive.sqlite"}, port);
    if (port <= 0) {
        state.SkipWithError("archive_server did not start");
        return;
    }
    const std::string body = harness::queryFormBody("<search><CRM_Entity id='koli'/></search>");
    int requests = 0;
    for (auto _ : state) {
        harness::HttpResponse r = harness::httpPost(port, archiveProtocol::kEndpointPath, body, harness::Seconds(5));
        if (r.status != 200)
            state.SkipWithError("no answer");
        // The server logs a line per request; its output pipe must not fill.
        if (++requests % 100 == 0) {
            state.PauseTiming();
            server->out();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_HttpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// archive_server with the sample archive, shared by the benchmarks below.
// Its log (a line per request) is read by a thread of its own, so that the
// output pipe never fills and stalls the server.
struct SampleServer {
    harness::TempDir dir;
    std::unique_ptr<harness::Process> process;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread drain;
    SampleServer()
    {
        process = harness::startArchiveServer({"--db", dir.path() + "/archive.sqlite"}, port);
        if (port <= 0)
            return;
        drain = std::thread([this] {
            while (!stop) {
                process->countInOutput(""); // reads what is there, counts nothing
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SampleServer()
    {
        stop = true;
        if (drain.joinable())
            drain.join();
    }
};

SampleServer& sampleServer()
{
    static SampleServer server;
    return server;
}

// The shared server, or nullptr (and the benchmark skipped) if it did not start.
SampleServer* sampleServerFor(benchmark::State& state)
{
    SampleServer& server = sampleServer();
    if (server.port > 0)
        return &server;
    state.SkipWithError("archive_server did not start");
    return nullptr;
}

// One typical query of a show per iteration, on a new connection: the
// pictures of one record on the sample archive, as the player composes and
// sends it.
void postTypicalQueries(benchmark::State& state, int port)
{
    static const std::string body = harness::queryFormBody(recordImagesQuery("koli"));
    for (auto _ : state) {
        harness::HttpResponse r = harness::httpPost(port, archiveProtocol::kEndpointPath, body, harness::Seconds(10));
        if (r.status != 200)
            state.SkipWithError("no answer");
    }
}

// Queries per second from N clients at once (items_per_second over all
// threads), each query on a new connection.
void BM_ConcurrentClients(benchmark::State& state)
{
    const SampleServer* server = sampleServerFor(state);
    if (!server)
        return;
    postTypicalQueries(state, server->port);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentClients)->Threads(1)->Threads(10)->Threads(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The time to answer one query while clients hold a connection without
// sending anything (and, with the second argument, more clients trickle a
// request header line every 300 ms), from as many addresses as the third
// argument says. The server drops them at its header deadline of 3 s, so
// each run stays below that.
void BM_QueryBesideSlowClients(benchmark::State& state)
{
    const SampleServer* server = sampleServerFor(state);
    if (!server)
        return;
    if (!harness::raiseDescriptorLimit(static_cast<int>(state.range(0) + state.range(1)) + 512)) {
        state.SkipWithError("not enough descriptors (RLIMIT_NOFILE)");
        return;
    }
    harness::SlowClients slow(server->port, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                              archiveProtocol::kEndpointPath, static_cast<int>(state.range(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all taken by the server

    postTypicalQueries(state, server->port);
    slow.stopTrickling();
    state.counters["held"] = slow.allHeld();
}
BENCHMARK(BM_QueryBesideSlowClients)
    ->Args({0, 0, 1})
    ->Args({200, 0, 200})
    ->Args({200, 50, 200})
    ->Args({3000, 64, 200})
    ->UseRealTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
