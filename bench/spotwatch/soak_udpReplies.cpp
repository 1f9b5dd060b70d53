// Replies per second of the position service to one client that asks as fast
// as it can, one request outstanding at a time, and whether any reply is lost.
//
// The real service loop runs on a thread of this process, on two free
// loopback ports (not the fixed 20400/20401, so it can run beside a tracker);
// its log lines go, as in the program, to standard output, which is a pipe
// drained by another thread here. The figures are printed to standard error.
//
//   soak_udpReplies [seconds]     (default 5)
#include "harness.h"
#include "positionService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    using Clock = std::chrono::steady_clock;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;

    // Standard output into a pipe that a thread empties, counting bytes.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::perror("pipe");
        return 1;
    }
    std::fflush(stdout);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::atomic<long> logged{0};
    std::thread([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                return;
            logged += n;
        }
    }).detach();

    // The client: a plain blocking socket on 127.0.0.1 with a 1 s receive
    // time-out, so that its own cost stays small.
    const int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t ownLength = sizeof own;
    const timeval oneSecond{1, 0};
    const int listenPort = harness::freeUdpPort();
    if (client < 0 || bind(client, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof oneSecond) != 0 || listenPort <= 0) {
        std::perror("client socket");
        return 1;
    }
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    service.sin_port = htons(uint16_t(listenPort));
    auto ask = [&](const char* text) {
        return sendto(client, text, std::strlen(text), 0, reinterpret_cast<const sockaddr*>(&service),
                      sizeof service) >= 0;
    };
    char reply[512];
    auto receive = [&]() -> long { return long(recv(client, reply, sizeof reply, 0)); };

    const int replyPort = ntohs(own.sin_port);
    spotwatch::publishPosition("500:375");
    std::thread([=] { spotwatch::servePositions(listenPort, replyPort); }).detach();

    // Wait until the service answers, then drop late answers to the pings.
    bool up = false;
    for (int i = 0; i < 20 && !up; ++i)
        up = ask("ping") && receive() >= 0;
    if (!up) {
        std::fprintf(stderr, "the service did not come up\n");
        return 1;
    }
    const timeval shortWait{0, 200000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    while (receive() >= 0) {}
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof oneSecond);

    long sent = 0, received = 0, lost = 0, wrong = 0;
    std::vector<double> latencyUs;
    latencyUs.reserve(1 << 20);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!ask("hello"))
            break;
        ++sent;
        const long n = receive();
        const auto t1 = Clock::now();
        if (n < 0) {
            ++lost;
            continue;
        }
        ++received;
        wrong += std::string(reply, size_t(n)) != "500:375";
        latencyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // A reply that came after its time-out would show up here.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    const long late = receive() >= 0 ? 1 : 0;

    std::sort(latencyUs.begin(), latencyUs.end());
    auto percentile = [&](double p) {
        return latencyUs.empty() ? 0.0 : latencyUs[size_t(p * double(latencyUs.size() - 1))];
    };
    std::fprintf(stderr,
                 "position service, one client, one request outstanding, %.1f s:\n"
                 "  requests %ld, replies %ld, lost %ld, wrong content %ld, late %ld\n"
                 "  replies per second %.0f\n"
                 "  round trip us: median %.1f, p99 %.1f, max %.1f\n"
                 "  log bytes written %ld\n",
                 elapsed, sent, received, lost, wrong, late, double(received) / elapsed, percentile(0.5),
                 percentile(0.99), latencyUs.empty() ? 0.0 : latencyUs.back(), logged.load());
    std::fflush(nullptr);
    // The service thread never returns.
    _exit(lost == 0 && wrong == 0 ? 0 : 1);
}
