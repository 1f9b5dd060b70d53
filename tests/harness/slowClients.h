// Clients that hold a connection to an HTTP server without finishing a
// request: the silent ones send nothing, the trickling ones send a request
// line and then a header line every 300 ms, from a thread of their own.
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
    // trickling ones start a POST to `path`.
    SlowClients(int port, int silentCount, int tricklingCount, const std::string& path)
    {
        for (int k = 0; k < silentCount; ++k)
            silent.push_back(std::make_unique<TcpConnection>(port));
        for (int k = 0; k < tricklingCount; ++k) {
            trickling.push_back(std::make_unique<TcpConnection>(port));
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
    // How many of the silent clients the server has not closed.
    int silentHeld()
    {
        int held = 0;
        for (auto& c : silent)
            held += c->closedByPeer(Seconds(0)) ? 0 : 1;
        return held;
    }

    std::vector<std::unique_ptr<TcpConnection>> silent, trickling;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace harness
