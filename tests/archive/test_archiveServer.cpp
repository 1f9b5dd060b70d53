// archive_server as a program: options, the database file, the form field
// "xml" over HTTP, the log line per request, stopping.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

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

// Clients that connect and say nothing, or trickle a request line by line,
// hold a connection each; a query beside them is answered at once, and the
// server gives every descriptor back when they go.
TEST_F(ArchiveServer, SlowClientsDoNotDelayQueries)
{
    auto server = start();
    ASSERT_GT(port_, 0) << server->err();
    const std::string query = "xml=" + formValue("<search><CRM_Entity id='koli'/></search>");
    ASSERT_EQ(httpPost(port_, kPath, query, Seconds(10)).status, 200);
    const int baseline = settledFdCount(server->pid());
    ASSERT_GT(baseline, 0);

    SlowClients slow(port_, 200, 50, kPath);
    // Every client is connected and the server has taken them.
    EXPECT_TRUE(eventually([&] { return openFdCount(server->pid()) >= baseline + 250; }, Seconds(20)))
        << openFdCount(server->pid());

    // The bound is generous for a loaded machine; without free connection
    // threads the query would wait for the trickling clients, i.e. for ever.
    for (int k = 0; k < 3; ++k) {
        auto begin = std::chrono::steady_clock::now();
        HttpResponse r = httpPost(port_, kPath, query, Seconds(30));
        double seconds = Seconds(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ(r.status, 200) << k;
        EXPECT_THAT(r.body, HasSubstr("name=\"Koli\"")) << k;
        EXPECT_LT(seconds, 5.0) << k;
    }
    slow.stopTrickling();
    for (auto& c : slow.trickling)
        EXPECT_FALSE(c->closedByPeer(Seconds(0))) << "a trickling client was dropped";

    slow.silent.clear();
    slow.trickling.clear();
    EXPECT_TRUE(eventually([&] { return settledFdCount(server->pid()) == baseline; }, Seconds(30)))
        << openFdCount(server->pid()) << " descriptors, " << baseline << " before";
    EXPECT_EQ(httpPost(port_, kPath, query, Seconds(10)).status, 200);
}

} // namespace
