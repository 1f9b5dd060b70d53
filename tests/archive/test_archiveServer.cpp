// archive_server as a program: options, the database file, the form field
// "xml" over HTTP, the log line per request, stopping; hostile bodies, slow
// clients by the thousand and the connection limits.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "archiveServerProcess.h"
#include "engine/archiveProtocol.h"
#include "harness.h"
#include "slowClients.h"

using namespace harness;
using testing::HasSubstr;

namespace {

const char* const kPath = archiveProtocol::kEndpointPath;

// The server on a port of its own choice, with a small archive of the test.
class ArchiveServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_.write("sample/archive.xml",
                   "<archive><entity id='koli' type='Place' name='Koli'/>"
                   "<entity id='s' type='Place' name='Sauna &amp; Sons + 100%'/>"
                   "<image filename='a' year='1932' note='Harbour'><represents entity='koli'/></image></archive>");
    }
    std::unique_ptr<Process> start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--db", dir_.path() + "/archive.sqlite", "--sample", dir_.path() + "/sample"};
        args.insert(args.end(), extra.begin(), extra.end());
        return startArchiveServer(args, port_);
    }
    TempDir dir_;
    int port_ = 0;
};

TEST_F(ArchiveServer, AnswersTheFormFieldAndLogsEachRequest)
{
    auto server = start();
    ASSERT_GT(port_, 0) << server->out() << server->err();
    EXPECT_THAT(server->out(),
                HasSubstr("created " + dir_.path() + "/archive.sqlite from " + dir_.path() + "/sample\n"));
    EXPECT_THAT(server->out(), HasSubstr("1 images, 2 entities\n"));

    // "&", "+" and "%" inside the value arrive as written.
    std::string query = "<search><CRM_Entity><is_identified_by><name>Sauna &amp; Sons + 100%</name>"
                        "</is_identified_by></CRM_Entity></search>";
    HttpResponse r = httpPost(port_, kPath, "xml=" + formValue(query), Seconds(10));
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("<CRM_Entity id=\"s\" type=\"Place\" name=\"Sauna &amp; Sons + 100%\" />"));
    EXPECT_TRUE(
        server->waitForOutput("127.0.0.1 POST " + std::string(kPath) + " 200 1 findings: " + query + "\n", Seconds(5)))
        << server->out();

    // No field, a malformed query, another path: answered, each with its line.
    r = httpPost(port_, kPath, "other=1", Seconds(10));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<results />\n");
    EXPECT_TRUE(server->waitForOutput(" 200 malformed (no form field xml): \n", Seconds(5))) << server->out();

    r = httpPost(port_, kPath, "xml=%3Csearch%3E%3CPerson%2F%3E%3C%2Fsearch%3E", Seconds(10));
    EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<results />\n");
    EXPECT_TRUE(server->waitForOutput(
        " 200 malformed (unexpected element Person in search): <search><Person/></search>\n", Seconds(5)))
        << server->out();

    r = httpPost(port_, "/other", "xml=x", Seconds(10));
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(server->waitForOutput("127.0.0.1 POST /other 404\n", Seconds(5))) << server->out();

    // A query with a line break is still one log line.
    r = httpPost(port_, kPath, "xml=" + formValue("<search>\n<CRM_Entity id='koli'/>\n</search>"), Seconds(10));
    EXPECT_THAT(r.body, HasSubstr("name=\"Koli\""));
    EXPECT_TRUE(server->waitForOutput("1 findings: <search> <CRM_Entity id='koli'/> </search>\n", Seconds(5)))
        << server->out();

    server->terminate();
    auto status = server->wait(Seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_THAT(server->out(), HasSubstr("stopped\n"));
}

