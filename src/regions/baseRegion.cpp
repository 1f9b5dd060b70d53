#include "regions/baseRegion.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <osg/Camera>
#include <osg/ComputeBoundsVisitor>
#include <osg/Math>
#include <osg/Matrix>
#include <osg/Notify>
#include <tinyxml.h>

#include "base/output.h"
#include "base/textConvert.h"
#include "media/mediaLoader.h"

namespace {

// Attribute of an element as a number; a missing or unreadable one reads as 0.
float numberAttribute(const TiXmlElement* element, const char* name)
{
    return element ? convertToFloat(element->Attribute(name)) : 0.0f;
}

// Component `index` of a "a,b,c" list; a component that the list does not
// have reads as 0, so a short list never reads past its end.
float listComponent(std::vector<std::string>& parts, size_t index)
{
    return index < parts.size() ? convertToFloat(parts[index]) : 0.0f;
}

// The neutral value of a kind when a to insertion finds its container empty.
float zeroValue(float)
{
    return 0.0f;
}
osg::Vec3f zeroValue(const osg::Vec3f&)
{
    return osg::Vec3f(0.0f, 0.0f, 0.0f);
}
osg::Vec4f zeroValue(const osg::Vec4f&)
{
    return osg::Vec4f(0.0f, 0.0f, 1.0f, 1.0f);
}

// The insertion rule shared by the three value kinds. Scalar kinds (opacity,
// rotation) log their key after inserting it and announce the copy of the held
// value; vector kinds (position, pan-and-zoom, the model's tracks) log before.
template <typename Container, typename Value>
void insertKey(const TiXmlNode* node, const Value& value, const std::string& attr, Container* keys, double time,
               bool scalar)
{
    typedef typename Container::KeyType Key;
    const TiXmlElement* element = node ? node->ToElement() : nullptr;
    const float dur = numberAttribute(element, "dur");
    const float wait = numberAttribute(element, "wait");
    const bool isFrom = attr == "from";

    // An empty container gets the seed: the from value, or the kind's zero,
    // from show time 0 up to this element's start.
    if (keys->empty()) {
        const Value seed = isFrom ? value : zeroValue(value);
        keys->push_back(Key(0.0, seed));
        keys->push_back(Key(time, seed));
    }

    float lastKeyTime = static_cast<float>(keys->back().getTime());
    if (!scalar)
        printLine("Setting key \"", attr, "\" at time: ", time, " lastKeyTime: ", lastKeyTime);

    // Hold the current value for `wait` seconds after the last key.
    if (wait != 0.0f) {
        const Value held = keys->back().getValue();
        keys->push_back(Key(lastKeyTime + wait, held));
    }

    // An element that starts after the last key holds the previous value
    // until its own start, so animations of one kind never overlap.
    if (time > lastKeyTime) {
        const Value held = keys->back().getValue();
        keys->push_back(Key(time + wait, held));
        lastKeyTime = static_cast<float>(time + wait);
        if (scalar)
            printLine("copying last key");
    }

    const float keyTime = lastKeyTime + wait;
    if (isFrom)
        keys->push_back(Key(keyTime, value));
    else
        keys->push_back(Key(keyTime + dur, value));

    if (scalar) {
        const char* name = element ? element->Attribute("attributeName") : nullptr;
        printLine("Setting key \"", (name ? name : ""), "\" at time: ", keyTime, " lastKeyTime: ", lastKeyTime);
    }
}

} // namespace

