#include "positionService.h"

#include "helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace spotwatch {

std::string gPageS;
std::mutex gPageSMutex;

const char* const kListenPort = "20400";
const char* const kReplyPort = "20401";

void publishPosition(const std::string& text)
{
    std::lock_guard<std::mutex> lock(gPageSMutex);
    gPageS = text;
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

        const std::string position = currentPosition();
        sendto(socksend, position.data(), position.size(), 0, reinterpret_cast<const sockaddr*>(&replyAddr),
               sizeof replyAddr);
        std::printf("Sent to: %d\n", replyPortNumber);
    }
}

void* server_udp(void* Arg)
{
    (void)Arg;
    servePositions(kListenPort, kReplyPort);
}

} // namespace spotwatch