TEST_F(ArchiveServer, KeepsAnExistingDatabase)
{
    {
        auto first = start();
        ASSERT_GT(port_, 0) << first->err();
        first->terminate();
        ASSERT_TRUE(first->wait(Seconds(10)).has_value());
    }
    // A second start uses the file as it is; the sample is not added again.
    // A third one on the same port cannot listen.
    dir_.write("sample/archive.xml", "<archive/>");
    port_ = 0;
    auto second = start();
    ASSERT_GT(port_, 0) << second->err();
    EXPECT_EQ(second->out().find("created"), std::string::npos) << second->out();
    EXPECT_THAT(second->out(), HasSubstr("1 images, 2 entities\n"));
    HttpResponse r = httpPost(port_, kPath, "xml=" + formValue("<search><Creation/></search>"), Seconds(10));
    EXPECT_THAT(r.body, HasSubstr("filename=\"a\""));

    ProcessOptions o;
    o.args = {"--db",     dir_.path() + "/other.sqlite", "--port", std::to_string(port_),
              "--sample", dir_.path() + "/sample"};
    RunResult third = run(binary("archive_server"), o, Seconds(20));
    ASSERT_TRUE(third.status.has_value());
    EXPECT_EQ(*third.status, 1);
    EXPECT_THAT(third.err, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port_)));
}

TEST_F(ArchiveServer, RefusesBadStarts)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::string db = dir_.path() + "/x.sqlite";
    const Case cases[] = {
        {"no database", {"--port", "0"}, 2, "--db is required"},
        {"option without value", {"--db"}, 2, "missing value of --db"},
        {"unknown option", {"--db", db, "--colour", "red"}, 2, "unknown option --colour"},
        {"bad port", {"--db", db, "--port", "70000"}, 2, "bad port 70000"},
        {"no threads", {"--db", db, "--threads", "0"}, 2, "bad number of threads 0"},
        {"no connections", {"--db", db, "--connections", "0"}, 2, "bad number of connections 0"},
        {"per address not a number", {"--db", db, "--per-address", "x"}, 2, "bad number of connections per address x"},
        {"missing sample",
         {"--db", db, "--port", "0", "--sample", dir_.path() + "/none"},
         1,
         "cannot load the sample archive"},
    };
    for (const Case& c : cases) {
        ProcessOptions o;
        o.args = c.args;
        RunResult r = run(binary("archive_server"), o, Seconds(20));
        ASSERT_TRUE(r.status.has_value()) << c.name;
        EXPECT_EQ(*r.status, c.status) << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    }

    ProcessOptions o;
    o.args = {"--version"};
    RunResult version = run(binary("archive_server"), o, Seconds(20));
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, testing::MatchesRegex("archive_server [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// Form bodies up to the server's own limit of 1 MB are read, far beyond the
// 8 KB that the HTTP library would parse by itself.
TEST_F(ArchiveServer, ReadsFormBodiesUpToOneMegabyte)
{
    auto server = start();
    ASSERT_GT(port_, 0) << server->err();
    // 300 patterns, each finding the one image: about 7 times the old limit.
    std::string query = "<search>";
    for (int k = 0; k < 300; ++k)
        query += "<Creation><has_created><Digital_Image><is_identified_by><filename>a</filename>"
                 "</is_identified_by></Digital_Image></has_created></Creation>";
    query += "</search>";
    const std::string body = "other=1&xml=" + formValue(query);
    ASSERT_GT(body.size(), 48u * 1024u);
    HttpResponse r = httpPost(port_, kPath, body, Seconds(30));
    EXPECT_EQ(r.status, 200);
    size_t found = 0;
    for (size_t at = r.body.find("filename=\"a\""); at != std::string::npos; at = r.body.find("filename=\"a\"", at + 1))
        ++found;
    EXPECT_EQ(found, 300u);
    EXPECT_TRUE(server->waitForOutput(" 200 300 findings: <search>", Seconds(5))) << server->out();

    // A body just within 1 MB is read (padding in a second field); one byte
    // more is refused.
    const std::string head = "xml=" + formValue("<search><CRM_Entity id='koli'/></search>") + "&pad=";
    std::string within = head + std::string((1u << 20) - head.size(), 'x');
    r = httpPost(port_, kPath, within, Seconds(30));
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("name=\"Koli\""));
    r = httpPost(port_, kPath, within + "x", Seconds(30));
    EXPECT_EQ(r.status, 413);
}