BaseRegion::BaseRegion(int left, int top, int w, int h, int z, std::string id)
    : regionSize(w, h),
      regionSizePixels(0.0, 0.0),
      regionPosition(left, top, z),
      regionColor(0.0, 0.0, 0.0),
      displaySize(0.0, 0.0),
      _z(z),
      fillMode_("meet"),
      id_(id),
      topRegPoint_(Center),
      prevVal_(0.0f),
      currentItem_(0),
      playing_(false),
      defDuration_(5.0f),
      lastAngle_(std::numeric_limits<float>::quiet_NaN()),
      lastPosition_(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f),
      lastAlpha_(std::numeric_limits<float>::quiet_NaN())
{
    color_ = new osg::Vec4Array;

    regionRotSampler_ = new osgAnimation::FloatLinearSampler;
    timingSampler_ = new osgAnimation::FloatLinearSampler;
    alphaSampler_ = new osgAnimation::FloatLinearSampler;
    regionPosSampler_ = new osgAnimation::Vec3LinearSampler;
    panZoomSampler_ = new osgAnimation::Vec4LinearSampler;
    regionRotSampler_->getOrCreateKeyframeContainer();
    alphaSampler_->getOrCreateKeyframeContainer();
    regionPosSampler_->getOrCreateKeyframeContainer();
    panZoomSampler_->getOrCreateKeyframeContainer();
    // The item counter starts at 0 at show time 0.
    timingSampler_->getOrCreateKeyframeContainer()->push_back(osgAnimation::FloatKeyframe(0.0, 0.0f));

    pos_ = new osg::MatrixTransform;
    rot_ = new osg::MatrixTransform;
    pos_->addChild(rot_.get());
    pos_->setDataVariance(osg::Object::DYNAMIC);
}

BaseRegion::~BaseRegion()
{
    releasePrepared();
}

double BaseRegion::toPixel(double v)
{
    return std::floor(v + 0.5);
}

osg::Vec2d BaseRegion::pixelSize(double left, double top, double width, double height, const osg::Vec2d& display)
{
    const double W = display.x(), H = display.y();
    return osg::Vec2d(toPixel(W * (left + width) / 100.0) - toPixel(W * left / 100.0),
                      toPixel(H * (top + height) / 100.0) - toPixel(H * top / 100.0));
}

osg::MatrixTransform* BaseRegion::getTransform(osg::Vec2f displayS)
{
    displaySize = osg::Vec2d(displayS.x(), displayS.y());
    regionSizePixels = pixelSize(regionPosition.x(), regionPosition.y(), regionSize.x(), regionSize.y(), displaySize);
    setRegionPosition(osg::Vec3f(regionPosition.x(), regionPosition.y(), regionPosition.z()));
    setRegionSize(static_cast<float>(regionSize.x()), static_cast<float>(regionSize.y()));
    return pos_.get();
}

void BaseRegion::setRegionPosition(osg::Vec3f pos)
{
    const double W = displaySize.x(), H = displaySize.y();
    // The layout gives the top-left corner in percent with y downwards; the
    // transform carries the region's centre in pixels with y upwards. The
    // corner is rounded to a whole pixel (halves upwards) and the region keeps
    // its whole-pixel size, so that a picture shown at its own size lands
    // texel on pixel. The depth z is not a distance: every region lies in
    // the plane z = 0, where no projection's depth range can cut it off; the
    // overlay stacks the regions by their z in the order of its children.
    const double x = toPixel(W * pos.x() / 100.0) + regionSizePixels.x() / 2.0;
    const double y = H - toPixel(H * pos.y() / 100.0) - regionSizePixels.y() / 2.0;
    pos_->setMatrix(osg::Matrix::translate(x, y, 0.0));
}

void BaseRegion::setRegionRotation(float angle)
{
    rot_->setMatrix(osg::Matrix::rotate(osg::DegreesToRadians(angle), 0.0, 0.0, 1.0));
}

void BaseRegion::update(double time)
{
    if (!playing_)
        return;

    const osgAnimation::FloatKeyframeContainer* rotKeys = regionRotSampler_->getKeyframeContainerTyped();
    if (!rotKeys->empty()) {
        float angle = 0.0f;
        regionRotSampler_->getValueAt(time, angle);
        if (usableTransform({angle}, "rotation")) {
            setRegionRotation(angle);
            if (!(angle == lastAngle_))
                changed_ = true;
            lastAngle_ = angle;
        }
    }

    const osgAnimation::Vec3KeyframeContainer* posKeys = regionPosSampler_->getKeyframeContainerTyped();
    if (!posKeys->empty()) {
        osg::Vec3f position;
        regionPosSampler_->getValueAt(time, position);
        if (usableTransform({position.x(), position.y(), position.z()}, "position")) {
            setRegionPosition(position);
            if (!(position == lastPosition_))
                changed_ = true;
            lastPosition_ = position;
        }
    }

    if (mediaItems_.empty())
        return;
    if (awaited_)
        takeAwaited();
    if (ahead_ && !aheadSeen_ && ahead_->done.load()) {
        aheadSeen_ = true;
        itemReadyAhead(ahead_->index, ahead_->result.get());
    }
    const int item = switchDue(time, mediaItems_.size());
    if (item >= 0)
        switchItem(static_cast<size_t>(item));
    animateItem(time);

    const osgAnimation::FloatKeyframeContainer* alphaKeys = alphaSampler_->getKeyframeContainerTyped();
    if (!alphaKeys->empty()) {
        float alpha = 0.0f;
        alphaSampler_->getValueAt(time, alpha);
        applyOpacity(alpha);
        if (!(alpha == lastAlpha_))
            changed_ = true;
        lastAlpha_ = alpha;
        updateVisibility(alpha);
    } else {
        updateVisibility(1.0f);
    }
}

