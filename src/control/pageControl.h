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
// interface). Any thread.
void requestPage(int page);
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
    explicit PageHandler(PresentationParser* presentation);

    // Runs for every event the viewer delivers: loads presentation gPage when
    // the engine shows another one (a gPage outside the list, negative ones
    // included, is reported and reset to the shown presentation), and calls
    // the engine's next() on a press of 'w'. Never consumes the event.
    bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa) override;
    // (OpenSceneGraph 3.6 has no GUIEventHandlerVisitor, so there is no accept().)

protected:
    ~PageHandler() override;

    int page = 0;
    PresentationParser* presentation_; // not owned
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
