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

} // namespace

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

void servePositions(int listenPort, int replyPort)
{
    const int socksend = socket(AF_INET, SOCK_DGRAM, 0);
    if (socksend < 0)
        error("ERROR opening socket");
    const int socklisten = socket(AF_INET, SOCK_DGRAM, 0);
    if (socklisten < 0)
        error("ERROR opening socket");

    sockaddr_in listenAddr;
    std::memset(&listenAddr, 0, sizeof listenAddr);
    listenAddr.sin_family = AF_INET;
    listenAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    listenAddr.sin_port = htons(uint16_t(listenPort));

    // Datagrams to 0.0.0.0 are delivered to the local host.
    sockaddr_in replyAddr;
    std::memset(&replyAddr, 0, sizeof replyAddr);
    replyAddr.sin_family = AF_INET;
    replyAddr.sin_addr.s_addr = inet_addr("0.0.0.0");
    replyAddr.sin_port = htons(uint16_t(replyPort));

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
        std::printf("Sent to: %d\n", replyPort);
    }
}

void* server_udp(void* Arg)
{
    const SpotwatchSettings ports = Arg ? *static_cast<const SpotwatchSettings*>(Arg) : SpotwatchSettings{};
    servePositions(ports.listenPort, ports.replyPort);
}

} // namespace spotwatch
