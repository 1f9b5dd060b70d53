#include "positionService.h"

#include "helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace spotwatch {

namespace {
// The position as the capture loop last published it; every access holds
// gPageSMutex, and only publishPosition, answerFor and currentPosition touch
// them.
std::mutex gPageSMutex;
std::string gPageS;
int gMissedFrames = 0;

// The setting `name` when it is a port number, else `fallback`; a setting that
// is there but not a port ends the program like a failing socket does.
const char* portSetting(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    const std::string text(value);
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos || std::atoi(value) < 1 ||
        std::atoi(value) > 65535) {
        std::fprintf(stderr, "ERROR %s is not a port number (1..65535): %s\n", name, value);
        std::fflush(nullptr);
        _exit(0);
    }
    return value;
}
} // namespace

const char* const kListenPort = "20400";
const char* const kReplyPort = "20401";

void publishPosition(const std::string& text, int missedFrames)
{
    std::lock_guard<std::mutex> lock(gPageSMutex);
    gPageS = text;
    gMissedFrames = missedFrames;
}

std::string answerFor(const std::string& request)
{
    std::lock_guard<std::mutex> lock(gPageSMutex);
    if (request != kMissesRequest || gPageS.empty())
        return gPageS;
    return gPageS + ":" + convertToString(gMissedFrames);
}

std::string currentPosition()
{
    std::lock_guard<std::mutex> lock(gPageSMutex);
    return gPageS;
}

void error(const char* msg)
{
    std::perror(msg);
    // _exit, not exit: the other thread is still inside the capture or the
    // window toolkit, and running the static destructors under its feet can
    // crash the process instead of ending it with status 0.
    std::fflush(nullptr);
    _exit(0);
}

void servePositions(const char* listenPort, const char* replyPort)
{
    const int socksend = socket(AF_INET, SOCK_DGRAM, 0);
    if (socksend < 0)
        error("ERROR opening socket");
    const int socklisten = socket(AF_INET, SOCK_DGRAM, 0);
    if (socklisten < 0)
        error("ERROR opening socket");

    const int replyPortNumber = int(convertToInt(replyPort));

    sockaddr_in listenAddr;
    std::memset(&listenAddr, 0, sizeof listenAddr);
    listenAddr.sin_family = AF_INET;
    listenAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    listenAddr.sin_port = htons(uint16_t(convertToInt(listenPort)));

    // Datagrams to 0.0.0.0 are delivered to the local host.
    sockaddr_in replyAddr;
    std::memset(&replyAddr, 0, sizeof replyAddr);
    replyAddr.sin_family = AF_INET;
    replyAddr.sin_addr.s_addr = inet_addr("0.0.0.0");
    replyAddr.sin_port = htons(uint16_t(replyPortNumber));

    if (bind(socklisten, reinterpret_cast<const sockaddr*>(&listenAddr), sizeof listenAddr) < 0)
        error("ERROR on binding");

    char buffer[256];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        sockaddr_in from;
        socklen_t fromLength = sizeof from;
        // At most 255 bytes, so the buffer always ends in a zero byte; the
        // rest of a longer datagram is dropped.
        const ssize_t n =
            recvfrom(socklisten, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            error("ERROR reading from socket");
        std::printf("Here is the message: %s\n", buffer);

        const std::string position = answerFor(std::string(buffer, size_t(n)));
        sendto(socksend, position.data(), position.size(), 0, reinterpret_cast<const sockaddr*>(&replyAddr),
               sizeof replyAddr);
        std::printf("Sent to: %d\n", replyPortNumber);
    }
}

void* server_udp(void* Arg)
{
    (void)Arg;
    servePositions(portSetting("SPOTWATCH_LISTEN_PORT", kListenPort), portSetting("SPOTWATCH_REPLY_PORT", kReplyPort));
}

} // namespace spotwatch
