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

#include "base/serviceNotify.h" // FrameStall
#include "control/statusPage.h"

namespace osg {
class Group;
}
namespace osgViewer {
class Viewer;
}
class PlayLog;
class PresentationParser;
class StatsOverlay;
class PageSourceThreads;

// The player's settings of the environment, read in main. A text is null
// when its variable is unset.
struct PlayerSettings {
    // SMILPLAY_THUMBNAILS: where images named without a directory are found;
    // null or empty: the sample archive's thumbnails.
    const char* thumbnails = nullptr;
    // SMILPLAY_STATUS_LISTEN: where the status page listens; null or empty:
    // no status page.
    const char* statusListen = nullptr;
    // SMILPLAY_PLAYLOG: the proof-of-play file; null or empty: none.
    const char* playLog = nullptr;
    // SMILPLAY_MAX_FPS, through maxFrameRate().
    double maxFrameRate = 60.0;
    // SMILPLAY_TEST_STALL, through frameStallFrom().
    FrameStall stall;
};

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

class Player {
public:
    explicit Player(const PlayerSettings& settings);
    // Stops and joins the page sources and the status server.
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // The start-up. False when the program ends here (status 0): no window
    // system, no presentation given ("usage: --file or --filelist"), nothing
    // playable, no window.
    bool start(const PlayerArguments& arguments);
    // The frame passes, until Escape, SIGTERM or SIGINT; then the page
    // sources and the status server are stopped.
    void run();

private:
    void setUpStatusPage();
    void startStatusServer();
    bool loadFirstPresentation(const PlayerArguments& arguments);

    PlayerSettings settings_;
    // The status page: wanted when the setting is not empty, on when it
    // could also be read.
    StatusListenAddress statusAddress_;
    bool statusWanted_ = false;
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
    osg::ref_ptr<StatsOverlay> stats_;
    // Stopped and joined before the queued output is written out at the end.
    std::unique_ptr<PageSourceThreads> pageSources_;
};
