#include "base/httpServer.h"

#include <pthread.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long accepting pauses when the process has no descriptor to spare.
const std::chrono::milliseconds kAcceptPause{100};
// After an answer that ends the connection, what the client still sends is
// read and dropped for this long (at most kLingerBytes), so that closing
// does not reset the connection before the client has read the answer.
const std::chrono::milliseconds kLingerTime{2000};
const size_t kLingerBytes = 4 * 1024 * 1024;
// The read buffer of a connection holds at most this beyond the header.
const size_t kReadBufferBytes = 64 * 1024;

void nameThisThread(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Text of the answers the server makes itself.
HttpAnswer serverAnswer(int status)
{
    HttpAnswer a;
    a.status = status;
    switch (status) {
    case 400:
        a.body = "bad request\n";
        break;
    case 413:
        a.body = "request too large\n";
        a.note = "request too large";
        break;
    case 431:
        a.body = "request header too large\n";
        a.note = "request header too large";
        break;
    case 500:
        a.body = "internal error\n";
        a.note = "the handler failed";
        break;
    default:
        a.body = "busy, try again\n";
        a.note = "busy";
        break;
    }
    return a;
}

bool outOfDescriptors(const beast::error_code& ec)
{
    if (ec.category() != boost::system::system_category())
        return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

asio::ip::address plainAddress(const asio::ip::address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Threads that run the handlers which may take a while.
class Workers {
public:
    Workers(unsigned count, size_t maxQueued, const std::string& name) : maxQueued_(maxQueued)
    {
        for (unsigned k = 0; k < count; ++k)
            threads_.emplace_back([this, name] {
                nameThisThread(name);
                run();
            });
    }
    ~Workers() { stop(); }

    // False when the queue is full or there are no workers.
    bool post(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || threads_.empty() || queue_.size() >= maxQueued_)
            return false;
        queue_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }
    // Drops what is queued and waits for the jobs that are running.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            queue_.clear();
            wake_.notify_all();
        }
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            std::function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr; // what it holds goes before the lock is taken again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    const size_t maxQueued_;
    std::vector<std::thread> threads_;
};

class Connection;

} // namespace

// Everything below the public interface. The members after `workers` belong
// to the server thread once it runs.
class HttpServer::Impl {
public:
    explicit Impl(Setup s)
        : setup(std::move(s)), workers(setup.limits.workers, setup.limits.maxQueued, setup.threadName + "-w")
    {
    }

    bool start(const std::string& address, int wantedPort, std::string& error);
    void stop();

    // A connection that ended: its descriptor is closed, its place free.
    void released(Connection& c);
    void setIncomplete(Connection& c, bool incomplete);
    size_t& bodyBytes() { return bodyBytes_; }
    void notice(const std::string& text)
    {
        if (setup.notice)
            setup.notice(text);
    }

    const Setup setup;
    asio::io_context io{1};
    Workers workers;
    int port = 0;

private:
    struct Peer {
        size_t held = 0;
        std::list<Connection*> incomplete; // oldest first
    };

    void accept();
    void onAccept(const beast::error_code& ec, tcp::socket socket);
    // Frees a place for a new connection from `address`; false when every
    // connection that would have to go is busy with a request.
    bool makeRoom(const asio::ip::address& address);
    void closeAll();
    void changeHeld(const asio::ip::address& address, int by);

    tcp::acceptor acceptor_{io};
    asio::steady_timer acceptPause_{io};
    std::thread thread_;
    bool started_ = false, stopped_ = false;

    std::unordered_map<Connection*, std::shared_ptr<Connection>> live_;
    std::list<Connection*> incomplete_; // requests not complete yet, oldest first
    std::map<asio::ip::address, Peer> peers_;
    std::set<std::pair<size_t, asio::ip::address>> byHeld_; // (held, address) of every peer
    size_t bodyBytes_ = 0; // reserved by the bodies being read
    bool outOfDescriptors_ = false;
};

namespace {

// One client connection, on the server thread. The server holds it in
// live_ until it is closed; its pending operations hold it as well, so it
// goes when the last of them has ended.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket, asio::ip::address peer)
        : server_(server), stream_(std::move(socket)), buffer_(kReadBufferBytes), peer_(std::move(peer))
    {
    }

    const asio::ip::address& peer() const { return peer_; }
    void start() { readHeader(); }

    // Closes the socket at once; the pending operations end aborted.
    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        auto self = shared_from_this();
        server_.setIncomplete(*this, false);
        releaseBody();
        stream_.close();
        server_.released(*this);
    }

    // A worker's answer, back on the server thread.
    void answered(HttpAnswer answer) { send(std::move(answer), false); }

    // Bookkeeping of the server's lists of incomplete requests.
    bool incomplete = false;
    std::list<Connection*>::iterator incompleteAt, peerIncompleteAt;

