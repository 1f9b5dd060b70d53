// PresentationParser: the presentation engine.
//
// Keeps the presentation list (index -> document path), loads one document at
// a time into regions (expansion of archive markup, layout, timeline, working
// copy tmp/tmp.smil), and runs the show: every frame update() passes the show
// time in seconds to every region, in ascending byte order of the region ids,
// until the show's duration (the largest region duration) has passed.
//
// The show clock. A show begins when it is seen: start() leaves the clock
// waiting, update() brings the regions to the show's first instant
// (kFirstInstant: every region shows its first item, fades stand at their
// start), and the first framePresented() after start(), which the frame loop
// calls once a frame has been drawn and swapped, starts the clock at that
// moment. From then on the show time is the wall time since that start:
//
//   load/start ──▶ update (first instant) ──▶ draw ──▶ framePresented
//                                                      (show time 0 now)
//
// setShowStart() sets the start instead (to play in step with another
// player, or at a chosen show time); a later framePresented() keeps it.
// Without framePresented() and setShowStart() a show stays at its first
// instant. Times are those of osg::Timer (ticks), show times seconds.
//
// The overlay camera (createCamera) draws every region in display pixels,
// origin bottom-left, after the main scene, painted back to front: by z, and
// at equal z in document order.
//
// Ownership: the parser owns the overlay camera, the regions (through
// regions_) and the current document. The root group is the caller's.
// Threads: main thread only (frame loop and the page handler); with
// background loading on, the documents are read on a loading thread of its
// own (presentationLoader.h) and swapped in here.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <osg/Camera>
#include <osg/Group>
#include <osg/Referenced>
#include <osg/Timer>
#include <osg/Vec2d>

#include "regions/baseRegion.h"

class TiXmlDocument;
class TiXmlNode;
class SmilRegionText;
class PresentationLoader;
struct ReadPresentation;

class PresentationParser : public osg::Referenced {
public:
    // root: scene root (not owned); width, height: display size in pixels.
    PresentationParser(osg::Group* root, unsigned int width, unsigned int height);

    // The overlay camera: orthographic 0..width x 0..height, absolute
    // reference frame, clears depth only, post-render, no lighting, blending.
    // Draws the regions without depth test, in the order of its children.
    static osg::ref_ptr<osg::Camera> createCamera(unsigned int width, unsigned int height);
    // Binds `region` to a display of `display` pixels and puts its transform
    // among the overlay's children, sorted by z: after every region of the
    // same or a smaller z, so that at equal z a region added later is drawn
    // over one added earlier (document order).
    static void addRegion(osg::Group* overlay, BaseRegion* region, const osg::Vec2f& display);
    // Shows only a part of the display: the rectangle of `width` x `height`
    // display pixels whose lower-left corner is (`left`, `bottom`), stretched
    // over the window (one screen of a wall, whose display size is the whole
    // wall's). Stays for every later show.
    void showPart(double left, double bottom, double width, double height);

    void insert2FileList(std::string fileName);
    void readFileList(std::string list);
    // Switches to presentation `fileIndex`: stop, clear, load, start.
    // Out of range (or negative) does nothing. A presentation that gives
    // nothing to play (unreadable, malformed, no duration: getLoadProblem)
    // is loaded again by update() after 1 s, then after 2, 4, ... and at
    // most kMaxRetryDelay seconds, each failure said in one line
    // "Presentation not played (PROBLEM), trying again in N s".
    void load(int fileIndex);
    // Loads one document into regions and computes its duration; no start.
    void load(std::string fileName);