bool BaseRegion::usableTransform(std::initializer_list<float> values, const char* what)
{
    for (float v : values) {
        if (!std::isfinite(v) || std::fabs(v) > kMaxTransformValue) {
            if (!transformReported_)
                printLine("region ", id_, ": non-finite or absurd ", what, " skipped");
            transformReported_ = true;
            return false;
        }
    }
    return true;
}

namespace {

BaseRegion::DamageObserver* gDamageObserver = nullptr;

// The bounds of the drawables below a node, with its own and its children's
// transforms, leaving out what render-to-texture cameras draw (a text
// region's block is drawn into a texture that its quad then shows).
class OnScreenBounds : public osg::ComputeBoundsVisitor {
public:
    using osg::ComputeBoundsVisitor::apply;
    void apply(osg::Camera&) override {}
};

} // namespace

void BaseRegion::setDamageObserver(DamageObserver* observer)
{
    gDamageObserver = observer;
}

bool BaseRegion::contentChanged()
{
    const bool changed = changed_;
    changed_ = false;
    return changed;
}

bool BaseRegion::takeChanged()
{
    const bool changed = contentChanged();
    if (changed && gDamageObserver) {
        const osg::BoundingBox now = drawnBounds();
        gDamageObserver->regionChanged(*this, reportedBounds_, now);
        reportedBounds_ = now;
    }
    return changed;
}

osg::BoundingBox BaseRegion::drawnBounds() const
{
    if (!pos_)
        return {};
    OnScreenBounds bounds;
    pos_->accept(bounds);
    return bounds.getBoundingBox();
}

namespace {

template <typename Sampler> void nextKey(Sampler* sampler, double time, double& next)
{
    if (const auto* keys = sampler->getKeyframeContainerTyped())
        for (const auto& key : *keys)
            if (key.getTime() > time && key.getTime() < next)
                next = key.getTime();
}

} // namespace

double BaseRegion::nextKeyAfter(double time) const
{
    double next = std::numeric_limits<double>::infinity();
    nextKey(regionRotSampler_.get(), time, next);
    nextKey(timingSampler_.get(), time, next);
    nextKey(alphaSampler_.get(), time, next);
    nextKey(regionPosSampler_.get(), time, next);
    nextKey(panZoomSampler_.get(), time, next);
    return next;
}

double BaseRegion::itemShownFrom(size_t index) const
{
    const osgAnimation::FloatKeyframeContainer* keys = timingSampler_->getKeyframeContainerTyped();
    if (!keys || keys->empty())
        return std::numeric_limits<double>::infinity();
    const float item = static_cast<float>(index);
    const osgAnimation::FloatKeyframe* before = nullptr;
    for (const osgAnimation::FloatKeyframe& key : *keys) {
        if (key.getValue() > item) {
            // The counter rises linearly between two keys: it passes the
            // item's number where the segment crosses it.
            if (!before || before->getValue() > item || key.getTime() <= before->getTime())
                return before ? before->getTime() : 0.0;
            const double share = (item - before->getValue()) / (key.getValue() - before->getValue());
            return before->getTime() + share * (key.getTime() - before->getTime());
        }
        before = &key;
    }
    return std::numeric_limits<double>::infinity();
}

void BaseRegion::skipTo(double time)
{
    if (mediaItems_.empty())
        return;
    float counter = 0.0f;
    timingSampler_->getValueAt(time, counter);
    if (!(counter > 0.0f))
        return;
    // The item that updates at `time` would settle on: the first whose
    // number the counter has not passed yet, the last one at most.
    const float last = static_cast<float>(mediaItems_.size());
    const unsigned int due = static_cast<unsigned int>(std::ceil(std::min(counter, last))) - 1u;
    if (due > currentItem_)
        currentItem_ = due;
}

