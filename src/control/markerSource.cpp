/*
 * Polls a position service over UDP on the local host and turns each answer into a page for
 * setPage. A round of the loop sends one request, waits for one answer until the round's deadline,
 * and sleeps out what is left. An answer passes through readNumber and then the zones; where
 * either yields nothing, setPage is not called in that round.
 */
#include "control/markerSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/output.h"
#include "base/textConvert.h"
#include "control/pageControl.h"

namespace {

// A decimal number of digits only (no sign, no blanks), as spotwatch writes it.
bool readNumber(const std::string& text, int& out)
{
    // The limit of nine digits keeps atoi in range: 999999999 still fits a 32-bit int.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::atoi(text.c_str());
    return true;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

std::optional<int> pageForAnswer(const MarkerZones& zones, const std::string& answer)
{
    const std::vector<std::string> fields = split2(answer, ':');
    int x = 0, y = 0, missed = 0;
    // The order matters: back() needs a non-empty answer, which the two numbers read before it
    // guarantee.
    if (fields.size() < 2 || fields.size() > 3 || !readNumber(fields[0], x) || !readNumber(fields[1], y) ||
        (fields.size() == 3 && !readNumber(fields[2], missed)) || answer.back() == ':')
        return std::nullopt;
    // `missed` stays 0 for a two-field answer. "320:240:2" still goes by position, while
    // "320:240:3" gives noMarkerPage, whatever the position.
    if (missed >= kMarkerGoneFrames)
        return zones.noMarkerPage;
    return zones.pageAt(x, y);
}

void runMarkerSource(const MarkerSourceSettings& settings, const MarkerZones& zones, const std::atomic<bool>* stop)
{
    const int ask = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Non-blocking, since the loop that discards late answers ends only when recv fails for want
    // of data.
    const int answers = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in replyAddress = loopback(settings.replyPort);
    if (ask < 0 || answers < 0 ||
        bind(answers, reinterpret_cast<const sockaddr*>(&replyAddress), sizeof replyAddress) < 0) {
        writeLine("ERROR marker source is off: UDP port " + std::to_string(settings.replyPort) +
                  " cannot be used: " + std::strerror(errno));
        if (ask >= 0)
            close(ask);
        if (answers >= 0)
            close(answers);
        return;
    }
    const sockaddr_in service = loopback(settings.askPort);

    using Clock = std::chrono::steady_clock;
    const auto stopped = [stop] { return stop && stop->load(); };
    char buffer[256];
    auto next = Clock::now();
    while (!stopped()) {
        // Counted from the previous deadline, not from now, so the time a round takes does not add
        // up to drift.
        next += settings.interval;
        // Late answers to earlier requests would be read as this one's.
        while (recv(answers, buffer, sizeof buffer, 0) >= 0) {}
        // A failed send (nothing listens yet) just gives no answer.
        sendto(ask, kMarkerRequest, sizeof kMarkerRequest - 1, 0, reinterpret_cast<const sockaddr*>(&service),
               sizeof service);

        std::optional<std::string> answer;
        while (!stopped()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{answers, POLLIN, 0};
            // With 250 ms left this waits 100, 100 and about 50 ms, checking the stop flag in
            // between.
            if (poll(&p, 1, int(std::min<long long>(left, kStopCheck.count()))) <= 0)
                continue; // time out (left then runs out), a signal, or a look at the stop flag
            const ssize_t n = recv(answers, buffer, sizeof buffer - 1, 0);
            if (n >= 0) {
                answer = std::string(buffer, size_t(n));
                break;
            }
        }
        if (answer) {
            if (const std::optional<int> page = pageForAnswer(zones, *answer))
                setPage(*page);
        }
        auto now = Clock::now();
        // At an interval of 200 ms, a loop 700 ms late would otherwise run several rounds with no
        // time to wait for their answers.
        if (now - next > settings.interval)
            next = now; // fell far behind (a suspended machine): start afresh
        for (; next > now && !stopped(); now = Clock::now())
            std::this_thread::sleep_until(std::min(next, now + kStopCheck));
    }
    close(ask);
    close(answers);
}
