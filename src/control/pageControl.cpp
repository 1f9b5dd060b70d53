#include "control/pageControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "base/frameLoop.h"
#include "base/wallClock.h"
#include "base/output.h"
#include "base/textConvert.h"
#include "engine/smilParser.h"

std::atomic<int> gPage{0};

namespace {
// Guards every write of gPage and the readings of setPage: a debounced
// switch reads gPage and writes it, and a command must not slip in between.
std::mutex pageMutex;
// How many readings in a row must differ from the shown page before setPage
// switches: a marker crossing a zone for a moment switches nothing.
constexpr size_t kDebounceReadings = 5;
std::vector<int> pageQueue; // the last readings given to setPage, oldest first, at most kDebounceReadings
PageTimeline timeline; // under pageMutex
} // namespace

void requestPage(int page)
{
    {
        std::lock_guard<std::mutex> lock(pageMutex);
        gPage = page;
        timeline.page = -1;
    }
    // The player may be idle between frames: it must see the page now.
    wakeFrameLoop();
}

void requestPageAt(int page, int64_t startUnixMs)
{
    {
        std::lock_guard<std::mutex> lock(pageMutex);
        gPage = page;
        timeline.page = page;
        timeline.startUnixMs = startUnixMs;
        ++timeline.serial;
    }
    wakeFrameLoop();
}

PageTimeline pageTimeline()
{
    std::lock_guard<std::mutex> lock(pageMutex);
    return timeline;
}

double timelineRunStart(const PageTimeline& line, double durationSeconds, double nowUnixMs)
{
    const double start = static_cast<double>(line.startUnixMs);
    const double duration = durationSeconds * 1000.0;
    if (!(duration > 0.0) || nowUnixMs <= start)
        return start;
    return start + std::floor((nowUnixMs - start) / duration) * duration;
}

bool restorePage(int expected, int page)
{
    std::lock_guard<std::mutex> lock(pageMutex);
    const bool restored = gPage.compare_exchange_strong(expected, page);
    if (restored)
        timeline.page = -1;
    return restored;
}

std::vector<int> pageReadings()
{
    std::lock_guard<std::mutex> lock(pageMutex);
    return pageQueue;
}

void clearPageReadings()
{
    std::lock_guard<std::mutex> lock(pageMutex);
    pageQueue.clear();
}

void error(const char* msg)
{
    writeLine(msg);
}

// ---------------------------------------------------------------------------
// Page handler

PageHandler::PageHandler(PresentationParser* presentation) : presentation_(presentation)
{
    // A presentation read on the loading thread is swapped in here, so that
    // the time line below takes it before its first frame.
    presentation_->setSwapInEvents(true);
}

PageHandler::~PageHandler() = default;

bool PageHandler::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter&)
{
    presentation_->swapInLoaded();
    // One reading of gPage (and of the time line) for the whole step: the
    // page sources may write them at any moment.
    const PageTimeline line = pageTimeline();
    int wanted = gPage.load();
    const int shown = presentation_->currentShow();
    // The presentation on its way counts as shown: it is not asked for twice.
    const int target = presentation_->wantedShow();
    const bool pending = presentation_->loadPending();
    const bool onTimeline = line.page >= 0 && line.page == wanted;
    // A timed command for the page on screen restarts it on the new time
    // line, unless its show is on that line already (the command came again,
    // for instance from a reconnect).
    bool restart = false;
    if (onTimeline && line.serial != timelineSerial_ && shown == wanted && !pending) {
        const double runStart = timelineRunStart(line, presentation_->getShowDuration(), timelineNow());
        // A show whose clock still waits for its first frame just takes
        // the line's start (followTimeline, below).
        const osg::Timer_t start = presentation_->showStart();
        restart = !presentation_->isRunning() || (start != 0 && std::fabs(unixMsAtTick(start) - runStart) > 1.0);
    }
    if (onTimeline)
        timelineSerial_ = line.serial;
    // On a time line a show that has ended starts again at once, at the
    // instant its run ended (the frame loop would first load the next
    // presentation of the list, and come back a frame or more late).
    if (onTimeline && shown == wanted && !pending && !presentation_->isRunning() &&
        presentation_->getShowDuration() > 0.0f)
        restart = true;
    if (target != wanted || restart) {
        if (wanted >= 0 && wanted < presentation_->fileCount()) {
            writeLine("************* CHANGING  presentation!************** " + std::to_string(wanted));
            // Read on the loading thread (the player's), unless read ahead:
            // then it is on screen in this very frame.
            presentation_->loadInBackground(wanted);
        } else {
            // A negative number would pass the range check but load() ignores
            // it, which would repeat the switch on every event.
            writeLine("No such presentation!  " + std::to_string(wanted));
            // Only undo the bad number: a command that arrived meanwhile wins.
            restorePage(wanted, target);
        }
    }
    if (onTimeline && presentation_->currentShow() == wanted)
        followTimeline(line);

    if (ea.getEventType() == osgGA::GUIEventAdapter::KEYDOWN && ea.getKey() == osgGA::GUIEventAdapter::KEY_W) {
        writeLine(" w key pressed");
        presentation_->nextInBackground();
    }
    return false;
}

