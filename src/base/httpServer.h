// A small HTTP/1.1 server that no client can starve: the status page of the
// player and the archive server are built on it.
//
// One thread (the server thread) does all the network work for every
// connection with non-blocking sockets (Boost.Beast over Boost.Asio), so a
// connection costs a descriptor and a few kB, never a thread. What a client
// can hold is bounded:
//   - connections at once (`maxConnections`) and from one client address
//     (`maxPerAddress`). A new connection beyond either limit takes the place
//     of one whose request is not complete yet: from its own address the
//     oldest, otherwise the oldest of the address that holds the most. Only
//     when every connection is busy with a request is the newcomer closed.
//   - time: the request header must be complete `headerDeadline` after the
//     connection (or the previous answer), the body `bodyDeadline` after the
//     header, and an answer must be taken within `writeDeadline`; these are
//     deadlines, not idle time-outs, so a byte now and then does not stretch
//     them. A connection past its deadline is closed without an answer.
//   - size: header and body limits (431, 413), and the body bytes of all
//     requests being read together (`bodyBytesInFlight`, 503 beyond).
// When the process is out of descriptors the server closes its oldest
// incomplete connection and pauses accepting for a moment instead of
// spinning; it says so once through `notice`.
//
// Requests are answered by one handler. It runs on the server thread, so it
// must return at once, unless `runsOnWorker` says that it may take a while:
// then it runs on one of `workers` threads of its own, and a request that
// finds more than `maxQueued` others waiting is answered 503.
//
// Threads: start() and stop() belong to the thread that owns the server. The
// handler runs on the server thread or a worker (see above), the logger and
// `notice` on the server thread. stop() never waits for a client: it closes
// every connection, ends the server thread and waits only for handlers that
// are running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct HttpRequest {
    std::string method; // as sent: "GET", "POST", ...
    std::string target; // as sent, e.g. "/page/2?x=1"
    std::string path; // the target up to its "?"
    std::string contentType; // the Content-Type header, "" when absent
    std::string body;
    std::string peer; // the client's address, e.g. "127.0.0.1"
};

struct HttpAnswer {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
    // For the log line of the request; not sent.
    std::string note;
};

struct HttpLimits {
    size_t maxConnections = 1024;
    size_t maxPerAddress = 64;
    std::chrono::milliseconds headerDeadline{3000};
    std::chrono::milliseconds bodyDeadline{10000};
    std::chrono::milliseconds writeDeadline{10000};
    size_t maxHeaderBytes = 8 * 1024;
    size_t maxBodyBytes = 1024 * 1024;
    size_t bodyBytesInFlight = 64 * 1024 * 1024;
    unsigned workers = 1;
    size_t maxQueued = 64;
};

class HttpServer {
public:
    using Handler = std::function<HttpAnswer(const HttpRequest&)>;
    using Predicate = std::function<bool(const HttpRequest&)>;
    // Every request with its answer, whether the handler or the server made
    // it (400, 413, 431, 503); connections closed without an answer have none.
    using Logger = std::function<void(const HttpRequest&, const HttpAnswer&)>;
    using Notice = std::function<void(const std::string&)>;

    struct Setup {
        HttpLimits limits;
        Handler handler;
        Predicate runsOnWorker; // null: every request on the server thread
        Logger logger; // may be null
        Notice notice; // may be null
        std::string threadName = "smil-http"; // the workers add "-w"
    };

    explicit HttpServer(Setup setup);
    ~HttpServer(); // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address` (a numeric address or a host name) and `port` (0:
    // any free port) and starts the server thread; false, with `error`, when
    // it cannot listen.
    bool start(const std::string& address, int port, std::string& error);
    // The port listened on (after start).
    int port() const;
    void stop();

    class Impl; // in the source

private:
    std::unique_ptr<Impl> impl_;
};
