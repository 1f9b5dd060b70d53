// BaseRegion: the abstract base of every region of a presentation.
//
// A region is a named rectangle of the display, given in whole percentages of
// the display size (measured from the top-left corner, y downwards), that shows
// one media item at a time and is moved, rotated and faded along keyframes over
// the show time. The scene graph side works in display pixels with the origin
// at the bottom-left corner and y upwards (the overlay camera's frame):
//
//   pos_  (translation of the region's centre, z = depth)  <- getTransform()
//    └─ rot_ (rotation about the centre)
//        └─ the concrete region's drawables
//
// Key times are show seconds (double). Keys are only ever appended to the
// samplers' containers, never sorted or removed; sampling clamps at both ends.
//
// Ownership: regions are reference counted (osg::ref_ptr<BaseRegion> in the
// parser's region map). A region owns its transforms, samplers and drawables.
// Threads: frame-loop thread only; nothing is locked.
#pragma once

#include <limits>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <osg/BoundingBox>
#include <osg/MatrixTransform>
#include <osg/Referenced>
#include <osg/Vec2d>
#include <osg/Vec2f>
#include <osg/Vec3d>
#include <osg/Vec3f>
#include <osg/Vec4f>
#include <osg/ref_ptr>
#include <osgAnimation/Sampler>

class TiXmlElement;
struct PreparedItem;
class TiXmlNode;

class BaseRegion : public osg::Referenced {
public:
    // Told when a media item of a region becomes visible and when it stops
    // being visible, on the frame loop's thread (the play log is one). An
    // item is visible while it is the region's shown item and the region's
    // opacity is above 0: not before its begin or its fade-in, not in the
    // gap after it, not after the region's stop. An item that never became
    // visible (skipped, or its show stopped during its fade-in's first
    // instant) is never told of.
    class ItemObserver {
    public:
        virtual ~ItemObserver() = default;
        // `source`: the item's file, or a text item's text; `loaded`: whether
        // the file could be read (a text always is).
        virtual void itemShown(const BaseRegion& region, const std::string& source, bool loaded) = 0;
        // The item told of by the last itemShown is no longer visible.
        virtual void itemHidden(const BaseRegion& region) = 0;
    };

    // Vertical registration point of a picture inside its region.
    enum TopRegPoint { Top = 0, Center = 1, Bottom = 2 };

    // left, top, w, h: whole percentages of the display; z: depth (a larger z
    // is drawn over a smaller one, whatever its size: the overlay stacks the
    // regions by z and document order, not by a distance); id: the layout
    // element's id.
    BaseRegion(int left, int top, int w, int h, int z, std::string id);

    // Takes one media element whose slot on the time line starts at `time`
    // (show seconds): turns its animation markup into keys and, when the kind
    // takes the element as a media item (itemFromElement), appends the item
    // and its end key. Throws a std::runtime_error when an `animate` child
    // has no attributeName.
    virtual void parse(const TiXmlNode* xmlNode, double time);
    // Brings the region to show time `time` (seconds): rotation, position,
    // then, when the region has items, the item switch (showItem), the
    // kind's per-frame values (animateItem) and the opacity (applyOpacity).
    // Does nothing unless the region is playing.
    virtual void update(double time);
    // Builds or resizes the drawable for a size in percent of the display.
    virtual void setRegionSize(float x, float y) = 0;

    void start();
    void stop();
    bool isPlaying() const { return playing_; }
    // End of the region's last media item: time of the last timing key, 0 without.
    float getDuration();
    // Binds the region to a display of `displayS` pixels, places and sizes it,
    // and returns its root node (still owned by the region).
    osg::MatrixTransform* getTransform(osg::Vec2f displayS);

    // pos: left and top edge in percent of the display (z is not used).
    void setRegionPosition(osg::Vec3f pos);
    // angle: degrees, counter-clockwise on screen, about the region's centre.
    void setRegionRotation(float angle);
    // Append opacity keys (time, 0) -> (time + dur, alpha), resp.
    // (time - dur, alpha) -> (time, 0).
    void setFadeIn(float time, float dur, float alpha);
    void setFadeOut(float time, float dur, float alpha);

