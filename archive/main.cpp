// archive_server: a small archive database that answers the player's archive
// queries over HTTP.
//
//   archive_server --db FILE [--listen ADDRESS] [--port N] [--sample DIR] [--threads N]
//
// FILE is an SQLite database, created and filled from the sample archive
// (DIR/archive.xml) when it holds no images and no entities yet. The server
// answers POST requests on the player's fixed path; the form field "xml" holds
// the query document (see archive.h for the language). Port 0 takes any free
// port. It prints "listening on ADDRESS:PORT" when ready and one line per
// request; SIGINT or SIGTERM stop it.
//
// Each connection has a thread of its own from a pool that grows on demand up
// to --threads; time-outs on reading, writing and keep-alive free the thread
// of a client that stops talking, so a few slow or silent clients cannot
// delay the screens' queries.
#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "archive.h"
#include "engine/archiveProtocol.h"

namespace {

const size_t kMaxRequestBytes = 1 << 20;
const int kDefaultThreads = 512;
const int kListenBacklog = 512;
const time_t kReadTimeoutSeconds = 3;
const time_t kWriteTimeoutSeconds = 5;
const time_t kKeepAliveSeconds = 2;
// A pool thread that had no connection for this long ends.
const std::chrono::seconds kIdleThreadLife(30);
// How long a stop waits for open connections before the program ends anyway
// (a client trickling its request would otherwise hold it for ever).
const std::chrono::seconds kStopGrace(5);

std::mutex logMutex;

void logLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    std::cout << line << std::endl;
}

// The query as one readable log line: control characters become blanks and
// long queries are cut.
std::string forLog(const std::string& text)
{
    const size_t limit = 400;
    std::string out;
    for (size_t k = 0; k < text.size() && k < limit; ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

// What the query handler found out, for the log line of the same request
// (httplib calls the logger on the thread that ran the handler).
thread_local std::string requestSummary;

// Connection threads: a thread per connection, started when no thread is
// idle, up to a maximum; beyond it connections wait for a free thread.
// Threads that stay idle end after a while. The state is shared with the
// threads, which are detached, so that a stop can give up waiting for a
// connection that never ends.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t maxThreads) : state_(std::make_shared<State>()) { state_->max = maxThreads; }

    void enqueue(std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->jobs.push_back(std::move(fn));
        // Every idle thread takes one job; start a thread for the rest.
        if (state_->jobs.size() > state_->idle && state_->threads < state_->max) {
            ++state_->threads;
            ++state_->idle;
            std::thread([state = state_] { work(*state); }).detach();
        }
        state_->wake.notify_one();
    }

    void shutdown() override
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
        state_->ended.wait_for(lock, kStopGrace, [this] { return state_->threads == 0; });
        unfinished = state_->threads;
    }

    // Threads still serving a connection after shutdown() gave up waiting.
    static std::atomic<size_t> unfinished;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake, ended;
        std::deque<std::function<void()>> jobs;
        size_t max = 0, threads = 0, idle = 0;
        bool stopping = false;
    };

    static void work(State& s)
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
            // Counted as idle while waiting here.
            s.wake.wait_for(lock, kIdleThreadLife, [&s] { return !s.jobs.empty() || s.stopping; });
            if (s.jobs.empty())
                break; // idle too long, or stopping with nothing left to do
            --s.idle;
            std::function<void()> job = std::move(s.jobs.front());
            s.jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
            ++s.idle;
        }
        --s.idle;
        --s.threads;
        s.ended.notify_all();
    }

    std::shared_ptr<State> state_;
};

std::atomic<size_t> ConnectionPool::unfinished{0};

// The socket that the server listens on, as its socket options see it.
int listeningSocket = -1;

// The sample archive beside an installed program (<prefix>/bin and
// <prefix>/share/smilplay/archive/sample), else the source tree's.
std::string defaultSampleDir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<size_t>(n));
        std::string dir = exe.substr(0, exe.rfind('/')) + "/../share/smilplay/archive/sample";
        if (access((dir + "/archive.xml").c_str(), R_OK) == 0)
            return dir;
    }
    return ARCHIVE_SAMPLE_DIR;
}

void printUsage(std::ostream& out)
{
    out << "usage: archive_server --db FILE [--listen ADDRESS] [--port N] [--sample DIR] [--threads N]\n"
        << "  --db FILE        SQLite database; filled from the sample archive when empty\n"
        << "  --listen ADDRESS address to listen on (default 127.0.0.1)\n"
        << "  --port N         port (default 20480; 0 = any free port)\n"
        << "  --sample DIR     sample archive with archive.xml (default " << defaultSampleDir() << ")\n"
        << "  --threads N      connections served at once (default " << kDefaultThreads << ")\n"
        << "  --version        the program's version\n";
}