void BaseRegion::switchItem(size_t index)
{
    changed_ = true;
    if (!preparesItems()) {
        itemOnScreen(index, showItem(index));
        return;
    }
    announceItem(index);
    // An item still awaited when the next one is due is skipped.
    if (awaited_) {
        awaited_->cancelled = true;
        awaited_.reset();
    }
    if (ahead_ && ahead_->index == index) {
        awaited_ = std::move(ahead_);
    } else {
        // Time ran backwards, or the item was never prepared (no load).
        if (ahead_)
            ahead_->cancelled = true;
        ahead_.reset();
        awaited_ = startPreparing(index);
    }
    takeAwaited();
}

std::shared_ptr<PreparedItem> BaseRegion::startPreparing(size_t index)
{
    aheadSeen_ = false;
    return WorkerPool::instance().prepare(index, itemPreparation(index));
}

void BaseRegion::takeAwaited()
{
    if (!awaited_->done.load())
        return;
    std::shared_ptr<PreparedItem> item = std::move(awaited_);
    itemOnScreen(item->index, showPrepared(item->index, item->result.get()));
    changed_ = true;
    item.reset();
    // Every item after the last one is shown by a switch backwards in time,
    // which prepares it then.
    if (!ahead_ && currentItem_ < mediaItems_.size())
        ahead_ = startPreparing(currentItem_);
}

void BaseRegion::prepareFirstItem()
{
    if (preparesItems() && !mediaItems_.empty() && !ahead_ && !awaited_)
        ahead_ = startPreparing(0);
}

PreparedItem* BaseRegion::preparing() const
{
    return awaited_ ? awaited_.get() : ahead_.get();
}

void BaseRegion::releasePrepared()
{
    for (std::shared_ptr<PreparedItem>* item : {&ahead_, &awaited_}) {
        if (*item)
            (*item)->cancelled = true;
        item->reset();
    }
}

std::function<osg::ref_ptr<osg::Referenced>()> BaseRegion::itemPreparation(size_t)
{
    return [] { return osg::ref_ptr<osg::Referenced>(); };
}

void BaseRegion::announceItem(size_t) {}

bool BaseRegion::showPrepared(size_t, osg::Referenced*)
{
    return true;
}

void BaseRegion::itemOnScreen(size_t index, bool loaded)
{
    hideItem();
    itemShown_ = index < mediaItems_.size();
    shownIndex_ = index;
    shownLoaded_ = loaded;
}

void BaseRegion::updateVisibility(float alpha)
{
    const bool visible = itemShown_ && alpha > 0.0f;
    if (visible == itemVisible_)
        return;
    if (!visible) {
        hideItem();
        return;
    }
    itemVisible_ = true;
    if (itemObserver_)
        itemObserver_->itemShown(*this, mediaItems_[shownIndex_], shownLoaded_);
}

void BaseRegion::hideItem()
{
    if (!itemVisible_)
        return;
    itemVisible_ = false;
    if (itemObserver_)
        itemObserver_->itemHidden(*this);
}

void BaseRegion::itemReadyAhead(size_t, osg::Referenced*) {}

bool BaseRegion::itemFromElement(const TiXmlElement*, std::string&, const char*&)
{
    return false;
}

void BaseRegion::itemAdded(const TiXmlNode*, size_t, double, double) {}

bool BaseRegion::showItem(size_t)
{
    return true;
}

void BaseRegion::animateItem(double) {}

void BaseRegion::applyOpacity(float) {}

int BaseRegion::switchDue(double time, size_t itemCount)
{
    if (itemCount == 0)
        return -1;

    float counter = 0.0f;
    timingSampler_->getValueAt(time, counter);
    // The counter passes the next item's number when its predecessor ends; a
    // counter below the last switch means time ran backwards.
    if (counter > static_cast<float>(currentItem_) || counter < prevVal_) {
        if (currentItem_ >= itemCount)
            currentItem_ = 0;
        const int item = static_cast<int>(currentItem_);
        prevVal_ = counter;
        ++currentItem_;
        return item;
    }
    return -1;
}

