#include "control/player.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <osg/ArgumentParser>
#include <osg/Group>
#include <osg/Scissor>
#include <osgDB/FileUtils>
#include <osgViewer/Viewer>
#include <osgViewer/ViewerEventHandlers>
#include <osgViewer/api/X11/GraphicsWindowX11>

#include "base/displayInfo.h"
#include "base/frameLoop.h"
#include "base/installPaths.h"
#include "base/steppedFrames.h"
#include "base/swapLog.h"
#include "base/videoWall.h"
#include "base/wallClock.h"
#include "base/output.h"
#include "base/serviceNotify.h"
#include "base/textConvert.h"
#include "base/viewerSetup.h"
#include "control/framePass.h"
#include "control/groupControl.h"
#include "control/markerSource.h"
#include "control/markerZones.h"
#include "control/pageControl.h"
#include "control/pageState.h"
#include "control/partialPresent.h"
#include "engine/archiveClient.h"
#include "engine/playLog.h"
#include "engine/smilParser.h"
#include "regions/damage.h"

// Xlib last: its macros (None, Status, Bool) clash with the scene graph's names.
#include <X11/Xlib.h>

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
    void startPageServer(const ListenAddress& where) { threads_.emplace_back(server_tcp, where, &stop_); }
    // `pages`: the presentation list's length; a zone file that names a page
    // beyond it is refused.
    void startMarkerSource(const MarkerSourceSettings& settings, int pages);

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
// the page (markerSource.h). A bad zone file (also one naming a page beyond
// the list) is reported and the player runs without the marker source.
void PageSourceThreads::startMarkerSource(const MarkerSourceSettings& settings, int pages)
{
    if (settings.zoneFile.empty())
        return;
    std::string why;
    MarkerZones zones;
    if (!readMarkerZones(settings.zoneFile, zones, why, pages)) {
        writeLine("ERROR marker source is off: " + why);
        return;
    }
    printLine("marker zones: ", zones.zones.size(), " from ", settings.zoneFile, ", asking UDP ", settings.askPort,
              ", answers on UDP ", settings.replyPort);
    threads_.emplace_back(runMarkerSource, settings, zones, &stop_);
}

