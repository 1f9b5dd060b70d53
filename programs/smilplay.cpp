// smilplay: the presentation player. Its entry: command line, start-up, the
// threads beside the frame loop, and the frame loop itself.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <osg/ArgumentParser>
#include <osg/Group>
#include <osgDB/FileUtils>
#include <osgViewer/Viewer>
#include <osgViewer/ViewerEventHandlers>
#include <osgViewer/api/X11/GraphicsWindowX11>

#include "authoring/authoringTool.h"
#include "base/commandLine.h"
#include "base/displayInfo.h"
#include "base/frameLoop.h"
#include "base/installPaths.h"
#include "base/output.h"
#include "base/serviceNotify.h"
#include "base/textConvert.h"
#include "base/viewerSetup.h"
#include "control/markerSource.h"
#include "control/markerZones.h"
#include "control/pageControl.h"
#include "control/statusPage.h"
#include "engine/playLog.h"
#include "engine/smilParser.h"

// Xlib last: its macros (None, Status, Bool) clash with the scene graph's names.
#include <X11/Xlib.h>

namespace {

const char* const kUsage =
    "usage: smilplay --file PRESENTATION\n"
    "       smilplay --filelist LIST\n"
    "       smilplay --render FILE --at SECONDS --out PICTURE.png [--size W×H]\n"
    "       smilplay --storyboard FILE --out SHEET.png [--size W×H]\n"
    "       smilplay --check FILE-or-LIST\n"
    "Plays timed presentations full screen on the display named by DISPLAY until Escape.\n"
    "  --file PRESENTATION  one presentation document, played again and again\n"
    "  --filelist LIST      a presentation list; the page number chooses which one plays\n"
    "  --help               this text\n"
    "  --version            the program's version\n"
    "  --render, --storyboard, --check  tools for authors, without a display (smilplay --render --help)\n"
    "Settings (environment): SMILPLAY_THUMBNAILS, SMILPLAY_PAGE_LISTEN, SMILPLAY_MAX_FPS,\n"
    "SMILPLAY_ARCHIVE, SMILPLAY_ARCHIVE_CONNECT_TIMEOUT, SMILPLAY_ARCHIVE_TIMEOUT,\n"
    "SMILPLAY_STATUS_LISTEN, SMILPLAY_PLAYLOG, SMILPLAY_MARKER_ZONES, SMILPLAY_MARKER_ASK_PORT,\n"
    "SMILPLAY_MARKER_REPLY_PORT, SMILPLAY_MARKER_INTERVAL_MS.\n";

// The one presentation engine: created at start-up, never replaced, never
// released (the page handler holds a plain pointer to it).
PresentationParser* pp = nullptr;

// Directory in which images named without a directory are found (the
// archive's thumbnails among them). Default: the sample archive's thumbnails
// (of the installed tree, or of the source tree).
std::string thumbnailsDirectory()
{
    const char* dir = std::getenv("SMILPLAY_THUMBNAILS");
    if (dir && *dir)
        return dir;
    return dataDirectory() + "/archive/sample/thumbnails";
}

// Last on the search path: the programs' own data, so that the shaders and
// the example presentations' media ("examples/images/...") are found from any
// working directory.
void addDataDirectory()
{
    osgDB::getDataFilePathList().push_back(dataDirectory());
}

volatile std::sig_atomic_t gStopRequested = 0;

// The status page's board, while the page is on: the output lines and the
// scene graph's notifications (through the output tap) feed its list of
// problems.
std::atomic<StatusBoard*> gStatusBoard{nullptr};

void tapOutput(OutputStream, const std::string& text)
{
    StatusBoard* board = gStatusBoard.load();
    if (!board)
        return;
    // Whole lines, one or more.
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            board->recordLine(text.substr(start, end - start));
        start = end + 1;
    }
}
// The frame loop's part of the status page, once per pass.
void publishStatus(StatusBoard& board, bool drawn)
{
    StatusSnapshot snapshot;
    snapshot.shown = pp->currentShow();
    snapshot.presentations = pp->fileCount();
    snapshot.presentation = pp->getFileName();
    snapshot.showTime = pp->getShowTime();
    snapshot.showDuration = pp->getShowDuration();
    snapshot.running = pp->isRunning();
    board.publish(snapshot, drawn);
}

// The X server went away (it was stopped, or crashed): Xlib would end the
// program with status 1 after this handler returns, so it ends here, with a
// line and the usual status.
int displayLost(Display*)
{
    writeLine("Error, the connection to the display was lost");
    flushOutput(2.0);
    std::_Exit(0);
}

// At every end of the program: what is queued is written, unless the reader
// has stalled (then the program ends without it after a moment).
struct OutputFlush {
    ~OutputFlush() { flushOutput(2.0); }
};

// The connection on which the window's events (keys, exposure) arrive; -1
// when the window is not an X11 one.
Display* eventDisplay(osgViewer::Viewer& viewer)
{
    osgViewer::Viewer::Windows windows;
    viewer.getWindows(windows, true);
    for (osgViewer::GraphicsWindow* window : windows)
        if (auto* x11 = dynamic_cast<osgViewer::GraphicsWindowX11*>(window))
            if (x11->getEventDisplay())
                return x11->getEventDisplay();
    return nullptr;
}