    // Loading away from the frame loop (the player, once its first
    // presentation plays). From this call on, a loading thread reads the
    // presentations asked for with loadInBackground and reads the others of
    // the list ahead (their first pictures decoded and held, at most
    // `readAheadBytes` of them; 0 reads nothing ahead). Once.
    void startBackgroundLoading(std::size_t readAheadBytes);
    // Ends the loading thread, giving up its archive query; waits at most
    // `seconds` (for the end of the program).
    void stopBackgroundLoading(double seconds);
    // Switches to presentation `fileIndex` as load(int) does, without holding
    // the frame loop: the current show plays on (or the screen keeps its last
    // frame) while it is read on the loading thread, and a later update()
    // swaps it in (stop, clear, regions, start), writing the lines of its
    // reading then, in their order. One read ahead is swapped in at once. A
    // newer call wins: one still on its way is given up (a call for the show
    // that still plays just gives it up). Out of range: does nothing.
    // Without startBackgroundLoading: load(fileIndex).
    void loadInBackground(int fileIndex);
    // next() the same way: the one after the presentation wanted last.
    void nextInBackground();
    // The presentation asked for last: the one on its way, else the shown one.
    int wantedShow() const;
    // True while a presentation asked for is on its way.
    bool loadPending() const { return pendingShow_ >= 0; }
    // Swaps in the presentation read on the loading thread once it is there
    // (true when it did). update() does so first thing, unless
    // setSwapInEvents(true): then the caller does, from the viewer's events
    // (the page handler, which puts the new show on a group's time line
    // before the frame is made).
    bool swapInLoaded();
    void setSwapInEvents(bool on) { swapInEvents_ = on; }
    // The loading thread, for the tests and the bench (null before
    // startBackgroundLoading).
    const PresentationLoader* loader() const { return loader_.get(); }
    void start();
    void stop();
    void next();
    // Every frame: the show time to every region, the end of the show; or,
    // while the presentation could not be loaded, its retry when it is due.
    void update();
    // The same for the frame shown at `tick` of osg::Timer (screens in
    // step draw ahead of the instant their frame goes on screen).
    void update(osg::Timer_t tick);
    // What update does, at show time `showTime` (seconds) instead of the
    // time since start: for drawing a show at chosen moments (the authoring
    // tools). At most one item switch per region and call, as in update.
    void updateAt(double showTime);
    void clear();

    // Drawing on demand (the frame loop). True once after anything on screen
    // changed: a load, clear or start, or a change in any region.
    bool takeChanged();
    // True while some region changes by itself (a video, a model).
    bool animating() const;
    // Seconds of wall time until the next key of any region, a playing
    // video's next picture, the show's end or the next retry of a failed
    // load; infinity when nothing is due.
    double secondsUntilNextChange() const;

    // The show's first instant, in show seconds: where a show stands until
    // its clock starts (just after 0, so that first items are due).
    static constexpr double kFirstInstant = 1.0e-6;
    // A frame has reached the screen: starts a waiting show clock now.
    // Called by the frame loop after every frame it drew.
    void framePresented();
    // Starts the show clock at `start` (an osg::Timer tick; one in the future
    // holds the show at its first instant until then). Has effect on the
    // show that is loaded; the next start() makes the clock wait again.
    void setShowStart(osg::Timer_t start);
    // True once the show clock runs (framePresented or setShowStart since
    // the last start()).
    bool showClockRunning() const { return clockRunning_; }
    // The tick at which the show clock started (0 while it waits).
    osg::Timer_t showStart() const { return clockRunning_ ? startTime_ : 0; }

    bool isRunning() const { return running_; }
    int currentShow() const { return static_cast<int>(currentFile_); }
    // Shows started so far (the frame loop updates a show that started
    // during its events before it draws).
    unsigned long startCount() const { return startCount_; }
    int fileCount() const { return static_cast<int>(fileList_.size()); }
    float getShowDuration() const { return showDuration_; }
    // Told of every item the regions of a started show put on screen (the
    // play log); not owned, null for none.
    void setItemObserver(BaseRegion::ItemObserver* observer) { itemObserver_ = observer; }
    // Show seconds at the last update of the show (0 before the first, and
    // while the show clock waits).
    double getShowTime() const;
    // The tick of the last update (a frame drawn ahead has it in the future).
    osg::Timer_t getUpdateTick() const { return currentTime_; }
    // A start set in the future (setShowStart) that no update has reached:
    // the show is held at its first instant and the screen keeps its last
    // frame (takeChanged is false) until then, so that screens in step all
    // change at that instant.
    bool waitingToStart() const;