    // The depth the overlay stacks the region by (PresentationParser::addRegion);
    // the region's drawables all lie in the plane z = 0.
    void setZ(double z) { _z = z; }
    double getZ() const { return _z; }
    void setRegionColor(float r, float g, float b) { regionColor.set(r, g, b); }
    osg::Vec3d& getRegionPosition() { return regionPosition; }
    osg::Vec2d& getRegionSize() { return regionSize; }
    std::string getId() const { return id_; }
    void setDefDuration(float d) { defDuration_ = d; }
    float getDefDuration() const { return defDuration_; }

    // Animation markup (the `animate` children of a media element).
    // parseAlpha: inserts the keys of all "alpha" animations; true if any.
    bool parseAlpha(const TiXmlNode* xmlNode, double time);
    // Reads "x,y" (any channel type) or "x,y,z" (channelType "position") from
    // attribute `attr` into `vec`; missing numbers read as 0. False, with `vec`
    // untouched, when the attribute is absent.
    bool parseFromTo(const TiXmlNode* xmlNode, osg::Vec3f& vec, const std::string& attr,
                     const std::string& channelType);
    // Reads "a,b,c,d" percent into (a,b,c,d)/100. False when absent.
    bool parsePanZoom(const TiXmlNode* xmlNode, osg::Vec4f& vec, const std::string& attr);
    // One from ("from") or to (any other text) key by the chaining rules.
    void insertFromToKey(const TiXmlNode* node, float val, const std::string& attr,
                         osgAnimation::FloatKeyframeContainer* keys, double time);
    void insertFromToKey(const TiXmlNode* node, osg::Vec3f& vec, const std::string& attr,
                         osgAnimation::Vec3KeyframeContainer* keys, double time);
    void insertFromToKey(const TiXmlNode* node, osg::Vec4f& vec, const std::string& attr,
                         osgAnimation::Vec4KeyframeContainer* keys, double time);

    // Read access for tests and the model region.
    osgAnimation::FloatLinearSampler* getTimingSampler() { return timingSampler_.get(); }
    osgAnimation::FloatLinearSampler* getAlphaSampler() { return alphaSampler_.get(); }
    osgAnimation::FloatLinearSampler* getRotSampler() { return regionRotSampler_.get(); }
    osgAnimation::Vec3LinearSampler* getPosSampler() { return regionPosSampler_.get(); }
    osgAnimation::Vec4LinearSampler* getPanZoomSampler() { return panZoomSampler_.get(); }
    osg::MatrixTransform* getRotTransform() { return rot_.get(); }
    const osg::Vec2d& getDisplaySize() const { return displaySize; }
    const osg::Vec2d& getRegionSizePixels() const { return regionSizePixels; }
    unsigned int getCurrentItem() const { return currentItem_; }
    // The media items in parse order: picture or model file names, or texts.
    const std::vector<std::string>& getMediaItems() const { return mediaItems_; }
    // Told of every item that becomes visible and stops being visible; not
    // owned; null: nobody.
    void setItemObserver(ItemObserver* observer) { itemObserver_ = observer; }

    // Read ahead. Kinds that read files (preparesItems) prepare each item on
    // the worker pool before it is due: the first one when the presentation
    // is loaded (prepareFirstItem), each following one once its predecessor
    // is shown. At most one item is held ahead. At a switch the kind's lines
    // are printed at once (announceItem); the item is shown in that frame when
    // it is ready, otherwise in the first frame after it is: update never
    // waits for it.
    void prepareFirstItem();
    // The item prepared ahead or awaited at a switch, if any (not owned).
    PreparedItem* preparing() const;
    // Gives up what is prepared or awaited and releases it.
    void releasePrepared();