// Bodies that cost the reader time growing with their square, or its stack
// with their depth, are answered at once (and refused, as malformed); the
// server goes on serving.
TEST_F(ArchiveServer, HostileBodiesAreAnsweredAtOnce)
{
    auto server = start();
    ASSERT_GT(port_, 0) << server->err();
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        out.reserve(s.size() * n);
        for (size_t k = 0; k < n; ++k)
            out += s;
        return out;
    };
    // Each of another name: the reader looks every one up among those before.
    auto attributes = [](int n) {
        std::string out;
        for (int k = 0; k < n; ++k)
            out += " a" + std::to_string(k) + "=''";
        return out;
    };
    const std::string koli = "xml=" + formValue("<search><CRM_Entity id='koli'/></search>");
    const struct {
        const char* name;
        std::string body;
        const char* logged;
    } cases[] = {
        {"60,000 levels, 420 KB", "xml=" + formValue("<search>" + repeat("<a>", 60000)),
         "malformed (nested deeper than 16 levels)"},
        {"30,000 levels, closed", "xml=" + repeat("<a>", 30000) + repeat("</a>", 30000),
         "malformed (nested deeper than 16 levels)"},
        {"1 MB of &", std::string(1 << 20, '&'), "malformed (no form field xml)"},
        {"1 MB of & before the field", std::string((1 << 20) - koli.size(), '&') + koli, "1 findings"},
        {"90,000 attributes", "xml=<search><CRM_Entity" + attributes(90000) + "/></search>",
         "malformed (more than 8 attributes on one element)"},
        {"10,000 patterns", "xml=<search>" + repeat("<CRM_Entity id='koli'/>", 10000) + "</search>",
         "malformed (more than 1000 patterns)"},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.body.size(), 1u << 20) << c.name;
        const size_t logFrom = server->out().size();
        const auto begin = std::chrono::steady_clock::now();
        HttpResponse r = httpPost(port_, kPath, c.body, Seconds(30));
        const double seconds = Seconds(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ(r.status, 200) << c.name;
        if (realTimeChecks()) {
            EXPECT_LT(seconds, 1.0) << c.name;
        }
        EXPECT_TRUE(server->waitForOutput(std::string(" 200 ") + c.logged, Seconds(10), logFrom))
            << c.name << "\n"
            << server->out().substr(logFrom, 2000);
        EXPECT_THAT(httpPost(port_, kPath, koli, Seconds(10)).body, HasSubstr("name=\"Koli\"")) << c.name;
        if (!server->running()) {
            ADD_FAILURE() << c.name << ": the server died";
            server = start();
            ASSERT_GT(port_, 0) << server->err();
        }
    }
}

