/*
 * Turns a command line into a running archive service. The options are read first; then the
 * database is opened, filled from the sample archive if it holds nothing, and put behind an HTTP
 * server. Each posted query passes from the server's handler to the one shared Archive, and the
 * answer goes back with a note that the logger adds to the request's log line. The calling thread
 * does no request work: it blocks the stop signals, starts the server, and then sleeps until a
 * signal tells it to stop the server.
 */
#include "server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>

#include "archive.h"
#include "base/httpServer.h"
#include "engine/archiveProtocol.h"

namespace archive {

namespace {

// The largest request body taken (a query of 300 patterns is about 50 KB).
const size_t kMaxRequestBytes = 1 << 20;
// Descriptors kept beside the connections: the database, the standard
// streams, the listening socket, a connection being accepted.
const int kSpareDescriptors = 64;

// Held for the length of one line, so that lines logged from several threads at once do not mix.
std::mutex logMutex;

void logLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    // std::endl also flushes. A program that reads this log through a pipe or file and waits for a
    // line such as "listening on" would otherwise see it late.
    std::cout << line << std::endl;
}

// A text as one readable log line: control characters become blanks and
// long texts are cut.
std::string forLog(const std::string& text)
{
    // Counted in bytes of the input: a text of 400 bytes passes whole, one of 401 keeps its first
    // 400 and gets "...".
    const size_t limit = 400;
    std::string out;
    for (size_t k = 0; k < text.size() && k < limit; ++k) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, compare as
        // less than 0x20 and turn every non-ASCII letter into blanks.
        unsigned char c = static_cast<unsigned char>(text[k]);
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

void printUsage(std::ostream& out)
{
    // The help text takes its numbers from a default-constructed ServerOptions, so a default
    // changed in the header shows up here by itself.
    const ServerOptions defaults;
    out << "usage: archive_server --db FILE [--listen ADDRESS] [--port N] [--sample DIR] [--threads N]\n"
        << "                      [--connections N] [--per-address N]\n"
        << "  --db FILE          SQLite database; filled from the sample archive when empty\n"
        << "  --listen ADDRESS   address to listen on (default " << defaults.address << ")\n"
        << "  --port N           port (default " << defaults.port << "; 0 = any free port)\n"
        << "  --sample DIR       sample archive with archive.xml (default " << defaultSampleDir() << ")\n"
        << "  --threads N        threads that evaluate queries (default " << defaults.threads << ")\n"
        << "  --connections N    connections held at once (default " << defaults.connections << ")\n"
        << "  --per-address N    connections held at once from one client address (default " << defaults.perAddress
        << ")\n"
        << "  --version          the program's version\n";
}

// Returns the exit status 2, so that a caller can report a bad option and leave in one statement.
int usage(const std::string& why)
{
    std::cerr << "archive_server: " << why << "\n";
    printUsage(std::cerr);
    return 2;
}

// A whole number in [low, high] written in at most 7 digits.
bool parseNumber(const std::string& text, int low, int high, int& out)
{
    // Only digits pass, so signs, blanks and fractions are refused. The cap of 7 digits bounds the
    // value at 9,999,999, which keeps std::stoi from throwing, and still admits the largest limit
    // used here, 1,000,000. On failure `out` keeps its old value.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

// Raises the soft limit of open descriptors as far as the connections need
// (and the hard limit allows); returns how many connections fit.
int connectionsThatFit(int wanted)
{
    rlimit limit{};
    // When the limit cannot be read, the wanted number is taken unchanged.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    const rlim_t need = static_cast<rlim_t>(wanted) + kSpareDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
        // A process may raise its soft limit up to the hard one without privileges. With 4096
        // connections wanted, need is 4160: a soft limit of 1024 under a hard limit of 4096
        // becomes 4096, and 4032 connections fit.
        limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= need) ? need : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back because the result of setrlimit is not looked at: the limit really in force
        // decides below.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need)
        return wanted;
    // The floor of 16 applies when the spare descriptors would leave fewer: a limit of 70 would
    // leave 6, and 16 is returned.
    const int fit = std::max(16, static_cast<int>(limit.rlim_cur) - kSpareDescriptors);
    logLine("only " + std::to_string(limit.rlim_cur) + " descriptors (RLIMIT_NOFILE): at most " + std::to_string(fit) +
            " connections");
    return fit;
}

// One request to the player's endpoint: the form field "xml" is the query.
HttpAnswer answerQuery(Archive& db, const HttpRequest& req)
{
    HttpAnswer res;
    // Both must match exactly. Other requests get their 404 without reaching the database, and
    // without a note of their own.
    if (req.method != "POST" || req.path != archiveProtocol::kEndpointPath) {
        res.status = 404;
        res.body = "not found\n";
        return res;
    }
    std::optional<std::string> field;
    // rfind at position 0 tests for a prefix, so a parameter after the type, such as ";
    // charset=UTF-8", is accepted.
    if (req.contentType.rfind("application/x-www-form-urlencoded", 0) == 0)
        field = formField(req.body, archiveProtocol::kQueryField);
    const std::string query = field ? *field : std::string();
    // A request without the field is still evaluated, as an empty query, so that the client gets
    // the database's XML as its body. The problem is then replaced by the more exact reason, which
    // goes to the log only.
    Answer answer = db.answer(query);
    if (!field)
        answer.problem = "no form field xml";
    res.contentType = "text/xml; charset=UTF-8";
    res.body = std::move(answer.xml);
    res.note =
        answer.problem.empty() ? std::to_string(answer.findings) + " findings" : "malformed (" + answer.problem + ")";
    if (!answer.limit.empty())
        res.note += " (" + answer.limit + ")";
    res.note += ": " + forLog(query);
    return res;
}

} // namespace

std::string defaultSampleDir()
{
    char buf[PATH_MAX];
    // readlink does not terminate what it writes; the string is built from the returned length. On
    // failure that is -1, and the built-in directory is used.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<size_t>(n));
        // For /usr/bin/archive_server this gives /usr/bin/../share/smilplay/archive/sample.
        std::string dir = exe.substr(0, exe.rfind('/')) + "/../share/smilplay/archive/sample";
        if (access((dir + "/archive.xml").c_str(), R_OK) == 0)
            return dir;
    }
    return ARCHIVE_SAMPLE_DIR;
}