namespace {

// Directory in which images named without a directory are found (the
// archive's thumbnails among them): the setting, or by default the sample
// archive's thumbnails (of the installed tree, or of the source tree).
std::string thumbnailsDirectory(const std::string& setting)
{
    if (!setting.empty())
        return setting;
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

// The one engine, once created: it lives as long as the process (the page
// handler and the play log hold plain pointers to it until the very end), so
// it is held here rather than by the Player, which goes before the end.
PresentationParser* gEngine = nullptr;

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
void publishStatus(StatusBoard& board, const PresentationParser& presentation, bool drawn)
{
    StatusSnapshot snapshot;
    snapshot.shown = presentation.currentShow();
    snapshot.presentations = presentation.fileCount();
    snapshot.presentation = presentation.getFileName();
    snapshot.showTime = presentation.getShowTime();
    snapshot.showDuration = presentation.getShowDuration();
    snapshot.running = presentation.isRunning();
    snapshot.showStartedUnixMs = presentation.showStart() != 0 ? unixMsAtTick(presentation.showStart()) : 0.0;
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

// The connection on which the window's events (keys, exposure) arrive; null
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

// The engine as the frame pass sees it.
class ParserShow : public ShowState {
public:
    // `damage` (not owned) gathers where the regions changed.
    ParserShow(PresentationParser& presentation, RegionDamage& damage) : presentation_(presentation), damage_(damage)
    {
    }
    void update() override { presentation_.update(); }
    void updateAt(osg::Timer_t tick) override { presentation_.update(tick); }
    unsigned long startCount() const override { return presentation_.startCount(); }
    bool takeChanged() override
    {
        const unsigned long reports = damage_.reports();
        const bool changed = presentation_.takeChanged();
        // A change that no region placed (the show itself started, stopped
        // or was cleared) may be anywhere.
        if (changed && damage_.reports() == reports)
            damage_.accumulator().addWhole();
        return changed;
    }
    bool isRunning() const override { return presentation_.isRunning(); }
    float showDuration() const override { return presentation_.getShowDuration(); }
    // At a show's end: read on the loading thread; the last frame stays on
    // screen until the next show is there (asked for once).
    void next() override
    {
        if (!presentation_.loadPending())
            presentation_.nextInBackground();
    }
    bool animating() const override { return presentation_.animating(); }
    double secondsUntilNextChange() const override { return presentation_.secondsUntilNextChange(); }
    void framePresented() override { presentation_.framePresented(); }

private:
    PresentationParser& presentation_;
    RegionDamage& damage_;
};

// The viewer, its overlay, the screenshot readback and the window's X
// connection as the frame pass sees them. A frame redraws and presents only
// the rectangle that the regions' changes damaged (regions/damage.h), when
// the window can present a part (partialPresent.h) and `partial` allows it.
class ViewerTarget : public FrameTarget {
public:
    // `stepped`: the windows swap at the grid's instants (null: at once);
    // `swapLog`: told of every swap (null: none); `overlay`: the engine's
    // overlay camera, which a partial frame gives the whole window's
    // viewport and a scissor; `damage`: where the regions changed, observed
    // while the target lives; `partial`: SMILPLAY_PARTIAL_REDRAW. None is
    // owned.
    ViewerTarget(osgViewer::Viewer& viewer, const StatsOverlay& stats, const ScreenCapture& capture, PlayLog* playLog,
                 const PresentationParser& presentation, SteppedFrames* stepped, SwapLog* swapLog,
                 osg::Camera& overlay, RegionDamage& damage, bool partial)
        : viewer_(viewer),
          stats_(stats),
          capture_(capture),
          playLog_(playLog),
          presentation_(presentation),
          stepped_(stepped),
          swapLog_(swapLog),
          overlay_(overlay),
          damage_(damage),
          partial_(partial)
    {
        BaseRegion::setDamageObserver(&damage_);
    }
    ~ViewerTarget() override { BaseRegion::setDamageObserver(nullptr); }
    bool done() const override { return viewer_.done(); }
    void firstFrame() override
    {
        viewer_.frame();
        swapped();
        display_ = eventDisplay(viewer_);
        drawn();
        if (stepped_)
            stepped_->install(viewer_);
        if (partial_) {
            present_ = PartialPresent::install(viewer_, stepped_);
            printLine(present_ ? "redraw: only what changed"
                               : "redraw: whole frames (the display lacks GLX_MESA_copy_sub_buffer)");
        }
        // The regions report their changes in the passes' updates, before
        // the frames that draw them: the view they are taken through must be
        // in place from now on.
        if (present_)
            damage_.setView(overlay_.getProjectionMatrix(), present_->width(), present_->height());
        sceneChanged();
    }
    void advance() override { viewer_.advance(); }
    void eventTraversal() override { viewer_.eventTraversal(); }
    void updateTraversal() override { viewer_.updateTraversal(); }
    void renderingTraversals(bool whole) override
    {
        if (!present_) {
            viewer_.renderingTraversals();
            swapped();
            drawn();
            return;
        }
        const int width = present_->width(), height = present_->height();
        // The scene's nodes changed (a show cleared or loaded): what left it
        // was not reported by anyone.
        const bool sceneNew = sceneChanged();
        FrameDamage damage = damage_.accumulator().take(width, height, !whole && !sceneNew);
        // A screenshot is read back from a drawn frame (its back buffer
        // holds the whole screen either way).
        if (!damage.whole && damage.rect.empty() && capture_.wanted())
            damage = FrameDamage{true, {0, 0, width, height}};
        if (damage.whole) {
            present_->setRect({0, 0, width, height});
            viewer_.renderingTraversals();
        } else if (!damage.rect.empty()) {
            drawPart(damage.rect);
        } else {
            // Nothing that changed is on this window (a tile of a wall):
            // the screen is already right. A screen in step keeps its pace.
            if (stepped_)
                stepped_->waitForTarget();
            drawn();
            return;
        }
        swapped();
        drawn();
        // The next pass's reports, for the window as it is now.
        damage_.setView(overlay_.getProjectionMatrix(), width, height);
    }
    bool overlayShown() const override { return stats_.shown(); }
    bool screenshotWanted() const override { return capture_.wanted(); }
    bool waitForInput(Clock::time_point deadline) override
    {
        const int displayFd = display_ ? ConnectionNumber(display_) : -1;
        // Events already read from the connection do not make it readable.
        return (display_ && XPending(display_) > 0) || waitForWake(deadline, displayFd);
    }

private:
    // Redraws and presents only `rect` of the window, for this frame only.
    // The master camera's viewport shrinks to the rectangle, which is all
    // that its clear then touches (it draws nothing else). The overlay keeps
    // the whole window's viewport and projection, so that every pixel is
    // computed exactly as in a whole redraw, and a scissor on it keeps its
    // drawing inside the rectangle (the text regions' render-to-texture
    // cameras below it switch the scissor off for their blocks).
    void drawPart(const PixelRect& rect)
    {
        osg::Camera* master = viewer_.getCamera();
        osg::Viewport* viewport = master->getViewport();
        if (!viewport) {
            viewer_.renderingTraversals();
            return;
        }
        const double x = viewport->x(), y = viewport->y(), w = viewport->width(), h = viewport->height();
        viewport->setViewport(rect.x, rect.y, rect.w, rect.h);
        overlay_.setViewport(x, y, w, h);
        if (!scissor_)
            scissor_ = new osg::Scissor;
        scissor_->setScissor(rect.x, rect.y, rect.w, rect.h);
        osg::StateSet* state = overlay_.getOrCreateStateSet();
        state->setAttributeAndModes(scissor_.get(), osg::StateAttribute::ON);
        present_->setRect(rect);
        viewer_.renderingTraversals();
        state->removeAttribute(scissor_.get());
        state->removeMode(GL_SCISSOR_TEST);
        overlay_.setViewport(nullptr);
        viewport->setViewport(x, y, w, h);
    }

    // True when the nodes under the scene's root or the overlay camera are
    // not those of the last call, or another show started.
    bool sceneChanged()
    {
        std::vector<const osg::Node*> nodes;
        if (const osg::Group* root = viewer_.getSceneData() ? viewer_.getSceneData()->asGroup() : nullptr)
            for (unsigned int i = 0; i < root->getNumChildren(); ++i)
                nodes.push_back(root->getChild(i));
        for (unsigned int i = 0; i < overlay_.getNumChildren(); ++i)
            nodes.push_back(overlay_.getChild(i));
        const unsigned long starts = presentation_.startCount();
        const bool changed = nodes != sceneNodes_ || starts != sceneStarts_;
        sceneNodes_.swap(nodes);
        sceneStarts_ = starts;
        return changed;
    }

    void swapped()
    {
        if (swapLog_)
            swapLog_->swapped(presentation_.currentShow(), presentation_.getShowTime());
    }

    osgViewer::Viewer& viewer_;
    const StatsOverlay& stats_;
    const ScreenCapture& capture_;
    PlayLog* playLog_; // null: no play log
    const PresentationParser& presentation_;
    SteppedFrames* stepped_;
    SwapLog* swapLog_;
    osg::Camera& overlay_;
    RegionDamage& damage_;
    const bool partial_;
    osg::ref_ptr<PartialPresent> present_; // null: whole frames, swapped
    osg::ref_ptr<osg::Scissor> scissor_; // on the overlay while a partial frame draws
    std::vector<const osg::Node*> sceneNodes_; // see sceneChanged
    unsigned long sceneStarts_ = 0;
    Display* display_ = nullptr; // found once the first frame has realised the window

    // What became visible is on screen now.
    void drawn()
    {
        if (playLog_)
            playLog_->frameDrawn();
    }
};

// After every pass: the watchdog ping, and the status page's snapshot while
// the page is on.
class PassDuties : public PassListener {
public:
    PassDuties(StatusBoard* board, const PresentationParser& presentation, PageState& pageState)
        : board_(board), presentation_(presentation), pageState_(pageState)
    {
    }
    void passEnded(bool drew) override
    {
        service_.framePassed();
        if (board_)
            publishStatus(*board_, presentation_, drew);
        // The wanted page, not the shown one: at a show's end the next one
        // is shown for a moment in passing.
        pageState_.keep(gPage.load());
    }

private:
    ServiceNotifier service_;
    StatusBoard* board_; // null: the status page is off
    const PresentationParser& presentation_;
    PageState& pageState_;
};

} // namespace

PlayerArguments playerArguments(int& argc, char** argv)
{
    osg::ArgumentParser arguments(&argc, argv);
    PlayerArguments result;
    std::string fileName;
    const bool fileGiven = arguments.read("--file", fileName);
    if (fileGiven && !fileName.empty())
        result.play = PlayerArguments::Play::File;
    else if (!fileGiven && arguments.read("--filelist", fileName) && !fileName.empty())
        result.play = PlayerArguments::Play::List;
    else
        return result;
    result.path = fileName;
    return result;
}

void catchStopSignals()
{
    // The handler's wake-up only writes to a descriptor made at start-up.
    struct sigaction stop {};
    stop.sa_handler = [](int) {
        gStopRequested = 1;
        wakeFrameLoop();
    };
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &stop, nullptr);
    // An archive query under way gives up instead of holding the stop.
    SmilNet::setStopFlag(&gStopRequested);
    // A file size limit makes a write fail (the play log takes it back)
    // instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
}

Player::Player(const Settings& settings) : settings_(settings), pageState_(new PageState(settings.pageState)) {}

Player::~Player() = default;

bool Player::start(const PlayerArguments& arguments)
{
    osgDB::getDataFilePathList().push_back(thumbnailsDirectory(settings_.thumbnails));
    setupResourcePaths();
    setUpStatusPage();

    root_ = new osg::Group;
    viewer_ = new osgViewer::Viewer;
    // Everything of the player runs on the main thread, drawing included.
    viewer_->setThreadingModel(osgViewer::Viewer::SingleThreaded);

    if (!windowingSystemAvailable())
        return false;

    osg::Camera* camera = viewer_->getCamera();

    // Windows exist only after the first frame; none are touched here unless
    // the viewer was given some already. The "window:" line then shows 0 0.
    osgViewer::Viewer::Windows windows;
    viewer_->getWindows(windows, true);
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

    // One screen of a wall (videoWall.h): the show is laid out on the whole
    // wall, and this screen shows its tile.
    WallSettings wall;
    std::string wallProblem;
    const GroupSettings& many = settings_.group;
    const std::string bezel = std::to_string(many.bezel);
    if (!wallSettingsFrom(many.wall.empty() ? nullptr : many.wall.c_str(),
                          many.tile.empty() ? nullptr : many.tile.c_str(), many.bezel > 0 ? bezel.c_str() : nullptr,
                          wall, wallProblem))
        printLine("ERROR wall is off: ", wallProblem);
    const WallView view = wallView(wall, screenWidth, screenHeight);
    gEngine = new PresentationParser(root_.get(), view.canvasWidth, view.canvasHeight);
    gEngine->ref();
    presentation_ = gEngine;
    if (wall.on) {
        presentation_->showPart(view.left, view.bottom, view.width, view.height);
        printLine("wall: tile ", wall.column, ",", wall.row, " of ", wall.columns, "x", wall.rows, ", bezel ",
                  wall.bezel, ", canvas ", view.canvasWidth, " ", view.canvasHeight);
    }

    // Proof of play, when the setting names a file, and over MQTT.
    if (!settings_.playLog.empty() || group_) {
        playLog_.reset(new PlayLog(settings_.playLog, presentation_));
        playLog_->setLineSink(group_.get());
        presentation_->setItemObserver(playLog_.get());
    }

    if (!loadFirstPresentation(arguments))
        return false;
    // From now on presentations are read off the frame loop, the list's others ahead.
    presentation_->startBackgroundLoading(static_cast<std::size_t>(settings_.readAheadMb) << 20);

    viewer_->setSceneData(root_.get());
    viewer_->addEventHandler(new PageHandler(presentation_));
    stats_ = new StatsOverlay;
    viewer_->addEventHandler(stats_.get());

    pageSources_.reset(new PageSourceThreads);
    if (settings_.pageListen)
        pageSources_->startPageServer(*settings_.pageListen);
    pageSources_->startMarkerSource(settings_.marker, presentation_->fileCount());
    if (group_)
        group_->start();

    XSetIOErrorHandler(displayLost);
    if (!openWindows(*viewer_))
        return false;

    startStatusServer();
    return true;
}

// The status page, when the setting asks for it. Its board collects the
// problems from the start; the server starts with the frame loop.
void Player::setUpStatusPage()
{
    statusOn_ = settings_.statusListen.has_value();
    // The board lives as long as the process: the output tap may be called
    // from any thread until the very end.
    static StatusBoard* const boardStore = new StatusBoard;
    board_ = boardStore;
    capture_ = new ScreenCapture;
    statusServer_.reset(new StatusServer(*board_, *capture_));
    setUpGroup();
    if (statusOn_ || group_) {
        gStatusBoard = board_;
        setOutputTap(tapOutput);
    }
}

// The MQTT client, when SMILPLAY_MQTT names a broker (a bad setting is
// reported and the player runs without it); its status comes from the
// status page's board. A screen of a group plays in step.
void Player::setUpGroup()
{
    MqttSettings mqtt;
    std::string problem;
    if (!mqttSettingsFrom(settings_.group, mqtt, problem)) {
        printLine("ERROR mqtt is off: ", problem);
        return;
    }
    if (!mqtt.on)
        return;
    if (!mqtt.group.empty())
        stepped_.reset(new SteppedFrames(settings_.maxFrameRate));
    group_.reset(new GroupClient(mqtt, *board_));
}

void Player::startStatusServer()
{
    if (!statusOn_)
        return;
    const ListenAddress& where = *settings_.statusListen;
    publishStatus(*board_, *presentation_, false);
    std::string error;
    viewer_->getCamera()->setFinalDrawCallback(capture_.get());
    if (statusServer_->start(where, error))
        printLine("status page on http://", where.address, ":", where.port, "/status");
    else
        printLine("ERROR status page is off: ", error);
}

// Presentation 0 of the file or list, or the usage line; false when there is
// nothing to play.
bool Player::loadFirstPresentation(const PlayerArguments& arguments)
{
    switch (arguments.play) {
    case PlayerArguments::Play::File: {
        std::string dir = getPathName(arguments.path);
        if (!dir.empty())
            osgDB::getDataFilePathList().push_back(dir);
        addDataDirectory();
        presentation_->insert2FileList(arguments.path);
        presentation_->load(0);
        break;
    }
    case PlayerArguments::Play::List: {
        addDataDirectory();
        presentation_->readFileList(arguments.path);
        // The page shown before a restart, when it is kept.
        const int page = pageState_->restore(static_cast<int>(presentation_->fileCount()));
        if (page != 0)
            requestPage(page);
        presentation_->load(page);
        break;
    }
    case PlayerArguments::Play::Nothing:
        printLine("usage: --file or --filelist");
        return false;
    }

    if (presentation_->getShowDuration() == 0.0f) {
        printLine("File missing, malformed or zero duration!");
        printLine(presentation_->getLoadProblem().empty() ? "no presentation to play"
                                                          : presentation_->getLoadProblem());
        return false;
    }
    return true;
}

void Player::run()
{
    PassDuties duties(statusOn_ || group_ ? board_ : nullptr, *presentation_, *pageState_);
    RegionDamage damage;
    ParserShow show(*presentation_, damage);
    if (!settings_.swapLog.empty())
        swapLog_.reset(new SwapLog(settings_.swapLog));
    ViewerTarget target(*viewer_, *stats_, *capture_, playLog_.get(), *presentation_, stepped_.get(), swapLog_.get(),
                        *presentation_->getCamera(), damage, settings_.partialRedraw);
    SteadyPassClock clock;
    FramePassSettings passSettings;
    passSettings.maxFrameRate = settings_.maxFrameRate;
    passSettings.stall = settings_.stall;
    passSettings.stepped = stepped_.get();
    FramePass pass(show, target, clock, &duties, passSettings, &gStopRequested);

    while (pass.step().outcome != PassOutcome::Stopped) {}

    // A query under way gives up (within about a second).
    presentation_->stopBackgroundLoading(3.0);

    pageSources_->stop();
    if (group_)
        group_->stop();
    statusServer_->stop();
    viewer_->getCamera()->setFinalDrawCallback(nullptr);
}
