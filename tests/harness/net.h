// Sockets of the tests, all on 127.0.0.1: free ports, TCP and UDP clients, an
// HTTP form client, and the lock that keeps tests of our fixed default
// ports apart.
//
// Ports are port numbers of 127.0.0.1. Sockets are non-blocking and polled
// against a deadline, so every call ends within its time-out. A socket object
// belongs to the thread that made it; the free functions may be called from
// any thread.
#pragma once

#include <optional>
#include <string>

#include "timing.h"

namespace harness {

// A TCP or UDP port on 127.0.0.1 that is free right now.
int freeTcpPort();
int freeUdpPort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool waitForTcpPort(int port, Seconds timeout);

// One TCP exchange on 127.0.0.1: connect, send `request` (may hold any bytes),
// read until the peer closes or `timeout` passes. nullopt when the connection
// could not be made.
std::optional<std::string> tcpExchange(int port, const std::string& request, Seconds timeout);
// A TCP connection kept open without sending anything (for silent clients).
class TcpConnection {
public:
    // Connects to 127.0.0.1:port; from `source` (an address of the loopback
    // network 127.0.0.0/8, e.g. "127.0.3.7") when it is not empty, so that
    // tests can play clients of many addresses.
    explicit TcpConnection(int port, const std::string& source = "");
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    std::string readAll(Seconds timeout); // until the peer closes or the time-out
    // True when the peer has closed the connection (checked within `timeout`).
    bool closedByPeer(Seconds timeout);

private:
    int fd_ = -1;
};

// A UDP socket bound to 127.0.0.1:port (0 = any free port). Binding a port
// that is in use fails (no address reuse), so bound() shows a conflict.
class UdpSocket {
public:
    explicit UdpSocket(int port = 0);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    bool bound() const { return fd_ >= 0; }
    int port() const { return port_; }
    bool sendTo(int port, const std::string& bytes); // to 127.0.0.1:port
    // One datagram, or nullopt after `timeout`.
    std::optional<std::string> receive(Seconds timeout);

private:
    int fd_ = -1;
    int port_ = 0;
};

// HTTP POST of a form body (Content-Type application/x-www-form-urlencoded)
// to http://127.0.0.1:port + path, never through a proxy. `timeout` bounds
// the connection and each send and read of the exchange.
struct HttpResponse {
    long status = 0; // 0: no answer
    std::string body;
};
HttpResponse httpPost(int port, const std::string& path, const std::string& formBody, Seconds timeout);

// The default ports of our programs (the page port 20400 of smilplay, the
// UDP ports 20400 / 20401 of spotwatch) are fixed, so tests that bind them
// must not run at the same time, not even from another build tree or user on
// this machine. Holding one of these locks (an flock on a file in /tmp,
// shared by every checkout) keeps them apart; the constructor waits until it
// is free. held() is false when it was not freed within `timeout`; a test
// then skips (another run on this machine keeps the ports), it does not fail.
class FixedPortLock {
public:
    explicit FixedPortLock(Seconds timeout = Seconds(240));
    ~FixedPortLock();
    FixedPortLock(const FixedPortLock&) = delete;
    FixedPortLock& operator=(const FixedPortLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace harness
