// StillShow: a presentation loaded as the player loads it and held at chosen
// moments of its show time, so that a frame drawn then is the frame the
// screen shows at that show time.
//
// Loading is the player's own (PresentationParser::load: the archive's
// items are asked for as when playing, the layout, the timeline). Moving to
// a moment runs the engine's update at that show time (updateAt) after the
// regions have been told to switch straight to the item due then (skipTo);
// then what runs on clocks of its own is set to that moment as well: a video
// is paused on the picture it shows that long after its switch, a model's
// camera path and part animations are held at that moment of theirs.
//
// Items are read on the calling thread (the worker pool runs synchronously
// here), so a moment is complete when moveTo returns.
// Threads: the thread that made it, only.
#pragma once

#include <string>
#include <vector>

#include <osg/Group>
#include <osg/ref_ptr>

class BaseRegion;
class PresentationParser;

class StillShow {
public:
    // A show for a display of `width` x `height` pixels.
    StillShow(unsigned int width, unsigned int height);
    ~StillShow();
    StillShow(const StillShow&) = delete;
    StillShow& operator=(const StillShow&) = delete;

    // Loads presentation `page` of the list that `documents` makes: one
    // document (as --file), or the entries of a presentation list (as
    // --filelist). False, with the player's reason in `problem`, when it gives
    // nothing to play.
    bool loadDocument(const std::string& path, std::string& problem);
    bool loadList(const std::string& path, int page, std::string& problem);

    // Brings the show to `time` show seconds. False when the show has ended
    // by then (time at or past its duration) or `time` is not a time.
    bool moveTo(double time);
    // The simulation time to draw the moment with (the clock of the model
    // parts' animations).
    double simulationTime() const { return time_ + kSimulationOrigin; }

    PresentationParser& parser() { return *parser_; }
    osg::Group* root() { return root_.get(); }
    float duration() const;

    // One item switch of the show: the moment after which the item is on
    // screen, the moment its fade-in is done (or the switch itself when it
    // has none; always before the item's end), and what it is.
    struct Switch {
        double shownFrom = 0.0;
        double settled = 0.0;
        std::string region;
        std::string item; // file name, or a text item's text
        bool isText = false;
    };
    // Every item switch of the loaded show before its end, ordered by
    // `settled`, then by region id.
    std::vector<Switch> switches() const;

    // Show seconds that separate two moments of one switch: a frame is
    // drawn this long after the switch at the earliest.
    static constexpr double kAfterSwitch = 0.001;

private:
    // Simulation time at show time 0 (the part animations' clocks leave time
    // exactly 0 unset).
    static constexpr double kSimulationOrigin = 1.0;
    void holdVideo(BaseRegion& region, double time);
    void holdModel(BaseRegion& region, double time);

    osg::ref_ptr<osg::Group> root_;
    osg::ref_ptr<PresentationParser> parser_;
    double time_ = 0.0; // the moment moved to last
};
