// Page control of the player: which presentation of the list is shown.
//
// gPage is the wanted presentation's index. The page command server
// (server_tcp, its own thread) and setPage write it; PageHandler, running in
// the viewer's event traversal on the main thread, makes the engine follow it
// and advances on the key 'w'. Only gPage is shared between the threads.
#pragma once

#include <atomic>
#include <vector>

#include <osgGA/GUIEventHandler>

class PresentationParser;

extern std::atomic<int> gPage;
extern std::vector<int> pageQueue; // recent setPage readings, at most 5; one thread at a time

class PageHandler : public osgGA::GUIEventHandler {
public:
    explicit PageHandler(PresentationParser* presentation);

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
// cannot be opened or bound.
void* server_tcp(void* arg);
// Debouncer for a source of page readings.
void setPage(int reading);
// Writes msg and a newline to standard output.
void error(const char* msg);