void BaseRegion::start()
{
    hideItem();
    itemShown_ = false;
    playing_ = true;
    prevVal_ = 0.0f;
    currentItem_ = 0;
}

void BaseRegion::stop()
{
    hideItem();
    itemShown_ = false;
    playing_ = false;
}

float BaseRegion::getDuration()
{
    const osgAnimation::FloatKeyframeContainer* keys = timingSampler_->getKeyframeContainerTyped();
    if (!keys || keys->empty())
        return 0.0f;
    return static_cast<float>(keys->back().getTime());
}

void BaseRegion::setFadeIn(float time, float dur, float alpha)
{
    osgAnimation::FloatKeyframeContainer* keys = alphaSampler_->getOrCreateKeyframeContainer();
    keys->push_back(osgAnimation::FloatKeyframe(time, 0.0f));
    keys->push_back(osgAnimation::FloatKeyframe(time + dur, alpha));
}

void BaseRegion::setFadeOut(float time, float dur, float alpha)
{
    osgAnimation::FloatKeyframeContainer* keys = alphaSampler_->getOrCreateKeyframeContainer();
    keys->push_back(osgAnimation::FloatKeyframe(time - dur, alpha));
    keys->push_back(osgAnimation::FloatKeyframe(time, 0.0f));
}

void BaseRegion::parse(const TiXmlNode* xmlNode, double time)
{
    enum { None = 0, Rotation = 1, Position = 2, PanZoom = 3 };
    static const std::map<std::string, int> tagList = {{"none", None},
                                                       {"rotation", Rotation},
                                                       {"position", Position},
                                                       {"panZoom", PanZoom}};

    if (!xmlNode)
        return;
    const TiXmlElement* media = xmlNode->ToElement();
    const float mainDur = numberAttribute(media, "dur");
    const float mediaBegin = numberAttribute(media, "begin");
    const float mediaStartTime = static_cast<float>(mediaBegin + time);

    // Opacity first: without an "alpha" animation the element fades in and
    // out over one second at its start and end.
    const bool foundAlpha = parseAlpha(xmlNode, mediaStartTime);
    if (!foundAlpha) {
        setFadeIn(mediaStartTime, 1.0f, 1.0f);
        setFadeOut(mediaStartTime + mainDur, 1.0f, 1.0f);
    }

    for (const TiXmlElement* animate = xmlNode->FirstChildElement("animate"); animate;
         animate = animate->NextSiblingElement("animate")) {
        const char* name = animate->Attribute("attributeName");
        const std::map<std::string, int>::const_iterator tag = tagList.find(name ? name : "");
        const int kind = tag == tagList.end() ? None : tag->second;

        switch (kind) {
        case Position: {
            osgAnimation::Vec3KeyframeContainer* keys = regionPosSampler_->getOrCreateKeyframeContainer();
            if (keys->empty()) {
                // Until its first move the region stands at its layout position.
                const osg::Vec3f layout(regionPosition.x(), regionPosition.y(), regionPosition.z());
                keys->push_back(osgAnimation::Vec3Keyframe(0.0, layout));
                keys->push_back(osgAnimation::Vec3Keyframe(mediaStartTime, layout));
            }
            osg::Vec3f from, to;
            if (parseFromTo(animate, from, "from", "region_position"))
                insertFromToKey(animate, from, "from", keys, mediaStartTime);
            if (parseFromTo(animate, to, "to", "region_position"))
                insertFromToKey(animate, to, "to", keys, mediaStartTime);
            break;
        }
        case PanZoom: {
            osgAnimation::Vec4KeyframeContainer* keys = panZoomSampler_->getOrCreateKeyframeContainer();
            if (keys->empty()) {
                // Until then the whole picture is shown.
                const osg::Vec4f whole(0.0f, 0.0f, 1.0f, 1.0f);
                keys->push_back(osgAnimation::Vec4Keyframe(0.0, whole));
                keys->push_back(osgAnimation::Vec4Keyframe(mediaStartTime, whole));
            }
            osg::Vec4f from, to;
            if (parsePanZoom(animate, from, "from"))
                insertFromToKey(animate, from, "from", keys, mediaStartTime);
            if (parsePanZoom(animate, to, "to"))
                insertFromToKey(animate, to, "to", keys, mediaStartTime);
            break;
        }
        case Rotation: {
            osgAnimation::FloatKeyframeContainer* keys = regionRotSampler_->getOrCreateKeyframeContainer();
            if (const char* from = animate->Attribute("from"))
                insertFromToKey(animate, convertToFloat(from), "from", keys, mediaStartTime);
            if (const char* to = animate->Attribute("to"))
                insertFromToKey(animate, convertToFloat(to), "to", keys, mediaStartTime);
            break;
        }
        default:
            break;
        }
    }

    std::string item;
    const char* kind = "";
    if (!media || !itemFromElement(media, item, kind))
        return;
    const double start = mediaBegin + time;
    osg::notify(osg::WARN) << "adding " << kind << ":" << item << " at keyframe time: " << start
                           << " id: " << mediaItems_.size() << std::endl;
    mediaItems_.push_back(item);
    itemAdded(xmlNode, mediaItems_.size() - 1, time, start);
    // The item counter reaches this item's number at the item's end.
    timingSampler_->getOrCreateKeyframeContainer()->push_back(
        osgAnimation::FloatKeyframe(start + mainDur, static_cast<float>(mediaItems_.size())));
}

