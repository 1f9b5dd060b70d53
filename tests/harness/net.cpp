// Loopback sockets, the HTTP form client and the fixed-port lock (see net.h).
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <httplib.h>

#include "internal.h"

namespace harness {

using namespace internal;

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int freePort(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(0);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// A non-blocking TCP socket connected to 127.0.0.1:port (from `source`, an
// address of 127.0.0.0/8, when it is not empty), or -1 when the connection
// was refused or not made before `deadline`.
int connectTcp(int port, Clock::time_point deadline, const std::string& source = "")
{
    if (port <= 0 || port > 65535)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 || (ntohl(from.sin_addr.s_addr) >> 24) != 127 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int r = poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            return fd;
        break;
    }
    ::close(fd);
    return -1;
}

// Waits until the non-blocking `fd` is ready for `events` (POLLIN, POLLOUT);
// false when `deadline` passed first or polling failed. A signal counts as
// ready, so that the caller simply tries again.
bool waitReady(int fd, short events, Clock::time_point deadline)
{
    pollfd p{fd, events, 0};
    int left = msLeft(deadline);
    if (left == 0)
        return false;
    int r = poll(&p, 1, left);
    return r > 0 || (r < 0 && errno == EINTR);
}

// Sends all of `bytes` on the non-blocking socket before `deadline`.
bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// Reads from the non-blocking socket until the peer closes it (or resets it)
// or `deadline` passes; returns what arrived.
std::string readUntilClosed(int fd, Clock::time_point deadline)
{
    std::string data;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            data.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return data;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return data; // reset by the peer: keep what came before
        if (!waitReady(fd, POLLIN, deadline))
            return data;
    }
}

} // namespace

int freeTcpPort()
{
    return freePort(SOCK_STREAM);
}

int freeUdpPort()
{
    return freePort(SOCK_DGRAM);
}

bool waitForTcpPort(int port, Seconds timeout)
{
    auto deadline = deadlineAfter(timeout);
    for (;;) {
        auto attempt = std::min(deadline, deadlineAfter(Seconds(0.5)));
        int fd = connectTcp(port, attempt);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        int left = msLeft(deadline, 50);
        if (left == 0)
            return false;
        sleepMs(left);
    }
}

std::optional<std::string> tcpExchange(int port, const std::string& request, Seconds timeout)
{
    auto deadline = deadlineAfter(timeout);
    int fd = connectTcp(port, deadline);
    if (fd < 0)
        return std::nullopt;
    std::string answer;
    if (sendAll(fd, request, deadline))
        answer = readUntilClosed(fd, deadline);
    else
        answer = readUntilClosed(fd, Clock::now()); // whatever already came back
    ::close(fd);
    return answer;
}

TcpConnection::TcpConnection(int port, const std::string& source)
{
    fd_ = connectTcp(port, deadlineAfter(Seconds(5)), source);
}

TcpConnection::~TcpConnection()
{
    closeFd(fd_);
}

bool TcpConnection::send(const std::string& bytes)
{
    return fd_ >= 0 && sendAll(fd_, bytes, deadlineAfter(Seconds(5)));
}

std::string TcpConnection::readAll(Seconds timeout)
{
    if (fd_ < 0)
        return {};
    return readUntilClosed(fd_, deadlineAfter(timeout));
}

bool TcpConnection::closedByPeer(Seconds timeout)
{
    if (fd_ < 0)
        return true;
    auto deadline = deadlineAfter(timeout);
    for (;;) {
        // POLLRDHUP reports the peer's FIN without consuming data that may
        // still be unread; POLLHUP/POLLERR a reset.
        pollfd p{fd_, POLLRDHUP, 0};
        int r = poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return true;
        return false;
    }
}

UdpSocket::UdpSocket(int port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (port < 0 || port > 65535 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closeFd(fd_);
        return;
    }
    port_ = ntohs(addr.sin_port);
}

UdpSocket::~UdpSocket()
{
    closeFd(fd_);
}

bool UdpSocket::sendTo(int port, const std::string& bytes)
{
    if (fd_ < 0 || port <= 0 || port > 65535)
        return false;
    sockaddr_in addr = loopback(port);
    auto deadline = deadlineAfter(Seconds(2));
    for (;;) {
        ssize_t n =
            ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (n == static_cast<ssize_t>(bytes.size()))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd_, POLLOUT, deadline))
            continue;
        return false;
    }
}

std::optional<std::string> UdpSocket::receive(Seconds timeout)
{
    if (fd_ < 0)
        return std::nullopt;
    auto deadline = deadlineAfter(timeout);
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return std::string(buffer.data(), static_cast<size_t>(n));
        if (errno == EINTR)
            continue;
        // ECONNREFUSED: an ICMP error for an earlier send to a closed port;
        // it is not a datagram, keep waiting.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
            return std::nullopt;
        if (!waitReady(fd_, POLLIN, deadline))
            return std::nullopt;
    }
}

HttpResponse httpPost(int port, const std::string& path, const std::string& formBody, Seconds timeout)
{
    HttpResponse response;
    if (port <= 0 || port > 65535)
        return response;
    // A client of its own per call: no connection is kept between calls, and
    // it never looks at proxy settings of the environment.
    httplib::Client client("127.0.0.1", port);
    const auto micro =
        std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    const auto sec = static_cast<time_t>(micro / 1000000);
    const auto usec = static_cast<time_t>(micro % 1000000);
    client.set_connection_timeout(sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
    client.set_keep_alive(false);
    const std::string target = (path.empty() || path[0] != '/' ? "/" : "") + path;
    if (auto result = client.Post(target, formBody, "application/x-www-form-urlencoded")) {
        response.status = result->status;
        response.body = result->body;
    }
    return response;
}

FixedPortLock::FixedPortLock(Seconds timeout)
{
    // One file for all fixed ports: the tests that bind them are few and short.
    const int fd = open("/tmp/smilplay-fixed-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    fchmod(fd, 0666); // other users' runs take it too (umask)
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fd_ = fd;
}

FixedPortLock::~FixedPortLock()
{
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

} // namespace harness
