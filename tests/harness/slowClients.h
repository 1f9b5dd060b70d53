// Clients that hold a connection to an HTTP server without finishing a
// request: the silent ones send nothing, the trickling ones send a request
// line and then a header line every 300 ms, from a thread of their own. They
// come from 127.0.0.1, or spread over many addresses of the loopback network
// (127.1.0.1, 127.1.0.2, ...), as clients of many machines would.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace harness {

class SlowClients {
public:
    // `silentCount` and `tricklingCount` connections to 127.0.0.1:port; the
    // trickling ones start a POST to `path`. With `addresses` above 1 the
    // connections take turns among that many source addresses.
    SlowClients(int port, int silentCount, int tricklingCount, const std::string& path, int addresses = 1)
    {
        int k = 0;
        for (; k < silentCount; ++k)
            silent.push_back(std::make_unique<TcpConnection>(port, sourceAddress(k, addresses)));
        for (; k < silentCount + tricklingCount; ++k) {
            trickling.push_back(std::make_unique<TcpConnection>(port, sourceAddress(k, addresses)));
            trickling.back()->send("POST " + path + " HTTP/1.1\r\n");
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (auto& c : trickling)
                    c->send("X-Slow: 1\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
    }
    ~SlowClients() { stopTrickling(); }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    // The trickling clients send no more (their connections stay open).
    void stopTrickling()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // How many of the silent, the trickling, or all clients the server has
    // not closed.
    int silentHeld() { return held(silent); }
    int tricklingHeld() { return held(trickling); }
    int allHeld() { return silentHeld() + tricklingHeld(); }

    // The source address of connection `k` among `addresses` (127.0.0.1 for one).
    static std::string sourceAddress(int k, int addresses)
    {
        if (addresses <= 1)
            return "";
        const int a = k % addresses;
        return "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
    }

    std::vector<std::unique_ptr<TcpConnection>> silent, trickling;

private:
    static int held(std::vector<std::unique_ptr<TcpConnection>>& connections)
    {
        int n = 0;
        for (auto& c : connections)
            n += c->connected() && !c->closedByPeer(Seconds(0)) ? 1 : 0;
        return n;
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace harness