    // Layout and timeline (called by load). parseLayout: preParse (the
    // archive markup's expansion), then layoutRegions (the regions).
    void parseLayout(TiXmlNode* rootNode);
    void layoutRegions(TiXmlNode* rootNode);
    void preParse(TiXmlNode* node);
    float parseTimeline(TiXmlNode* node, float time);
    void getRightTime(TiXmlNode* node, TiXmlNode* parent, float& startFrameTime, float& duration);
    // Starts reading every region's first item on the worker pool and waits
    // for them, at most setFirstItemWait milliseconds (called by load).
    void prepareFirstItems();
    void setFirstItemWait(int milliseconds) { firstItemWaitMs_ = milliseconds; }

    // For the bench, the tests and the fuzzers.
    const std::map<std::string, osg::ref_ptr<BaseRegion>>& getRegions() const { return regions_; }
    const std::map<int, std::string>& getFileList() const { return fileList_; }
    osg::Camera* getCamera() { return camera_.get(); }
    osg::Group* getMainNode() { return mainNode_; }
    SmilRegionText* getDebugText() { return debugText_; }
    const std::string& getShowDurationStr() const { return showDurationStr_; }
    const std::string& getFileName() const { return fileName_; }
    // Why the last list read or document load gave nothing to play: "cannot
    // read PATH: <system error>", "malformed PATH: <reader error> (row R,
    // column C)" (or what else made it no presentation), "no item has a
    // duration", "no presentation in LIST"; empty after a load with a
    // duration.
    const std::string& getLoadProblem() const { return loadProblem_; }
    TiXmlDocument* getDocument() { return doc_.get(); }
    // Duration text for a show of `seconds`: "kesto: " + minutes + ":" + seconds.
    static std::string durationText(float seconds);
    // Seconds before the retry after `failures` failed loads in a row.
    static double retryDelay(int failures);
    static constexpr double kMaxRetryDelay = 30.0;

protected:
    ~PresentationParser() override;
    // Passes show time `t` to every region, or ends the show once its
    // duration has passed (update, updateAt).
    void advance(float t);

    bool running_;
    float showDuration_;
    float currentFile_;
    std::string showDurationStr_;
    std::string fileName_;
    std::string loadProblem_;
    osg::Vec2d displaySize;
    osg::Timer_t startTime_; // show time 0, once clockRunning_
    osg::Timer_t currentTime_; // tick of the last update
    bool clockRunning_ = false;
    std::map<std::string, int> tagList;
    std::map<int, std::string> fileList_;
    std::unique_ptr<TiXmlDocument> doc_;
    // Documents whose regions were still in the map when another one was
    // loaded without a clear; released at the next clear.
    std::vector<std::unique_ptr<TiXmlDocument>> retiredDocs_;
    osg::Group* mainNode_;
    SmilRegionText* debugText_;
    osg::ref_ptr<osg::Referenced> debugTextRef_; // keeps debugText_ alive with the parser
    osg::ref_ptr<osg::Camera> camera_;
    std::map<std::string, osg::ref_ptr<BaseRegion>> regions_;
    BaseRegion::ItemObserver* itemObserver_ = nullptr;
    int firstItemWaitMs_ = 2000;
    bool changed_ = true; // see takeChanged
    unsigned long startCount_ = 0;
    float lastUpdate_ = 0.0f; // show time of the last update

private:
    // stop, clear, load, start; keeps count of loads that gave nothing.
    void switchTo(int fileIndex);
    // Counts a load that gave nothing to play and plans its retry.
    void noteLoadOutcome();
    // Makes regions of a document read (no start).
    void build(ReadPresentation& read);
    void swapIn(std::unique_ptr<ReadPresentation> read);
    // Tells the loading thread which presentations to read ahead.
    void scheduleReadAhead();
    std::unique_ptr<PresentationLoader> loader_;
    int pendingShow_ = -1; // the presentation on its way, -1 for none
    bool swapInEvents_ = false;
    // Loads the presentation again when its retry is due; true when it now plays.
    bool retryIfDue();
    int failedLoads_ = 0; // loads in a row that gave nothing to play
    bool retryReported_ = false; // the last failure's line is out
    osg::Timer_t retryAt_ = 0;
};
