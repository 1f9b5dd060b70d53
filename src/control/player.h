// The player (smilplay) put together: its start-up, the threads beside the
// frame loop, and the frame loop itself (FramePass, one pass after another).
//
// Start-up, in this order: the search paths (the thumbnails directory first),
// the status page's board, the viewer, the "display:" and "window:" lines,
// the master camera, the engine (PresentationParser) for the screen's size,
// the play log, the first presentation (or the usage line), the page handler
// and the statistics overlay, the page sources (page command server, marker
// source), the window, the status page's server.
//
// Threads: a Player belongs to the main thread; the page sources and the
// status server run on threads of their own until run() ends.
#pragma once

#include <memory>
#include <string>

#include <osg/ref_ptr>

#include "base/settings.h"
#include "control/statusPage.h"

namespace osg {
class Group;
}
namespace osgViewer {
class Viewer;
}
class PageState;
class PlayLog;
class PresentationParser;
class StatsOverlay;
class PageSourceThreads;

// What the command line asks to play: --file wins whenever it is given with
// a value, an empty one included (which is then a usage error, not a reason
// to play --filelist). A value missing or empty: Nothing.
struct PlayerArguments {
    enum class Play { Nothing, File, List };
    Play play = Play::Nothing;
    std::string path;
};
// Reads (and takes out of argv) the options --file and --filelist.
PlayerArguments playerArguments(int& argc, char** argv);

// From this call on, SIGTERM (a service being stopped), SIGINT and SIGHUP (the
// terminal gone) ask the player to end as Escape does: the frame loop ends
// after its current pass (or before its first one), and the play log gets the
// items on screen. Called first thing in main, before any thread is started,
// so that no signal can end the program by its default action. SIGXFSZ (a
// file size limit reached) is ignored: the write fails instead.
void catchStopSignals();

class Player {
public:
    // The player's settings (base/settings.h), read in main. Of them it uses
    // the thumbnails directory, the page command and status page addresses,
    // the marker source, the play log, the frame rate limit and the test
    // stall; main gives the media and archive parts to their modules.
    explicit Player(const Settings& settings);
    // Stops and joins the page sources and the status server.
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // The start-up. False when the program ends here (status 0): no window
    // system, no presentation given ("usage: --file or --filelist"), nothing
    // playable, no window.
    bool start(const PlayerArguments& arguments);
    // The frame passes, until Escape or a stop signal; then the page
    // sources and the status server are stopped.
    void run();

private:
    void setUpStatusPage();
    void startStatusServer();
    bool loadFirstPresentation(const PlayerArguments& arguments);

    Settings settings_;
    // The status page: on when the setting names an address.
    bool statusOn_ = false;
    StatusBoard* board_ = nullptr; // lives as long as the process
    osg::ref_ptr<ScreenCapture> capture_;
    std::unique_ptr<StatusServer> statusServer_;

    osg::ref_ptr<osg::Group> root_;
    osg::ref_ptr<osgViewer::Viewer> viewer_;
    // The one engine: created once, never released (the page handler holds
    // a plain pointer to it); a process-wide pointer keeps it.
    PresentationParser* presentation_ = nullptr;
    std::unique_ptr<PlayLog> playLog_;
    std::unique_ptr<PageState> pageState_;
    osg::ref_ptr<StatsOverlay> stats_;
    // Stopped and joined before the queued output is written out at the end.
    std::unique_ptr<PageSourceThreads> pageSources_;
};