int usage(const char* why)
{
    std::cerr << "archive_server: " << why << "\n";
    printUsage(std::cerr);
    return 2;
}

bool parsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text);
    return port <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dbPath, address = "127.0.0.1", sampleDir = defaultSampleDir();
    int port = 20480, threads = kDefaultThreads;
    for (int k = 1; k < argc; ++k) {
        std::string option = argv[k];
        if (option == "--help" || option == "-h") {
            std::cout << "archive_server: serves the sample archive\n";
            printUsage(std::cout);
            return 0;
        }
        if (option == "--version") {
            std::cout << "archive_server " << ARCHIVE_VERSION << std::endl;
            return 0;
        }
        if (k + 1 >= argc)
            return usage(("missing value of " + option).c_str());
        std::string value = argv[++k];
        if (option == "--db")
            dbPath = value;
        else if (option == "--listen")
            address = value;
        else if (option == "--sample")
            sampleDir = value;
        else if (option == "--port") {
            if (!parsePort(value, port))
                return usage(("bad port " + value).c_str());
        } else if (option == "--threads") {
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
                (threads = std::stoi(value)) < 1)
                return usage(("bad number of threads " + value).c_str());
        } else
            return usage(("unknown option " + option).c_str());
    }
    if (dbPath.empty())
        return usage("--db is required");

    std::string error;
    std::unique_ptr<archive::Archive> db = archive::Archive::open(dbPath, error);
    if (!db) {
        std::cerr << "archive_server: cannot open " << dbPath << ": " << error << std::endl;
        return 1;
    }
    if (db->imageCount() == 0 && db->entityCount() == 0) {
        if (!db->loadSample(sampleDir, error)) {
            std::cerr << "archive_server: cannot load the sample archive: " << error << std::endl;
            return 1;
        }
        logLine("created " + dbPath + " from " + sampleDir);
    }
    logLine("database " + dbPath + ": " + std::to_string(db->imageCount()) + " images, " +
            std::to_string(db->entityCount()) + " entities");

    // SIGINT and SIGTERM are taken by one thread that stops the server; the
    // server's own threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    server.set_payload_max_length(kMaxRequestBytes);
    server.set_read_timeout(kReadTimeoutSeconds);
    server.set_write_timeout(kWriteTimeoutSeconds);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.new_task_queue = [threads] { return new ConnectionPool(static_cast<size_t>(threads)); };
    // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
    // server bind the same port and take part of the requests.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listeningSocket = sock;
    });
    // The body is read here rather than by the library, whose own form
    // parsing refuses bodies above 8 KB; the request limit above still holds.
    server.Post(archiveProtocol::kEndpointPath,
                [&db](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
                    std::string body;
                    if (!content([&body](const char* data, size_t length) {
                            body.append(data, length);
                            return true;
                        })) {
                        res.status = 413;
                        requestSummary = "request too large";
                        return;
                    }
                    std::optional<std::string> field;
                    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
                        field = archive::formField(body, archiveProtocol::kQueryField);
                    const std::string query = field ? *field : std::string();
                    archive::Answer answer;
                    if (field) {
                        answer = db->answer(query);
                    } else {
                        answer = db->answer("");
                        answer.problem = "no form field xml";
                    }
                    res.set_content(answer.xml, "text/xml; charset=UTF-8");
                    requestSummary = answer.problem.empty() ? std::to_string(answer.findings) + " findings"
                                                            : "malformed (" + answer.problem + ")";
                    requestSummary += ": " + forLog(query);
                });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::string line =
            req.remote_addr + " " + req.method + " " + forLog(req.path) + " " + std::to_string(res.status);
        if (!requestSummary.empty())
            line += " " + requestSummary;
        requestSummary.clear();
        logLine(line);
    });

    int bound = port;
    if (port == 0)
        bound = server.bind_to_any_port(address);
    else if (!server.bind_to_port(address, port))
        bound = -1;
    if (bound <= 0) {
        std::cerr << "archive_server: cannot listen on " << address << ":" << port << std::endl;
        return 1;
    }
    // The library listens with a backlog of 5, which drops connections of a
    // burst of clients (they retry only after a second); a second listen()
    // sets a longer queue.
    if (listeningSocket >= 0)
        listen(listeningSocket, kListenBacklog);

    std::thread stopper([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });

    logLine("listening on " + address + ":" + std::to_string(bound));
    server.listen_after_bind();

    // The server stopped by itself (not by a signal): wake the stopper.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    logLine("stopped");
    if (ConnectionPool::unfinished > 0) {
        // A connection thread is still reading from a client; ending here
        // does not wait for it.
        std::cout.flush();
        _exit(0);
    }
    return 0;
}