double PageHandler::timelineNow() const
{
    // A frame drawn ahead (screens in step) counts from its own instant.
    return unixMsAtTick(std::max(osg::Timer::instance()->tick(), presentation_->getUpdateTick()));
}

void PageHandler::followTimeline(const PageTimeline& line)
{
    const double duration = presentation_->getShowDuration();
    if (!(duration > 0.0))
        return;
    const double runStart = timelineRunStart(line, duration, timelineNow());
    // Set anew only when it strays by more than reading the two clocks
    // side by side can tell apart.
    const osg::Timer_t start = presentation_->showStart();
    if (start != 0 && std::fabs(unixMsAtTick(start) - runStart) <= 0.02)
        return;
    presentation_->setShowStart(tickAtUnixMs(runStart));
}

// ---------------------------------------------------------------------------
// Page commands

void netCommandParser(char* text)
{
    std::string command(text);
    boost::algorithm::trim_if(command, boost::algorithm::is_any_of(" \t\n\r\v\f"));
    std::vector<std::string> fields = split2(command, ':');
    writeLine(command);

    if (fields.empty() || fields[0] != "page")
        return;
    // "page" and "page:" have no second field: an empty number.
    const std::string number = fields.size() > 1 ? fields[1] : std::string();
    try {
        float value = convertToInt(number);
        // The integer came back as a float; 2147483647 rounds up to 2^31,
        // which no int holds.
        requestPage(value >= 2147483648.0f ? 2147483647 : static_cast<int>(value));
    } catch (int& code) {
        if (code == 1)
            writeLine("invalid page: " + number);
        else
            writeLine("empty page number: ");
    }
}

void setPage(int reading)
{
    std::lock_guard<std::mutex> lock(pageMutex);
    pageQueue.push_back(reading);
    if (pageQueue.size() > kDebounceReadings)
        pageQueue.erase(pageQueue.begin());

    const int current = gPage.load();
    size_t differing = 0;
    for (int r : pageQueue)
        if (r != current)
            ++differing;
    if (differing >= kDebounceReadings) {
        writeLine("*************" + std::to_string(current) + " CHANGING PAGE!************** " +
                  std::to_string(pageQueue.front()));
        gPage = pageQueue.front();
        timeline.page = -1;
        wakeFrameLoop();
    }
}

// ---------------------------------------------------------------------------
// Page command server

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 5;
constexpr char kReply[] = "I got your message";

struct Connection {
    int fd;
    Clock::time_point deadline;
};

// One command: the text of the read (empty when the read failed) is shown,
// parsed, answered with the reply, and the connection is closed.
void answer(int fd, char* buffer)
{
    writeLine(std::string("Here is the message: ") + buffer);
    netCommandParser(buffer);

    // MSG_NOSIGNAL: a client that has already gone must not raise SIGPIPE,
    // which would end the player.
    if (send(fd, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL) < 0)
        error("ERROR writing to socket");

    // Discard what the client sent beyond the command, so that closing sends
    // an orderly end instead of a reset that could destroy the reply.
    shutdown(fd, SHUT_WR);
    char rest[4096];
    for (int i = 0; i < 16 && recv(fd, rest, sizeof(rest), MSG_DONTWAIT) > 0; ++i) {}
    close(fd);
}