    // Told of every change of a region that a frame takes (takeChanged),
    // with where the region was drawn before and where it is drawn now, so
    // that the frame redraws only there (regions/damage.h). Boxes are in the
    // overlay camera's space (display pixels, see getTransform); `before` is
    // invalid for a region not reported before. On the frame loop's thread.
    class DamageObserver {
    public:
        virtual ~DamageObserver() = default;
        virtual void regionChanged(const BaseRegion& region, const osg::BoundingBox& before,
                                   const osg::BoundingBox& now) = 0;
    };
    // One observer for every region of the process (the player's frame);
    // not owned; null: nobody (the default).
    static void setDamageObserver(DamageObserver* observer);

    // Drawing on demand. True once after anything the region shows has
    // changed (a switch, a moved, turned, zoomed or faded picture, a new
    // video picture); a new region counts as changed. A change is reported
    // to the damage observer.
    bool takeChanged();
    // The bounds of what the region draws now, in the overlay camera's
    // space: its drawables under its transforms as they stand, without what
    // its own render-to-texture cameras draw off screen. Invalid when it
    // draws nothing (not yet placed, or hidden by a node mask).
    osg::BoundingBox drawnBounds() const;
    // True while the region changes by itself between keys (a playing video,
    // a model with its callbacks), so the loop keeps running frames.
    virtual bool animating() const { return false; }
    // Seconds (wall time) until the region changes by itself next when it
    // knows that moment (a playing video's next picture): the loop sleeps
    // until then instead of running frames; infinity when it does not.
    virtual double secondsUntilOwnChange() const { return std::numeric_limits<double>::infinity(); }
    // The earliest key time of any of the region's tracks after show time
    // `time`; infinity when there is none.
    double nextKeyAfter(double time) const;
    // The moment after which item `index` is on screen by the timing rule:
    // the show time at which the item counter passes `index` (the end of the
    // item before it; for the first item show time 0, or its start when the
    // kind holds it back). The item is shown at the first update later than
    // that. Infinity when the counter never passes `index`.
    double itemShownFrom(size_t index) const;
    // For a region just started: makes the next update at `time` switch
    // straight to the item due then, passing over the items before it
    // without reading them (a picture of one moment needs only that item).
    void skipTo(double time);

    // The whole pixel nearest to `v` (halves upwards): region edges are
    // placed on whole pixels.
    static double toPixel(double v);
    // The whole pixels of a region at `left`, `top` of `width` x `height`
    // (percent of the display) on a display of `display` pixels: between its
    // rounded edges, so that regions that meet in percent meet in pixels.
    static osg::Vec2d pixelSize(double left, double top, double width, double height, const osg::Vec2d& display);

protected:
    virtual ~BaseRegion();

    // takeChanged's answer: the change flag, and what a kind adds to it
    // (a new video picture, a model that moves by itself).
    virtual bool contentChanged();

    // Per-kind hooks of parse and update.
    // The media item an element adds (its file name or its text), with the
    // name the "adding <kind>:" line uses; false when the element adds none.
    virtual bool itemFromElement(const TiXmlElement* element, std::string& item, const char*& kind);
    // Called after item `index` has been appended (its node kept by kinds
    // that read more markup at the switch), before its end key is added.
    // slot: the element's slot start (parse's `time`); start: slot + begin.
    virtual void itemAdded(const TiXmlNode* xmlNode, size_t index, double slot, double start);
    // Shows item `index` of mediaItems_ (the switch; called once per due
    // switch). False when its file could not be read.
    virtual bool showItem(size_t index);
    // Values the kind samples every frame besides the opacity (pan-and-zoom).
    virtual void animateItem(double time);
    // Applies the sampled opacity, 0..1.
    virtual void applyOpacity(float alpha);
    // Read-ahead hooks (see prepareFirstItem). A kind that prepares its items
    // shows them through announceItem and showPrepared instead of showItem.
    virtual bool preparesItems() const { return false; }
    // Work that prepares item `index` on a worker thread: reads and decodes,
    // builds nothing that is in the scene. Called on the frame-loop thread.
    virtual std::function<osg::ref_ptr<osg::Referenced>()> itemPreparation(size_t index);
    // At the switch to item `index`, before it is ready.
    virtual void announceItem(size_t index);
    // Shows item `index` from what its preparation returned (null when the
    // file could not be read). False when it could not be shown.
    virtual bool showPrepared(size_t index, osg::Referenced* prepared);
    // Once, in the first update after the item prepared ahead is ready and
    // before its switch: the kind may ready what it draws with (a texture).
    virtual void itemReadyAhead(size_t index, osg::Referenced* prepared);