// The viewer's statistics overlay, which tells whether it is shown (it then
// changes every frame).
class StatsOverlay : public osgViewer::StatsHandler {
public:
    bool shown() const { return _statsType != NO_STATS; }
};

// The page sources on threads of their own beside the frame loop: the page
// command server and the marker source. They share one stop flag; at the end
// of the program (the owner's end) they are told to stop and joined, which
// takes each at most about 100 ms.
class PageSourceThreads {
public:
    PageSourceThreads() = default;
    PageSourceThreads(const PageSourceThreads&) = delete;
    PageSourceThreads& operator=(const PageSourceThreads&) = delete;
    ~PageSourceThreads() { stop(); }

    // Page commands over TCP work out of the box; the server shares only
    // gPage with the frame loop, and its thread ends by itself when the
    // socket cannot be opened or bound.
    void startPageServer() { threads_.emplace_back(server_tcp, &stop_); }
    void startMarkerSource();

    void stop()
    {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// With SMILPLAY_MARKER_ZONES set, the marker tracked by spotwatch chooses
// the page (markerSource.h). A bad setting or zone file is reported and the
// player runs without the marker source.
void PageSourceThreads::startMarkerSource()
{
    MarkerSourceSettings settings;
    std::string why;
    if (!markerSourceSettings(settings, why)) {
        writeLine("ERROR marker source is off: " + why);
        return;
    }
    if (settings.zoneFile.empty())
        return;
    MarkerZones zones;
    if (!readMarkerZones(settings.zoneFile, zones, why)) {
        writeLine("ERROR marker source is off: " + why);
        return;
    }
    printLine("marker zones: ", zones.zones.size(), " from ", settings.zoneFile, ", asking UDP ", settings.askPort,
              ", answers on UDP ", settings.replyPort);
    threads_.emplace_back(runMarkerSource, settings, zones, &stop_);
}

} // namespace

int main(int argc, char** argv)
{
    // The authors' tools draw and check without a display: none of the
    // player's start-up.
    if (isAuthoringCommand(argc, argv))
        return runAuthoringTool(argc, argv);
    if (printInfoOption(argc, argv, "smilplay", kUsage, {"--file", "--filelist"}))
        return 0;

    // Output never blocks the frame loop: a stalled or closed standard output
    // costs lines, not the show.
    startOutputThreads();
    OutputFlush flushAtEnd;

    osgDB::getDataFilePathList().push_back(thumbnailsDirectory());
    setupResourcePaths();

    // The status page, when the setting asks for it. Its board collects the
    // problems from the start; the server starts with the frame loop.
    const char* statusSetting = std::getenv("SMILPLAY_STATUS_LISTEN");
    StatusListenAddress statusAddress;
    const bool statusWanted = statusSetting && *statusSetting;
    const bool statusOn = statusWanted && parseStatusListen(statusSetting, statusAddress);
    // The board lives as long as the process: the output tap may be called
    // from any thread until the very end.
    static StatusBoard* const boardStore = new StatusBoard;
    StatusBoard& board = *boardStore;
    osg::ref_ptr<ScreenCapture> capture = new ScreenCapture;
    StatusServer statusServer(board, *capture);
    if (statusOn) {
        gStatusBoard = &board;
        setOutputTap(tapOutput);
    }

    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
    // Everything of the player runs on the main thread, drawing included.
    viewer->setThreadingModel(osgViewer::Viewer::SingleThreaded);

    if (!windowingSystemAvailable())
        return 0;

    osg::Camera* camera = viewer->getCamera();

    // Windows exist only after the first frame; none are touched here unless
    // the viewer was given some already. The "window:" line then shows 0 0.
    osgViewer::Viewer::Windows windows;
    viewer->getWindows(windows, true);
    int x = 0, y = 0, width = 0, height = 0;
    for (osgViewer::GraphicsWindow* window : windows) {
        window->useCursor(false);
        window->requestWarpPointer(0, 0);
        window->getWindowRectangle(x, y, width, height);
    }

    // Screen 0 of the display named by DISPLAY.
    unsigned int screenWidth = 0, screenHeight = 0;
    screenResolution(screenWidth, screenHeight);

    printLine("display:", screenWidth, " ", screenHeight);
    printLine("window:", x, " ", y);

    setupMasterCamera(*camera);

    pp = new PresentationParser(root.get(), screenWidth, screenHeight);
    pp->ref();

    // Proof of play, when the setting names a file.
    std::unique_ptr<PlayLog> playLog;
    if (const char* path = std::getenv("SMILPLAY_PLAYLOG"))
        if (*path) {
            playLog.reset(new PlayLog(path, pp));
            pp->setItemObserver(playLog.get());
        }

    osg::ArgumentParser arguments(&argc, argv);
    std::string fileName;
    // --file wins whenever it is given with a value, an empty one included
    // (which is then a usage error, not a reason to play --filelist).
    const bool fileGiven = arguments.read("--file", fileName);
    if (fileGiven && !fileName.empty()) {
        std::string dir = getPathName(fileName);
        if (!dir.empty())
            osgDB::getDataFilePathList().push_back(dir);
        addDataDirectory();
        pp->insert2FileList(fileName);
        pp->load(0);
    } else if (!fileGiven && arguments.read("--filelist", fileName) && !fileName.empty()) {
        addDataDirectory();
        pp->readFileList(fileName);
        pp->load(0);
    } else {
        printLine("usage: --file or --filelist");
        return 0;
    }

    if (pp->getShowDuration() == 0.0f) {
        printLine("File missing, malformed or zero duration!");
        printLine(pp->getLoadProblem().empty() ? "no presentation to play" : pp->getLoadProblem());
        return 0;
    }

    viewer->setSceneData(root.get());
    viewer->addEventHandler(new PageHandler(pp));
    osg::ref_ptr<StatsOverlay> stats = new StatsOverlay;
    viewer->addEventHandler(stats.get());

    // Stopped and joined when main returns, before the queued output is
    // written out.
    PageSourceThreads pageSources;
    pageSources.startPageServer();
    pageSources.startMarkerSource();

    XSetIOErrorHandler(displayLost);
    if (!openWindows(*viewer))
        return 0;

    if (statusWanted && !statusOn)
        printLine("ERROR status page is off: SMILPLAY_STATUS_LISTEN is not \"port\" or \"address:port\": ",
                  statusSetting);
    if (statusOn) {
        publishStatus(board, false);
        std::string error;
        viewer->getCamera()->setFinalDrawCallback(capture.get());
        if (statusServer.start(statusAddress, error))
            printLine("status page on http://", statusAddress.address, ":", statusAddress.port, "/status");
        else
            printLine("ERROR status page is off: ", error);
    }

    ServiceNotifier service;
    const FrameStall stall = frameStallFrom(std::getenv("SMILPLAY_TEST_STALL"));
    long passes = 0;

    // Each pass updates the show and runs the viewer's events and update
    // traversal (page commands, keys, video pictures); it draws only when
    // something on screen changed. While something moves the passes are spaced
    // to at most SMILPLAY_MAX_FPS; when nothing does, the loop sleeps until
    // the next key of the show, a wake-up (a page command, an item that became
    // ready) or the window system's input (a key, the window exposed), and at
    // most kIdleTick.
    FramePacer pacer(maxFrameRate(std::getenv("SMILPLAY_MAX_FPS")));
    Display* display = nullptr;
    bool first = true;
    bool windowInput = false;
    // SIGTERM (a service being stopped) and SIGINT end the loop like Escape,
    // after the current pass, so that the play log gets the items on screen.
    // A loop that is stuck is ended by SIGKILL (the unit's TimeoutStopSec).
    struct sigaction stop {};
    stop.sa_handler = [](int) { gStopRequested = 1; };
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    while (!viewer->done() && !gStopRequested) {
        pp->update();
        bool drew = true;
        if (first) {
            viewer->frame(); // realises the viewer's windows
            pp->takeChanged();
            display = eventDisplay(*viewer);
            first = false;
        } else {
            viewer->advance();
            const unsigned long starts = pp->startCount();
            viewer->eventTraversal();
            // A page command started another show: its first items, read
            // during the load, go into this very frame.
            if (pp->startCount() != starts)
                pp->update();
            viewer->updateTraversal();
            // A status page request waiting for a screenshot gets a frame.
            drew = pp->takeChanged() || windowInput || stats->shown() || capture->wanted();
            if (drew && !viewer->done())
                viewer->renderingTraversals();
        }
        if (!pp->isRunning() && pp->getShowDuration() > 0.0f)
            pp->next();

        // At least every kIdleTick, drawn or not: the watchdog ping.
        service.framePassed();
        if (statusOn)
            publishStatus(board, drew);
        if (++passes == stall.frame) {
            printLine("test stall: frame ", passes, " held for ", stall.seconds, " s");
            std::this_thread::sleep_for(std::chrono::duration<double>(stall.seconds));
        }

        const int displayFd = display ? ConnectionNumber(display) : -1;
        if (drew || pp->animating()) {
            pacer.waitForNextFrame();
            // Events already read from the connection do not make it readable.
            windowInput = (display && XPending(display) > 0) || waitForWake(pacer.frameStart(), displayFd);
        } else {
            const auto due = FramePacer::idleDeadline(FramePacer::Clock::now(), pp->secondsUntilNextChange());
            windowInput = (display && XPending(display) > 0) || waitForWake(due, displayFd);
            // Woken early: still no more than SMILPLAY_MAX_FPS passes a second.
            pacer.startAfterIdle();
        }
    }
    pageSources.stop();
    statusServer.stop();
    viewer->getCamera()->setFinalDrawCallback(nullptr);
    return 0;
}