private:
    const HttpLimits& limits() const { return server_.setup.limits; }

    void readHeader()
    {
        server_.setIncomplete(*this, true);
        request_ = HttpRequest();
        request_.peer = peer_.to_string();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes));
        parser_->body_limit(static_cast<std::uint64_t>(limits().maxBodyBytes));
        stream_.expires_after(limits().headerDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec)
    {
        if (closed_)
            return;
        if (ec) {
            failed(ec);
            return;
        }
        describeRequest();
        const boost::optional<std::uint64_t> length = parser_->content_length();
        if (length && *length > limits().maxBodyBytes) {
            send(serverAnswer(413), true);
            return;
        }
        const size_t need = length ? static_cast<size_t>(*length) : parser_->chunked() ? limits().maxBodyBytes : 0;
        if (server_.bodyBytes() + need > limits().bodyBytesInFlight) {
            send(serverAnswer(503), true);
            return;
        }
        reserved_ = need;
        server_.bodyBytes() += need;
        stream_.expires_after(limits().bodyDeadline);
        if (parser_->is_done()) {
            dispatch();
            return;
        }
        if (need > 0 && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                              [self = shared_from_this()](beast::error_code e, size_t) {
                                  if (self->closed_)
                                      return;
                                  if (e)
                                      self->close();
                                  else
                                      self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody()
    {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_)
                return;
            if (ec)
                self->failed(ec);
            else
                self->dispatch();
        });
    }

    // A request that could not be read: refused when the client is still
    // there to hear it, else just closed.
    void failed(const beast::error_code& ec)
    {
        if (ec == http::error::header_limit)
            send(serverAnswer(431), true);
        else if (ec == http::error::body_limit)
            send(serverAnswer(413), true);
        else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                 ec == http::error::partial_message || ec.category() == asio::error::get_system_category() ||
                 ec.category() == asio::error::get_misc_category())
            close();
        else
            send(serverAnswer(400), true);
    }

    // What the log needs of the request, once its header is read.
    void describeRequest()
    {
        const auto& req = parser_->get();
        request_.method = std::string(req.method_string());
        request_.target = std::string(req.target());
        request_.path = request_.target.substr(0, request_.target.find('?'));
        request_.contentType = std::string(req[http::field::content_type]);
        keepAlive_ = req.keep_alive();
        version_ = req.version();
    }

    void dispatch()
    {
        server_.setIncomplete(*this, false);
        stream_.expires_never();
        HttpRequest request = request_;
        request.body = std::move(parser_->get().body());
        const HttpServer::Setup& setup = server_.setup;
        if (!setup.runsOnWorker || !setup.runsOnWorker(request)) {
            send(handle(setup.handler, request), false);
            return;
        }
        std::weak_ptr<Connection> weak = shared_from_this();
        asio::io_context& io = server_.io;
        const bool queued = server_.workers.post([weak, &io, &setup, request = std::move(request)]() mutable {
            HttpAnswer answer = handle(setup.handler, request);
            request = HttpRequest();
            asio::post(io, [weak, answer = std::move(answer)]() mutable {
                if (std::shared_ptr<Connection> c = weak.lock())
                    c->answered(std::move(answer));
            });
        });
        if (!queued)
            send(serverAnswer(503), false);
    }

    static HttpAnswer handle(const HttpServer::Handler& handler, const HttpRequest& request)
    {
        try {
            return handler ? handler(request) : serverAnswer(500);
        } catch (...) {
            return serverAnswer(500);
        }
    }

    void send(HttpAnswer answer, bool thenClose)
    {
        if (closed_)
            return;
        server_.setIncomplete(*this, false);
        if (server_.setup.logger)
            server_.setup.logger(request_, answer);
        const bool keepAlive = keepAlive_ && !thenClose;
        response_ = {};
        response_.version(version_ == 10 ? 10 : 11);
        response_.result(static_cast<unsigned>(answer.status));
        response_.set(http::field::content_type, answer.contentType);
        response_.body() = std::move(answer.body);
        response_.keep_alive(keepAlive);
        response_.prepare_payload();
        responseKeepsAlive_ = keepAlive;
        stream_.expires_after(limits().writeDeadline);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_)
                return;
            self->releaseBody();
            self->response_ = {};
            if (ec)
                self->close();
            else if (!self->responseKeepsAlive_)
                self->linger();
            else
                self->readHeader();
        });
    }

    // The answer said that the connection ends: no more sending, and what
    // the client still sends is dropped until it closes (or a while has
    // passed). Such a connection makes room for new ones like an incomplete
    // request.
    void linger()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        server_.setIncomplete(*this, true);
        stream_.expires_after(kLingerTime);
        drain();
    }
    void drain()
    {
        stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (self->closed_)
                return;
            self->lingered_ += n;
            if (ec || self->lingered_ > kLingerBytes)
                self->close();
            else
                self->drain();
        });
    }

    void releaseBody()
    {
        server_.bodyBytes() -= reserved_;
        reserved_ = 0;
    }

    HttpServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    bool responseKeepsAlive_ = false;
    HttpRequest request_; // without its body: for the log
    const asio::ip::address peer_;
    size_t reserved_ = 0;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    bool closed_ = false;
    std::array<char, 4096> discard_{};
    size_t lingered_ = 0;
};

} // namespace