bool BaseRegion::parseAlpha(const TiXmlNode* xmlNode, double time)
{
    bool foundAlpha = false;
    if (!xmlNode)
        return foundAlpha;

    osgAnimation::FloatKeyframeContainer* keys = alphaSampler_->getOrCreateKeyframeContainer();
    for (const TiXmlElement* animate = xmlNode->FirstChildElement("animate"); animate;
         animate = animate->NextSiblingElement("animate")) {
        const char* from = animate->Attribute("from");
        const char* to = animate->Attribute("to");
        const char* name = animate->Attribute("attributeName");
        if (!name)
            throw std::runtime_error("animate element without attributeName");
        if (std::string(name) != "alpha")
            continue;
        foundAlpha = true;
        if (from)
            insertFromToKey(animate, convertToFloat(from), "from", keys, time);
        if (to)
            insertFromToKey(animate, convertToFloat(to), "to", keys, time);
    }
    return foundAlpha;
}

bool BaseRegion::parseFromTo(const TiXmlNode* xmlNode, osg::Vec3f& vec, const std::string& attr,
                             const std::string& channelType)
{
    const TiXmlElement* element = xmlNode ? xmlNode->ToElement() : nullptr;
    const char* value = element ? element->Attribute(attr.c_str()) : nullptr;
    if (!value)
        return false;

    std::vector<std::string> parts = split2(value, ',');
    if (channelType == "position")
        vec.set(listComponent(parts, 0), listComponent(parts, 1), listComponent(parts, 2));
    else
        vec.set(listComponent(parts, 0), listComponent(parts, 1), 0.0f);
    return true;
}

bool BaseRegion::parsePanZoom(const TiXmlNode* xmlNode, osg::Vec4f& vec, const std::string& attr)
{
    const TiXmlElement* element = xmlNode ? xmlNode->ToElement() : nullptr;
    const char* value = element ? element->Attribute(attr.c_str()) : nullptr;
    if (!value)
        return false;

    // Percent of the picture in the markup, fractions in the keys.
    std::vector<std::string> parts = split2(value, ',');
    vec.set(listComponent(parts, 0) / 100.0f, listComponent(parts, 1) / 100.0f, listComponent(parts, 2) / 100.0f,
            listComponent(parts, 3) / 100.0f);
    return true;
}

void BaseRegion::insertFromToKey(const TiXmlNode* node, float val, const std::string& attr,
                                 osgAnimation::FloatKeyframeContainer* keys, double time)
{
    insertKey(node, val, attr, keys, time, true);
}

void BaseRegion::insertFromToKey(const TiXmlNode* node, osg::Vec3f& vec, const std::string& attr,
                                 osgAnimation::Vec3KeyframeContainer* keys, double time)
{
    insertKey(node, vec, attr, keys, time, false);
}

void BaseRegion::insertFromToKey(const TiXmlNode* node, osg::Vec4f& vec, const std::string& attr,
                                 osgAnimation::Vec4KeyframeContainer* keys, double time)
{
    insertKey(node, vec, attr, keys, time, false);
}
