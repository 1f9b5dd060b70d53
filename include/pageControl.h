// Page control of the player: which presentation of the list is shown.
//
// gPage is the wanted presentation's index. The page command server
// (server_tcp, its own thread) and setPage write it; PageHandler, running in
// the viewer's event traversal on the main thread, makes the engine follow it
// and advances on the key 'w'. Only gPage is shared between the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <osgGA/GUIEventHandler>

#include "func.h" // writeLine

class PresentationParser;

extern std::atomic<int> gPage;
extern std::vector<int> pageQueue; // recent setPage readings, at most 5; one thread at a time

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
// The page command server: TCP port 20400 on the address of the setting
// SMILPLAY_PAGE_LISTEN (default 127.0.0.1). Returns only when the socket
// cannot be opened or bound, or when the setting cannot be read.
void* server_tcp(void* arg);
// Debouncer for a source of page readings.
void setPage(int reading);
// Writes msg and a newline to standard output.
void error(const char* msg);

// Where the page command server listens.
struct PageListenAddress {
    std::string address = "127.0.0.1"; // IPv4, dotted decimal
    int port = 20400;
};
// Reads the setting SMILPLAY_PAGE_LISTEN: "address" or "address:port" with an
// IPv4 address in dotted decimal and a port 1..65535. Empty (or unset, null)
// gives the default 127.0.0.1:20400. False when the text is neither form.
bool parsePageListen(const char* setting, PageListenAddress& out);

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