bool HttpServer::Impl::start(const std::string& address, int wantedPort, std::string& error)
{
    const std::string where = address + ":" + std::to_string(wantedPort);
    if (started_) {
        error = "cannot listen on " + where + " (already listening)";
        return false;
    }
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(address, std::to_string(wantedPort), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        error = "cannot listen on " + where + " (" + (ec ? ec.message() : std::string("no such address")) + ")";
        return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only, so that a restarted server can listen while old
    // connections linger; never SO_REUSEPORT, which would let a second
    // server share the port.
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(endpoint, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + where + " (" + ec.message() + ")";
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    port = acceptor_.local_endpoint(ec).port();
    started_ = true;
    accept();
    thread_ = std::thread([this] {
        nameThisThread(setup.threadName);
        io.run();
    });
    return true;
}

void HttpServer::Impl::stop()
{
    if (!started_ || stopped_)
        return;
    stopped_ = true;
    // Whatever the connections were doing ends here; the handlers of their
    // operations are dropped with the io_context, never run.
    asio::post(io, [this] {
        closeAll();
        io.stop();
    });
    thread_.join();
    workers.stop();
}

void HttpServer::Impl::accept()
{
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket)
{
    if (ec == asio::error::operation_aborted || !acceptor_.is_open())
        return;
    if (ec) {
        if (!outOfDescriptors(ec)) {
            accept(); // the client gave up before it was taken, or the like
            return;
        }
        // The connection waits in the listen queue. Accepting at once would
        // fail again and again; the oldest incomplete request gives its
        // descriptor up, and accepting pauses for a moment.
        if (!outOfDescriptors_)
            notice("out of descriptors (" + ec.message() + "): incomplete requests are closed, new connections wait");
        outOfDescriptors_ = true;
        if (!incomplete_.empty())
            incomplete_.front()->close();
        acceptPause_.expires_after(kAcceptPause);
        acceptPause_.async_wait([this](beast::error_code e) {
            if (!e)
                accept();
        });
        return;
    }
    if (outOfDescriptors_) {
        outOfDescriptors_ = false;
        notice("descriptors to spare again: connections are taken");
    }
    beast::error_code e;
    const tcp::endpoint remote = socket.remote_endpoint(e);
    if (!e) {
        const asio::ip::address address = plainAddress(remote.address());
        if (makeRoom(address)) {
            auto c = std::make_shared<Connection>(*this, std::move(socket), address);
            live_.emplace(c.get(), c);
            changeHeld(address, +1);
            c->start();
        }
    }
    accept();
}

bool HttpServer::Impl::makeRoom(const asio::ip::address& address)
{
    auto peer = peers_.find(address);
    if (peer != peers_.end() && peer->second.held >= std::max<size_t>(setup.limits.maxPerAddress, 1)) {
        if (peer->second.incomplete.empty())
            return false;
        peer->second.incomplete.front()->close();
    }
    if (live_.size() < std::max<size_t>(setup.limits.maxConnections, 1))
        return true;
    // The address that holds the most gives way first.
    Connection* victim = nullptr;
    for (auto it = byHeld_.rbegin(); it != byHeld_.rend() && !victim; ++it) {
        auto p = peers_.find(it->second);
        if (p != peers_.end() && !p->second.incomplete.empty())
            victim = p->second.incomplete.front();
    }
    if (!victim)
        return false;
    victim->close();
    return true;
}

void HttpServer::Impl::changeHeld(const asio::ip::address& address, int by)
{
    Peer& peer = peers_[address];
    byHeld_.erase({peer.held, address});
    peer.held = static_cast<size_t>(static_cast<long>(peer.held) + by);
    if (peer.held == 0)
        peers_.erase(address);
    else
        byHeld_.insert({peer.held, address});
}

void HttpServer::Impl::setIncomplete(Connection& c, bool incomplete)
{
    if (c.incomplete == incomplete)
        return;
    c.incomplete = incomplete;
    Peer& peer = peers_[c.peer()];
    if (incomplete) {
        c.incompleteAt = incomplete_.insert(incomplete_.end(), &c);
        c.peerIncompleteAt = peer.incomplete.insert(peer.incomplete.end(), &c);
    } else {
        incomplete_.erase(c.incompleteAt);
        peer.incomplete.erase(c.peerIncompleteAt);
    }
}

void HttpServer::Impl::released(Connection& c)
{
    changeHeld(c.peer(), -1);
    live_.erase(&c);
}

void HttpServer::Impl::closeAll()
{
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
    std::vector<std::shared_ptr<Connection>> all;
    all.reserve(live_.size());
    for (auto& entry : live_)
        all.push_back(entry.second);
    for (auto& c : all)
        c->close();
}

HttpServer::HttpServer(Setup setup) : impl_(new Impl(std::move(setup))) {}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(const std::string& address, int port, std::string& error)
{
    return impl_->start(address, port, error);
}

int HttpServer::port() const
{
    return impl_->port;
}

void HttpServer::stop()
{
    impl_->stop();
}
