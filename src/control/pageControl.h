// Page control of the player: which presentation of the list is shown.
//
// gPage is the wanted presentation's index. Page sources on threads of their
// own write it: the page command server (server_tcp) through requestPage, the
// marker source through the debouncer setPage; PageHandler, running in the
// viewer's event traversal on the main thread, makes the engine follow it and
// advances on the key 'w'. gPage and the debouncer's readings are owned by
// this module: every write goes through the functions below, which hold one
// lock, so they may be called from any thread at any time. Reading gPage
// directly (gPage.load()) is fine anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <osgGA/GUIEventHandler>

#include "base/output.h" // writeLine
#include "base/settings.h" // ListenAddress

class PresentationParser;

// Read freely; write only through requestPage, setPage or restorePage (tests
// may set it directly while no other thread runs).
extern std::atomic<int> gPage;

// Sets gPage at once: what a page command does (TCP, or any other command
// interface). The page leaves the group's time line (below). Any thread.
void requestPage(int page);

// The time line of a group of screens playing in step: presentation `page`
// whose show time 0 falls on the wall-clock instant `startUnixMs`. Each
// timed command gives a new `serial`; `page` is -1 while the player follows
// no time line.
struct PageTimeline {
    int page = -1;
    int64_t startUnixMs = 0; // milliseconds since 1970 (UTC)
    unsigned long serial = 0;
};
// A timed page command: gPage becomes `page`, and its show starts at
// `startUnixMs` (a past instant joins the time line where it now stands:
// the show time is the time since then, after as many whole runs of the
// show as fit). Any thread.
void requestPageAt(int page, int64_t startUnixMs);
PageTimeline pageTimeline();
// Where the show of `timeline` stands at `nowUnixMs`: the wall-clock
// instant of show time 0 of its current run, for a show of `durationSeconds`
// (> 0) that starts again whenever it ends. The start itself while it is
// still to come.
double timelineRunStart(const PageTimeline& timeline, double durationSeconds, double nowUnixMs);
// Debouncer for a source of page readings (the marker source): the reading
// joins the last five; when all five differ from gPage, gPage becomes the
// oldest of them, with the line
// "*************<old> CHANGING PAGE!************** <new>". Any thread.
void setPage(int reading);
// Sets gPage to `page` only while it still holds `expected`, so that a
// command that came in meanwhile wins; true when it did. Any thread.
bool restorePage(int expected, int page);
// The debouncer's readings, oldest first (at most 5), and emptying them.
std::vector<int> pageReadings();
void clearPageReadings();

class PageHandler : public osgGA::GUIEventHandler {
public:
    // Swaps in the engine's presentations read on its loading thread
    // (setSwapInEvents).
    explicit PageHandler(PresentationParser* presentation);

    // Runs for every event the viewer delivers: swaps in a presentation
    // read meanwhile, asks the engine for
    // presentation gPage (loadInBackground) when it neither shows it nor has
    // it on its way (a gPage outside the list, negative ones included, is
    // reported and reset to that presentation), and calls the engine's
    // nextInBackground() on a press of 'w'. Never consumes the event.
    bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa) override;
    // (OpenSceneGraph 3.6 has no GUIEventHandlerVisitor, so there is no accept().)

protected:
    ~PageHandler() override;
    // Keeps the shown presentation on `timeline`: sets its show clock to the
    // start of the time line's current run when it strays by more than a
    // millisecond (a show started again after its end, or loaded just now).
    void followTimeline(const PageTimeline& timeline);
    // Now on the time line, wall-clock milliseconds: the instant of the
    // frame being made, which may lie a little ahead.
    double timelineNow() const;

    int page = 0;
    PresentationParser* presentation_; // not owned
    unsigned long timelineSerial_ = 0; // the last timed command followed
};

// Handles one page command text (zero-terminated): "page:N" sets gPage.
void netCommandParser(char* text);
// The page command server, a thread function: TCP on `where` (the setting
// SMILPLAY_PAGE_LISTEN, default 127.0.0.1:20400). `stop` is null or a stop
// flag. Returns when the socket cannot be opened or bound, or within about
// 100 ms of the stop flag becoming true; without a stop flag it serves for
// the life of the process.
void server_tcp(const ListenAddress& where, const std::atomic<bool>* stop = nullptr);
// Writes msg and a newline to standard output.
void error(const char* msg);

// Bounds of the page command server (server_tcp uses the defaults).
struct PageServerLimits {
    // A connection that has sent nothing for this long is answered like a
    // failed read ("ERROR reading from socket", the empty command, the reply)
    // and closed.
    std::chrono::milliseconds readTimeout{2000};
    // Connections held at once; a new one beyond this closes the oldest the
    // same way.
    size_t maxConnections = 256;
};
// The server loop of server_tcp on a bound, listening socket: serves every
// connection concurrently, one command each. Runs until *stop is true
// (checked at least every 100 ms) or, with a null stop, forever. Does not
// close `listener`.
void servePageCommands(int listener, const PageServerLimits& limits, const std::atomic<bool>* stop);