    // The media item timing rule shared by the concrete regions: samples the
    // item counter at `time` and, when a switch is due, returns the index of
    // the item to show (wrapping to 0 after the last) and advances
    // currentItem_ and prevVal_. Returns -1 when nothing switches or
    // itemCount is 0.
    int switchDue(double time, size_t itemCount);
    // The one switch point: item `index` becomes the shown one.
    void switchItem(size_t index);
    // Item `index` is the shown one now (`loaded`: its file could be read).
    // For items read ahead that is when the read item is shown, a frame or
    // more after the switch; an item skipped before then was never shown.
    // The item before it stops being visible.
    void itemOnScreen(size_t index, bool loaded);
    // The shown item is visible at opacity `alpha` when alpha > 0: tells the
    // item observer of a change.
    void updateVisibility(float alpha);
    void hideItem();
    std::shared_ptr<PreparedItem> startPreparing(size_t index);
    // Shows the awaited item when it is ready and starts on the next one.
    void takeAwaited();

    // A sampled rotation, position or pan-and-zoom value is used only when
    // all its numbers are finite and within kMaxTransformValue: one that is
    // not (markup such as rotation "1e39") would put NaN into the scene and
    // the scene graph would report it on every frame. The first such value
    // of a region writes "region ID: non-finite or absurd WHAT skipped".
    bool usableTransform(std::initializer_list<float> values, const char* what);
    static constexpr float kMaxTransformValue = 1.0e6f;
    bool transformReported_ = false;

    osg::Vec2d regionSize; // percent of the display
    osg::Vec2d regionSizePixels; // pixels, set by getTransform
    osg::Vec3d regionPosition; // left, top (percent), z
    osg::Vec3d regionColor; // 0..1
    osg::Vec2d displaySize; // pixels, set by getTransform
    double _z; // the layout's z, exactly (any int)
    std::string fillMode_;
    std::string id_;
    int topRegPoint_;
    float prevVal_; // timing value at the last media switch
    unsigned int currentItem_; // index of the next media item to show
    bool playing_;
    float defDuration_;
    osg::ref_ptr<osg::MatrixTransform> pos_;
    osg::ref_ptr<osg::MatrixTransform> rot_;
    std::vector<std::string> mediaItems_; // see getMediaItems
    std::shared_ptr<PreparedItem> ahead_; // the next item, prepared before it is due
    std::shared_ptr<PreparedItem> awaited_; // switched to, not ready yet
    bool aheadSeen_ = false; // itemReadyAhead ran for ahead_
    bool changed_ = true; // see takeChanged
    osg::BoundingBox reportedBounds_; // drawnBounds at the last reported change
    // The values the last update applied, to tell a change from a still frame.
    float lastAngle_;
    osg::Vec3f lastPosition_;
    float lastAlpha_;
    osg::ref_ptr<osg::Vec4Array> color_;
    osg::ref_ptr<osgAnimation::FloatLinearSampler> regionRotSampler_; // degrees
    osg::ref_ptr<osgAnimation::FloatLinearSampler> timingSampler_; // item counter
    osg::ref_ptr<osgAnimation::FloatLinearSampler> alphaSampler_; // 0..1
    osg::ref_ptr<osgAnimation::Vec3LinearSampler> regionPosSampler_; // percent
    osg::ref_ptr<osgAnimation::Vec4LinearSampler> panZoomSampler_; // fractions
    ItemObserver* itemObserver_ = nullptr;
    // The shown item, for the item observer: whether there is one, which one,
    // and whether the observer was told it is visible.
    bool itemShown_ = false;
    size_t shownIndex_ = 0;
    bool shownLoaded_ = false;
    bool itemVisible_ = false;
};