// Thousands of clients that connect and say nothing, or trickle a header
// line every 300 ms, from 200 addresses: the server holds them all without
// a thread each, a query beside them is answered at once, and every one of
// them is dropped at the header deadline (3 s), trickling or not.
TEST_F(ArchiveServer, QueriesBesideThousandsOfSlowClients)
{
    const int silent = 3000, trickling = 64;
    if (!raiseDescriptorLimit(silent + trickling + 512))
        GTEST_SKIP() << "cannot have " << silent + trickling + 512 << " descriptors (RLIMIT_NOFILE)";
    auto server = start();
    ASSERT_GT(port_, 0) << server->err();
    const std::string query = "xml=" + formValue("<search><CRM_Entity id='koli'/></search>");
    ASSERT_EQ(httpPost(port_, kPath, query, Seconds(10)).status, 200);
    const int baseline = settledFdCount(server->pid());
    ASSERT_GT(baseline, 0);
    const int threads = threadCount(server->pid());

    SlowClients slow(port_, silent, trickling, kPath, 200);
    EXPECT_EQ(slow.allHeld(), silent + trickling) << "connections made";
    // The server has taken every one of them, without a thread more.
    EXPECT_TRUE(eventually([&] { return openFdCount(server->pid()) >= baseline + silent + trickling; }, Seconds(20)))
        << openFdCount(server->pid()) << " descriptors, " << baseline << " before";
    EXPECT_EQ(threadCount(server->pid()), threads);

    std::vector<double> times;
    for (int k = 0; k < 5; ++k) {
        auto begin = std::chrono::steady_clock::now();
        HttpResponse r = httpPost(port_, kPath, query, Seconds(30));
        times.push_back(Seconds(std::chrono::steady_clock::now() - begin).count());
        EXPECT_EQ(r.status, 200) << k;
        EXPECT_THAT(r.body, HasSubstr("name=\"Koli\"")) << k;
    }
    std::sort(times.begin(), times.end());
    if (realTimeChecks()) {
        EXPECT_LT(times[2], 0.050) << "median of 5 queries, in seconds";
    }

    // Still trickling, yet dropped: a deadline, not an idle time-out.
    EXPECT_TRUE(eventually([&] { return slow.allHeld() == 0; }, Seconds(15)))
        << slow.silentHeld() << " silent and " << slow.tricklingHeld() << " trickling clients still held";
    slow.stopTrickling();
    EXPECT_TRUE(eventually([&] { return settledFdCount(server->pid()) == baseline; }, Seconds(30)))
        << openFdCount(server->pid()) << " descriptors, " << baseline << " before";
    EXPECT_EQ(httpPost(port_, kPath, query, Seconds(10)).status, 200);
}

// Beyond the limits (--connections, --per-address) a new connection takes
// the place of an incomplete one: from its own address the oldest, else one
// of the address that holds the most. A query gets through a flood from its
// own address, and a stop does not wait for anyone.
TEST_F(ArchiveServer, ConnectionLimitsGiveWayToNewClients)
{
    // The clients below hold some 1,300 descriptors of this process, more
    // than a default soft limit of 1,024.
    if (!raiseDescriptorLimit(2048))
        GTEST_SKIP() << "cannot have 2048 descriptors (RLIMIT_NOFILE)";
    auto server = start({"--connections", "100", "--per-address", "10"});
    ASSERT_GT(port_, 0) << server->err();
    const std::string query = "xml=" + formValue("<search><CRM_Entity id='koli'/></search>");
    ASSERT_EQ(httpPost(port_, kPath, query, Seconds(10)).status, 200);
    const int baseline = settledFdCount(server->pid());

    // One address: only its newest 10 are held.
    std::vector<std::unique_ptr<TcpConnection>> one;
    for (int k = 0; k < 30; ++k)
        one.push_back(std::make_unique<TcpConnection>(port_, "127.0.0.9"));
    EXPECT_TRUE(eventually(
        [&] {
            for (int k = 0; k < 30; ++k)
                if (one[k]->closedByPeer(Seconds(0)) != (k < 20))
                    return false;
            return true;
        },
        Seconds(2)));

    // 200 more from 200 addresses: 100 held in all; the heaviest address
    // gave way first, down to the one connection each of the others holds.
    SlowClients many(port_, 200, 0, kPath, 200);
    EXPECT_TRUE(eventually([&] { return settledFdCount(server->pid()) <= baseline + 100; }, Seconds(2)))
        << openFdCount(server->pid());
    int heldOfOne = 0;
    for (int k = 20; k < 30; ++k)
        heldOfOne += one[k]->closedByPeer(Seconds(0)) ? 0 : 1;
    EXPECT_LE(heldOfOne, 1);
    EXPECT_GE(many.silentHeld(), 90);

    // A flood from the query's own address does not keep it out.
    SlowClients flood(port_, 1000, 0, kPath);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(httpPost(port_, kPath, query, Seconds(10)).status, 200) << k;

    SlowClients slow(port_, 0, 5, kPath);
    server->terminate();
    auto status = server->wait(Seconds(realTimeChecks() ? 2 : 10));
    ASSERT_TRUE(status.has_value()) << "the stop waited for a client";
    EXPECT_EQ(*status, 0);
}

} // namespace
