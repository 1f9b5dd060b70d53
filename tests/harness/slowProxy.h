// A TCP proxy on loopback that delays every connection: the archive server
// behind it answers only after the delay, as a slow archive would. Each
// connection is held on a thread of its own for the delay, then connected to
// 127.0.0.1:upstream and relayed both ways until either side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace harness {

// A TCP proxy on loopback that holds every connection for `delay` before it
// connects it to 127.0.0.1:`upstream` and relays both ways. It notes (wall
// clock) when the first connection of a round came and when the last one
// was passed on.
class SlowProxy {
    static long long wallMicros()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }


public:
    // Listens on a free port of 127.0.0.1 (port() is 0 when it could not).
    SlowProxy(int upstream, std::chrono::milliseconds delay) : upstream_(upstream), delay_(delay)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 16) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowProxy()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Connections taken, and those passed on once their delay was over.
    int connections() const { return connections_; }
    int answered() const { return answered_; }
    // Forgets the times noted so far (firstAccept, lastPassed: wall-clock
    // microseconds since 1970, the swap log's clock; 0 for none yet).
    void newRound()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        firstAccept_ = lastPassed_ = 0;
    }
    long long firstAccept()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstAccept_;
    }
    long long lastPassed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastPassed_;
    }

private:
    void serve()
    {
        std::vector<std::thread> relays;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!firstAccept_)
                    firstAccept_ = wallMicros();
            }
            ++connections_;
            relays.emplace_back([this, fd] { relay(fd); });
        }
        for (std::thread& t : relays)
            t.join();
    }
    void relay(int client)
    {
        const auto until = std::chrono::steady_clock::now() + delay_;
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop_) {
            close(client);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastPassed_ = wallMicros();
        }
        ++answered_;
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(upstream_));
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[65536];
            bool open = true;
            while (open && !stop_) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(p, 2, 50) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!p[i].revents)
                        continue;
                    const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                    open = n > 0 && write(p[1 - i].fd, buffer, static_cast<size_t>(n)) == n;
                }
            }
        }
        close(server);
        close(client);
    }

    int upstream_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, answered_{0};
    std::mutex mutex_;
    long long firstAccept_ = 0, lastPassed_ = 0; // wall-clock microseconds; 0: none yet
    std::thread thread_;
};

} // namespace harness