std::optional<int> readServerOptions(int argc, char** argv, ServerOptions& options)
{
    for (int k = 1; k < argc; ++k) {
        const std::string option = argv[k];
        if (option == "--help" || option == "-h") {
            std::cout << "archive_server: serves the sample archive\n";
            printUsage(std::cout);
            return 0;
        }
        // Like --help, handled before a value is asked for, because neither takes one. Every
        // option below uses up two arguments.
        if (option == "--version") {
            std::cout << "archive_server " << ARCHIVE_VERSION << std::endl;
            return 0;
        }
        if (k + 1 >= argc)
            return usage("missing value of " + option);
        const std::string value = argv[++k];
        if (option == "--db") {
            options.dbPath = value;
        } else if (option == "--listen") {
            options.address = value;
        } else if (option == "--sample") {
            options.sampleDir = value;
        } else if (option == "--port") {
            if (!parseNumber(value, 0, 65535, options.port))
                return usage("bad port " + value);
        } else if (option == "--threads") {
            if (!parseNumber(value, 1, 64, options.threads))
                return usage("bad number of threads " + value + " (1..64)");
        } else if (option == "--connections") {
            if (!parseNumber(value, 1, 1000000, options.connections))
                return usage("bad number of connections " + value + " (1..1000000)");
        } else if (option == "--per-address") {
            if (!parseNumber(value, 1, 1000000, options.perAddress))
                return usage("bad number of connections per address " + value + " (1..1000000)");
        } else {
            return usage("unknown option " + option);
        }
    }
    // Checked after the loop, so the order of the options does not matter; an empty value counts
    // as none.
    if (options.dbPath.empty())
        return usage("--db is required");
    return std::nullopt;
}

int runServer(const ServerOptions& options)
{
    const std::string sampleDir = options.sampleDir.empty() ? defaultSampleDir() : options.sampleDir;
    std::string error;
    std::unique_ptr<Archive> db = Archive::open(options.dbPath, error);
    if (!db) {
        std::cerr << "archive_server: cannot open " << options.dbPath << ": " << error << std::endl;
        return 1;
    }
    // Both counts must be zero. A database that holds anything is left as it is, so a restart does
    // not load the sample again.
    if (db->imageCount() == 0 && db->entityCount() == 0) {
        if (!db->loadSample(sampleDir, error)) {
            std::cerr << "archive_server: cannot load the sample archive: " << error << std::endl;
            return 1;
        }
        logLine("created " + options.dbPath + " from " + sampleDir);
    }
    logLine("database " + options.dbPath + ": " + std::to_string(db->imageCount()) + " images, " +
            std::to_string(db->entityCount()) + " entities");

    // SIGINT and SIGTERM are taken here, by sigwait; the server's threads,
    // started after this, never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // sigwait needs the signals blocked. One that arrives while the server is still starting stays
    // pending until sigwait takes it, instead of ending the process by its default action.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    HttpServer::Setup setup;
    setup.limits.maxConnections = static_cast<size_t>(connectionsThatFit(options.connections));
    setup.limits.maxPerAddress = static_cast<size_t>(options.perAddress);
    // bench_archive keeps silent clients connected and counts on these 3 seconds; its runs must
    // stay shorter.
    setup.limits.headerDeadline = std::chrono::seconds(3);
    setup.limits.bodyDeadline = std::chrono::seconds(10);
    setup.limits.writeDeadline = std::chrono::seconds(10);
    setup.limits.maxBodyBytes = kMaxRequestBytes;
    setup.limits.workers = static_cast<unsigned>(options.threads);
    setup.limits.maxQueued = 256;
    setup.threadName = "archive-http";
    // The handler keeps a reference to the database. `db` is declared before `server` and so is
    // destroyed after it; keep that order.
    Archive& archive = *db;
    setup.handler = [&archive](const HttpRequest& req) { return answerQuery(archive, req); };
    // Every request goes to the worker threads, so evaluating a query does not hold up the network
    // thread.
    setup.runsOnWorker = [](const HttpRequest&) { return true; };
    // Method and path come from the client and are cleaned by forLog; the query inside the note
    // was cleaned in answerQuery.
    setup.logger = [](const HttpRequest& req, const HttpAnswer& res) {
        std::string line =
            req.peer + " " + forLog(req.method) + " " + forLog(req.path) + " " + std::to_string(res.status);
        if (!res.note.empty())
            line += " " + res.note;
        logLine(line);
    };
    setup.notice = logLine;

    HttpServer server(setup);
    if (!server.start(options.address, options.port, error)) {
        std::cerr << "archive_server: " << error << std::endl;
        return 1;
    }
    // The server is asked for its port, because option 0 lets the system choose one. The benchmark
    // programs' soak run reads the number from this line.
    logLine("listening on " + options.address + ":" + std::to_string(server.port()));

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    logLine("stopped");
    return 0;
}

} // namespace archive