// A connection whose read failed (or never came): reported, then answered
// with the empty text.
void answerFailedRead(int fd)
{
    error("ERROR reading from socket");
    char buffer[256] = {};
    answer(fd, buffer);
}

// Returns true when the connection is finished (answered and closed).
bool readCommand(int fd)
{
    char buffer[256];
    std::memset(buffer, 0, sizeof(buffer));
    const ssize_t n = read(fd, buffer, 255);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false; // nothing there after all; keep waiting
        answerFailedRead(fd);
        return true;
    }
    answer(fd, buffer);
    return true;
}

// Accepts one pending connection; false when there was none or it failed.
bool acceptOne(int listener, const PageServerLimits& limits, std::vector<Connection>& connections,
               bool& outOfDescriptors)
{
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
        outOfDescriptors = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        error("ERROR on accept");
        return false;
    }
    if (connections.size() >= std::max<size_t>(limits.maxConnections, 1)) {
        answerFailedRead(connections.front().fd);
        connections.erase(connections.begin());
    }
    connections.push_back({fd, Clock::now() + limits.readTimeout});
    return true;
}

} // namespace

void servePageCommands(int listener, const PageServerLimits& limits, const std::atomic<bool>* stop)
{
    // Accepting must never block the loop (a pending connection can vanish
    // between poll and accept).
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);

    std::vector<Connection> connections; // oldest first, so also by deadline
    std::vector<pollfd> fds;
    bool pauseAccepting = false;

    while (!(stop && stop->load())) {
        const auto now = Clock::now();
        while (!connections.empty() && connections.front().deadline <= now) {
            answerFailedRead(connections.front().fd);
            connections.erase(connections.begin());
        }

        fds.clear();
        fds.push_back({listener, static_cast<short>(pauseAccepting ? 0 : POLLIN), 0});
        for (const Connection& c : connections)
            fds.push_back({c.fd, POLLIN, 0});

        int timeoutMs = -1;
        if (!connections.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connections.front().deadline - now);
            timeoutMs = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        // Without a descriptor to spare, the pending connection stays and poll
        // would report it at once again: wait a little before the next try.
        if (pauseAccepting || stop)
            timeoutMs = timeoutMs < 0 ? 100 : std::min(timeoutMs, 100);
        pauseAccepting = false;

        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }

        // Commands first: they were sent before the new connections arrived.
        std::vector<Connection> kept;
        kept.reserve(connections.size());
        for (size_t i = 0; i < connections.size(); ++i) {
            if (fds[i + 1].revents != 0 && readCommand(connections[i].fd))
                continue;
            kept.push_back(connections[i]);
        }
        connections.swap(kept);

        if (fds[0].revents & POLLIN) {
            // Take every pending connection (the backlog is short), but come
            // back to the held ones now and then during a flood.
            bool outOfDescriptors = false;
            for (int i = 0; i < 64 && acceptOne(listener, limits, connections, outOfDescriptors); ++i) {}
            pauseAccepting = outOfDescriptors;
        }
    }

    // Stopped (the player is ending): connections that sent no command yet are
    // closed without a line; nothing they might still send would be played.
    for (const Connection& c : connections)
        close(c.fd);
}

void server_tcp(const ListenAddress& where, const std::atomic<bool>* stop)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error("ERROR opening socket");
        return;
    }
    // The server closes its connections first, so they linger in TIME_WAIT;
    // a restarted player must still be able to bind. (This does not let two
    // servers listen on one port.)
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(where.port));
    inet_pton(AF_INET, where.address.c_str(), &address.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 || listen(listener, kBacklog) < 0) {
        error("ERROR on binding");
        close(listener);
        return;
    }

    servePageCommands(listener, PageServerLimits{}, stop);
    close(listener);
}
