// The player's status page: a small HTTP server, off unless the setting
// SMILPLAY_STATUS_LISTEN names where it listens, that lets an operator see
// from afar what a screen shows.
//
//   GET  /status          JSON: page, presentation file, show time and
//                         duration, frames per second over the last seconds,
//                         uptime, the last 20 warning and error lines, the
//                         archive's last answer time
//   GET  /screenshot.png  the last drawn frame as PNG
//   POST /page/N          sets the page as the page command "page:N" does
//
// Everything else is answered 404; a request body over 1 KB is refused (413);
// a request not complete within a few seconds is dropped, and the page holds
// only a few connections (a new one takes the place of the oldest incomplete
// request), so no number of silent or trickling clients blocks it or takes
// the player's descriptors.
//
// Threads: the server (base/httpServer.h) runs on a thread of its own, and a
// screenshot request waits on one of two workers. The frame loop hands it a
// snapshot once per pass (StatusBoard::publish, a short lock) and never waits
// for it. A screenshot is read back on the drawing thread, by ScreenCapture
// as the master camera's final draw callback, only while a request waits for
// it and at most a few times a second. Stopping never waits for a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <osg/Camera>
#include <osg/Image>

#include "base/httpServer.h"
#include "base/settings.h" // ListenAddress

// What the frame loop shows, as the status page tells it.
struct StatusSnapshot {
    int shown = 0; // index of the presentation on screen
    int presentations = 0; // entries of the presentation list
    std::string presentation; // its file
    double showTime = 0.0; // seconds since the show started
    double showDuration = 0.0; // seconds
    bool running = false;
    // Wall-clock instant of the show's time 0, milliseconds since 1970; 0
    // when no show was started (screens in step agree on it).
    double showStartedUnixMs = 0.0;
};

// Shared between the frame loop, the output lines and the server.
class StatusBoard {
public:
    StatusBoard();

    // Frame loop, once per pass: the snapshot; `drawn`: the pass drew a
    // frame (counted for the rate).
    void publish(const StatusSnapshot& snapshot, bool drawn);
    // Any thread: keeps the line when it is a warning or an error.
    void recordLine(const std::string& line);

    // The /status document (JSON, one object); `page` is the page number.
    std::string statusJson(int page) const;
    // The last snapshot published.
    StatusSnapshot snapshot() const;
    int presentations() const;

    // Lines kept: the newest this many.
    static const size_t kProblemLines = 20;
    // Frames per second are counted over this many seconds.
    static constexpr double kRateWindow = 5.0;

private:
    mutable std::mutex mutex_;
    StatusSnapshot snapshot_;
    std::deque<std::chrono::steady_clock::time_point> frames_;
    std::deque<std::string> problems_;
    std::chrono::steady_clock::time_point started_;
};

// True for the output lines that report a warning or an error ("ERROR ...",
// "... failed ...", "No such presentation!", ...).
bool isProblemLine(const std::string& line);

// The readback of the drawn frame. Installed as the final draw callback of
// the master camera; serves requests from the server's threads.
class ScreenCapture : public osg::Camera::DrawCallback {
public:
    // Server thread: the PNG of a frame drawn after this call (or of one
    // read back less than kMinInterval ago); "" when no frame came within
    // `timeout` or the PNG could not be made.
    std::string png(std::chrono::milliseconds timeout);
    // Frame loop: true while a request waits for a frame (a loop that draws
    // only on changes draws one then).
    bool wanted() const;
    // Wakes every waiting request (the player is ending).
    void shutDown();

    // Drawing thread.
    void operator()(osg::RenderInfo& renderInfo) const override;

    // At most one readback per this interval.
    static constexpr std::chrono::milliseconds kMinInterval{250};

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable int waiting_ = 0;
    mutable unsigned long frames_ = 0; // readbacks so far
    mutable osg::ref_ptr<osg::Image> image_;
    mutable std::chrono::steady_clock::time_point readAt_;
    bool down_ = false;
    // The last PNG made, for requests within kMinInterval.
    std::string png_;
    unsigned long pngFrame_ = 0;
};

class StatusServer {
public:
    StatusServer(StatusBoard& board, ScreenCapture& capture);
    ~StatusServer(); // stop()

    // Binds and starts serving on a thread of its own; false (and `error`)
    // when it cannot listen.
    bool start(const ListenAddress& where, std::string& error);
    // Closes every connection and ends the server's threads; a request
    // waiting for a screenshot is woken. Never waits for a client.
    void stop();

    // A request (header and body) not complete this long after its
    // connection (or the previous answer) is dropped.
    static constexpr int kIdleSeconds = 3;
    static const size_t kMaxBody = 1024;
    // Connections held at once, and from one client address.
    static const size_t kMaxConnections = 32;
    static const size_t kMaxPerAddress = 8;

    // One request (any thread): what the page answers.
    HttpAnswer answer(const HttpRequest& request);

private:
    std::unique_ptr<HttpServer> server_;
    StatusBoard& board_;
    ScreenCapture& capture_;
};
