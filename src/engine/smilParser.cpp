#include "engine/smilParser.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <iostream>

#include <osg/Camera>
#include <osg/StateSet>
#include <osg/ValueObject>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <tinyxml.h>

#include "base/output.h"
#include "base/textConvert.h"
#include "engine/archiveClient.h"
#include "engine/presentationLoader.h"
#include "media/mediaLoader.h"
#include "media/xmlFile.h"
#include "regions/smilRegion3D.h"
#include "regions/smilRegionImage.h"
#include "regions/smilRegionText.h"

namespace {

// The codes of the timeline's elements in tagList; 0 for anything else.
enum TimelineTag { kOtherTag = 0, kBodyTag, kSeqTag, kParTag, kImgTag, kModelTag, kTextTag, kQueryTag };

// Layout percentages are read as floats and cut toward zero. Values outside
// any sensible range are clamped first so the cast stays defined.
int percentToInt(float v)
{
    if (!std::isfinite(v))
        return 0;
    const float limit = 1.0e6f;
    if (v > limit)
        v = limit;
    if (v < -limit)
        v = -limit;
    return static_cast<int>(v);
}

// The layout depth: an integer as convertToInt reads one (white space, a
// sign, digits, the rest ignored; nothing readable or outside the int range
// gives 0), but exact: the float that convertToInt returns would merge
// neighbouring values above 2^24, and their stacking with them.
int layoutDepth(const char* s)
{
    if (!s)
        return 0;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min())
        return 0;
    return static_cast<int>(v);
}

// The user value of an overlay child that holds its region's z.
const char* const kStackingZ = "z";

const char* attribute(const TiXmlElement* e, const char* name)
{
    return e ? e->Attribute(name) : nullptr;
}

float floatAttribute(const TiXmlElement* e, const char* name)
{
    return convertToFloat(attribute(e, name));
}

} // namespace

osg::Vec2d layoutPixelSize(const TiXmlElement& e, const osg::Vec2d& display)
{
    return BaseRegion::pixelSize(percentToInt(floatAttribute(&e, "left")), percentToInt(floatAttribute(&e, "top")),
                                 percentToInt(floatAttribute(&e, "width")), percentToInt(floatAttribute(&e, "height")),
                                 display);
}

namespace {

// What the timeline's lines call a node: the element name, or a comment's or
// text's content.
std::string nodeName(const TiXmlNode* node)
{
    return node->ValueStr();
}

} // namespace

PresentationParser::PresentationParser(osg::Group* root, unsigned int width, unsigned int height)
    : running_(false),
      showDuration_(0.0f),
      currentFile_(0.0f),
      displaySize(width, height),
      startTime_(0),
      currentTime_(0),
      mainNode_(root),
      debugText_(nullptr)
{
    tagList[""] = kOtherTag;
    tagList["body"] = kBodyTag;
    tagList["seq"] = kSeqTag;
    tagList["par"] = kParTag;
    tagList["img"] = kImgTag;
    tagList["model"] = kModelTag;
    tagList["text"] = kTextTag;
    tagList["query"] = kQueryTag;

    camera_ = createCamera(width, height);
    mainNode_->addChild(camera_.get());

    // The duration line; it is not one of the show's regions. Its transform
    // leaves the scene at the first clear, but it keeps receiving the text.
    debugText_ = new SmilRegionText(0, 0, 200, 100, 0, "debug");
    debugTextRef_ = debugText_;
    addRegion(camera_.get(), debugText_, osg::Vec2f(displaySize.x(), displaySize.y()));
}

PresentationParser::~PresentationParser()
{
    loader_.reset();
    regions_.clear();
    doc_.reset();
}

osg::ref_ptr<osg::Camera> PresentationParser::createCamera(unsigned int width, unsigned int height)
{
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    // Every region lies in the plane z = 0 (its layout z only orders the
    // children, see addRegion), so any z is drawn. Near and far are not
    // fitted to the scene: the plane stays within -1 .. 1.
    camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    camera->setProjectionMatrix(osg::Matrixd::ortho(0.0, width, 0.0, height, -1.0, 1.0));
    camera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    camera->setViewMatrix(osg::Matrix::identity());
    // Only depth is cleared: what the main camera drew stays underneath.
    camera->setClearMask(0);
    camera->setRenderOrder(osg::Camera::POST_RENDER, 0);
    // Mouse coordinates keep referring to the main camera.
    camera->setAllowEventFocus(false);
    // Pictures prepared ahead reach the graphics memory before their switch.
    installTextureUploads(camera.get());

    // The regions are painted one over the other in the order of the
    // camera's children (addRegion keeps them sorted by z, equal z in the
    // order they were added), each blended by its opacity. No depth test: a
    // region never hides another through its transparent pixels, and regions
    // at the same z do not block each other.
    osg::StateSet* state = camera->getOrCreateStateSet();
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    state->setMode(GL_BLEND, osg::StateAttribute::ON);
    state->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
    return camera;
}

void PresentationParser::addRegion(osg::Group* overlay, BaseRegion* region, const osg::Vec2f& display)
{
    osg::MatrixTransform* node = region->getTransform(display);
    // The node carries its region's z, which orders the children: after
    // every child at the same or a smaller z (back to front by z, and at
    // equal z later on top). A child without one counts as z 0.
    node->setUserValue(kStackingZ, region->getZ());
    unsigned int at = overlay->getNumChildren();
    while (at > 0) {
        double z = 0.0;
        overlay->getChild(at - 1)->getUserValue(kStackingZ, z);
        if (z <= region->getZ())
            break;
        --at;
    }
    overlay->insertChild(at, node);

    // Each region draws in a render bin of its own, numbered in the order of
    // the children; what a region's drawables ask for (the transparent bin
    // of a quad, of a text) nests inside it.
    for (unsigned int i = 0; i < overlay->getNumChildren(); ++i)
        overlay->getChild(i)->getOrCreateStateSet()->setRenderBinDetails(static_cast<int>(i) + 1, "RenderBin");
}

void PresentationParser::showPart(double left, double bottom, double width, double height)
{
    camera_->setProjectionMatrix(
        osg::Matrixd::ortho(left, left + width, bottom, bottom + height, -1.0, 1.0));
    changed_ = true;
}

void PresentationParser::insert2FileList(std::string fileName)
{
    int index = static_cast<int>(fileList_.size());
    fileList_[index] = fileName;
}

void PresentationParser::readFileList(std::string list)
{
    printLine("Loading presentation list: ", list);

    TiXmlDocument doc(list);
    if (!loadPresentationDocument(doc, list, loadProblem_))
        return;
    TiXmlElement* listElement = doc.FirstChildElement("presentationList");
    if (!listElement) {
        loadProblem_ = "malformed " + list + ": no presentationList element";
        return;
    }

    int counter = 0, position = 0;
    for (TiXmlElement* entry = listElement->FirstChildElement("presentation"); entry;
         entry = entry->NextSiblingElement("presentation")) {
        ++position;
        const char* src = entry->Attribute("src");
        if (!src || !*src) {
            // An entry that names no document cannot be played; it keeps no
            // index, so the following entries are numbered without a gap.
            // The line names it by its place in the list, counted from 1.
            printLine("skipping presentation without src (entry ", position, ")");
            continue;
        }
        printLine("adding presentation: ", src);
        fileList_[counter] = src;
        ++counter;
    }
    if (fileList_.empty())
        loadProblem_ = "no presentation in " + list;
}

void PresentationParser::load(int fileIndex)
{
    if (fileList_.empty() || fileIndex < 0 || fileIndex >= static_cast<int>(fileList_.size()))
        return;
    currentFile_ = static_cast<float>(fileIndex);
    switchTo(fileIndex);
}

void PresentationParser::next()
{
    if (fileList_.empty())
        return;
    currentFile_ += 1.0f;
    if (currentFile_ > static_cast<float>(fileList_.size()) - 1.0f)
        currentFile_ = 0.0f;
    switchTo(static_cast<int>(currentFile_));
}

void PresentationParser::switchTo(int fileIndex)
{
    stop();
    clear();
    load(fileList_[fileIndex]);
    start();
    noteLoadOutcome();
}

void PresentationParser::noteLoadOutcome()
{
    // A presentation that gave nothing to play is read again later: what
    // kept it from loading (no descriptor to spare, a file being copied)
    // may pass, and a screen must not stay dark for good.
    if (showDuration_ > 0.0f) {
        failedLoads_ = 0;
        retryAt_ = 0;
        return;
    }
    ++failedLoads_;
    retryReported_ = false;
    retryAt_ = osg::Timer::instance()->tick() +
        static_cast<osg::Timer_t>(retryDelay(failedLoads_) / osg::Timer::instance()->getSecondsPerTick());
}

void PresentationParser::startBackgroundLoading(std::size_t readAheadBytes)
{
    if (!loader_)
        loader_.reset(new PresentationLoader(readAheadBytes, displaySize));
    scheduleReadAhead();
}

void PresentationParser::stopBackgroundLoading(double seconds)
{
    if (loader_)
        loader_->finish(seconds);
}

int PresentationParser::wantedShow() const
{
    return pendingShow_ >= 0 ? pendingShow_ : currentShow();
}

void PresentationParser::loadInBackground(int fileIndex)
{
    if (fileList_.empty() || fileIndex < 0 || fileIndex >= static_cast<int>(fileList_.size()))
        return;
    if (!loader_) {
        load(fileIndex);
        return;
    }
    if (fileIndex == pendingShow_)
        return;
    // Back to the show that still plays while another was on its way: it
    // plays on, and the other is given up.
    if (pendingShow_ >= 0 && fileIndex == currentShow() && running_) {
        pendingShow_ = -1;
        loader_->forgetWanted();
        return;
    }
    // Read ahead: shown at once, in the frame being made.
    if (std::unique_ptr<ReadPresentation> ready = loader_->takeAhead(fileIndex)) {
        loader_->forgetWanted();
        swapIn(std::move(ready));
        return;
    }
    pendingShow_ = fileIndex;
    loader_->want(fileIndex, fileList_[fileIndex]);
}

void PresentationParser::nextInBackground()
{
    if (fileList_.empty())
        return;
    int following = wantedShow() + 1;
    if (following > static_cast<int>(fileList_.size()) - 1)
        following = 0;
    loadInBackground(following);
}

bool PresentationParser::swapInLoaded()
{
    if (!loader_ || pendingShow_ < 0)
        return false;
    std::unique_ptr<ReadPresentation> read = loader_->takeWanted();
    if (!read)
        return false;
    swapIn(std::move(read));
    return true;
}

void PresentationParser::swapIn(std::unique_ptr<ReadPresentation> read)
{
    pendingShow_ = -1;
    currentFile_ = static_cast<float>(read->index);
    stop();
    clear();
    // The lines of its reading, where a load at this moment would have
    // written them.
    if (!read->lines.empty())
        writeOutput(OutputStream::Out, read->lines);
    build(*read);
    start();
    noteLoadOutcome();
    scheduleReadAhead();
}

void PresentationParser::scheduleReadAhead()
{
    if (!loader_)
        return;
    // The following presentations first (the list's order at a show's end),
    // the one shown last (it starts again at its end).
    std::vector<std::pair<int, std::string>> entries;
    const int count = static_cast<int>(fileList_.size());
    const int shown = std::min(std::max(currentShow(), 0), std::max(count - 1, 0));
    for (int k = 1; k <= count; ++k) {
        const int index = (shown + k) % count;
        entries.emplace_back(index, fileList_[index]);
    }
    loader_->readAhead(entries);
}

double PresentationParser::retryDelay(int failures)
{
    double delay = 1.0;
    for (int k = 1; k < failures && delay < kMaxRetryDelay; ++k)
        delay *= 2.0;
    return std::min(delay, kMaxRetryDelay);
}

bool PresentationParser::retryIfDue()
{
    if (running_ || failedLoads_ == 0 || fileList_.empty() || pendingShow_ >= 0)
        return false;
    if (!retryReported_) {
        printLine("Presentation not played (", loadProblem_.empty() ? "nothing to play" : loadProblem_,
                  "), trying again in ", retryDelay(failedLoads_), " s");
        retryReported_ = true;
    }
    if (osg::Timer::instance()->tick() < retryAt_)
        return false;
    const int index = std::min(std::max(currentShow(), 0), static_cast<int>(fileList_.size()) - 1);
    if (loader_) {
        // Read again on the loading thread; the screen keeps what it shows.
        retryAt_ = std::numeric_limits<osg::Timer_t>::max();
        loadInBackground(index);
        return running_;
    }
    switchTo(index);
    return running_;
}

void PresentationParser::load(std::string fileName)
{
    std::unique_ptr<ReadPresentation> read = readPresentation(fileName, true);
    build(*read);
}

void PresentationParser::build(ReadPresentation& read)
{
    fileName_ = read.fileName;
    loadProblem_ = read.problem;
    if (!read.doc)
        return;

    // Regions built from the previous document may still be in the map when
    // load is called without a clear; keep that document alive with them.
    if (doc_) {
        if (regions_.empty())
            doc_.reset();
        else
            retiredDocs_.push_back(std::move(doc_));
    }
    doc_ = std::move(read.doc);

    TiXmlNode* first = doc_->FirstChild();
    layoutRegions(first);
    if (TiXmlNode* body = first->FirstChild("body"))
        parseTimeline(body, 0.0f);
    prepareFirstItems();
    // The regions hold their first pictures now.
    read.pictures.clear();

    // The working copy shows the document as it is played, expansions
    // included. Nothing reads it back; a missing tmp/ just means no copy.
    doc_->SaveFile("tmp/tmp.smil");

    for (const auto& entry : regions_) {
        float d = entry.second->getDuration();
        if (d > showDuration_)
            showDuration_ = d;
    }

    if (showDuration_ == 0.0f)
        loadProblem_ = "no item has a duration";
    showDurationStr_ = durationText(showDuration_);
    debugText_->setText(showDurationStr_);
    printLine("DURATION: ", showDurationStr_);
}

std::string PresentationParser::durationText(float seconds)
{
    long total = 0;
    if (std::isfinite(seconds) && seconds > 0.0f)
        total = seconds < 2.0e9f ? static_cast<long>(seconds) : 2000000000L;
    long minutes = total / 60;
    long rest = total % 60;
    return "kesto: " + convertToString(static_cast<float>(minutes)) + ":" + convertToString(static_cast<float>(rest));
}

void PresentationParser::start()
{
    changed_ = true;
    ++startCount_;
    // The clock waits for the show's first frame on screen (framePresented).
    startTime_ = 0;
    clockRunning_ = false;
    lastUpdate_ = 0.0f;
    if (showDuration_ > 0.0f) {
        for (auto& entry : regions_) {
            printLine("Starting region flow: ", entry.first);
            entry.second->setItemObserver(itemObserver_);
            entry.second->start();
        }
        running_ = true;
    }
}

bool PresentationParser::waitingToStart() const
{
    // No update has reached the start yet (a frame drawn ahead for the
    // start instant has).
    return running_ && clockRunning_ && osg::Timer::instance()->tick() < startTime_ && currentTime_ < startTime_;
}

double PresentationParser::getShowTime() const
{
    if (!clockRunning_ || currentTime_ < startTime_)
        return 0.0;
    return osg::Timer::instance()->delta_s(startTime_, currentTime_);
}

void PresentationParser::framePresented()
{
    if (!running_ || clockRunning_)
        return;
    startTime_ = osg::Timer::instance()->tick();
    clockRunning_ = true;
}

void PresentationParser::setShowStart(osg::Timer_t start)
{
    startTime_ = start;
    clockRunning_ = true;
    changed_ = true;
}

void PresentationParser::stop()
{
    changed_ = true;
    for (auto& entry : regions_) {
        printLine("Stopping region flow: ", entry.first);
        entry.second->stop();
    }
    running_ = false;
}

void PresentationParser::update()
{
    update(osg::Timer::instance()->tick());
}

void PresentationParser::update(osg::Timer_t tick)
{
    if (!swapInEvents_)
        swapInLoaded();
    retryIfDue();
    if (!running_ || showDuration_ == 0.0f)
        return;
    currentTime_ = tick;
    // Before the clock starts (or before a start set ahead) the show stands
    // at its first instant.
    double seconds = clockRunning_ ? osg::Timer::instance()->delta_s(startTime_, currentTime_) : 0.0;
    if (!(seconds >= kFirstInstant))
        seconds = kFirstInstant;
    advance(static_cast<float>(seconds));
}

void PresentationParser::updateAt(double showTime)
{
    if (!running_ || showDuration_ == 0.0f || !std::isfinite(showTime))
        return;
    // The show clock reads showTime: getShowTime and the timing of the next
    // change count from it as from a real update.
    const double seconds = std::max(kFirstInstant, showTime);
    clockRunning_ = true;
    currentTime_ = startTime_ + static_cast<osg::Timer_t>(seconds / osg::Timer::instance()->getSecondsPerTick());
    advance(static_cast<float>(seconds));
}

void PresentationParser::advance(float t)
{
    lastUpdate_ = t;
    if (showDuration_ > t) {
        for (auto& entry : regions_)
            entry.second->update(t);
    } else {
        printLine("Show ended! ");
        running_ = false;
    }
}

bool PresentationParser::takeChanged()
{
    // Until a start that is still to come, the screen keeps its last frame;
    // the changes wait for the first update.
    if (waitingToStart())
        return false;
    bool changed = changed_;
    changed_ = false;
    // Every region's flag is taken, so none carries a change into a later frame.
    for (auto& entry : regions_)
        changed = entry.second->takeChanged() || changed;
    return debugText_->takeChanged() || changed;
}

bool PresentationParser::animating() const
{
    for (const auto& entry : regions_)
        if (entry.second->animating())
            return true;
    return false;
}

double PresentationParser::secondsUntilNextChange() const
{
    if (!running_ && failedLoads_ > 0) {
        const osg::Timer_t now = osg::Timer::instance()->tick();
        return now >= retryAt_ ? 0.0 : osg::Timer::instance()->delta_s(now, retryAt_);
    }
    if (!running_ || showDuration_ == 0.0f)
        return std::numeric_limits<double>::infinity();
    // A show whose clock waits is drawn at once: its first frame starts it.
    if (!clockRunning_)
        return 0.0;
    // One whose start lies ahead is drawn at its start.
    const osg::Timer_t tick = osg::Timer::instance()->tick();
    if (tick < startTime_)
        return osg::Timer::instance()->delta_s(tick, startTime_);
    const double now = osg::Timer::instance()->delta_s(startTime_, tick);
    double next = showDuration_;
    double ownChange = std::numeric_limits<double>::infinity(); // a video's next picture
    for (const auto& entry : regions_) {
        next = std::min(next, entry.second->nextKeyAfter(lastUpdate_));
        ownChange = std::min(ownChange, entry.second->secondsUntilOwnChange());
    }
    return std::min(std::max(0.0, next - now), std::max(0.0, ownChange));
}

void PresentationParser::prepareFirstItems()
{
    // Every region's first item is read at once on the worker pool, so the
    // show's first frame has its pictures; one that takes longer than this
    // is shown when it is ready, like any late item.
    for (auto& entry : regions_)
        entry.second->prepareFirstItem();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(firstItemWaitMs_);
    for (auto& entry : regions_)
        if (const PreparedItem* item = entry.second->preparing())
            WorkerPool::instance().waitFor(*item, deadline);
}

void PresentationParser::clear()
{
    changed_ = true;
    for (auto& entry : regions_)
        entry.second->releasePrepared();
    mainNode_->removeChildren(0, mainNode_->getNumChildren());
    camera_->removeChildren(0, camera_->getNumChildren());
    mainNode_->addChild(camera_.get());
    regions_.clear();
    // The regions are gone, so the documents they pointed into can go too.
    retiredDocs_.clear();
    doc_.reset();
    startTime_ = 0;
    clockRunning_ = false;
    showDuration_ = 0.0f;
}

void PresentationParser::parseLayout(TiXmlNode* rootNode)
{
    preParse(rootNode);
    layoutRegions(rootNode);
}

void PresentationParser::layoutRegions(TiXmlNode* rootNode)
{
    TiXmlNode* head = rootNode->FirstChild("head");
    TiXmlNode* layout = head ? head->FirstChild("layout") : nullptr;
    TiXmlNode* rootLayout = layout ? layout->FirstChild("root-layout") : nullptr;
    if (!rootLayout)
        return;

    enum Kind { Invalid = 0, Image = 1, Model = 2, Text = 3 };
    const std::map<std::string, int> kinds = {{"no", Invalid},
                                              {"regionImage", Image},
                                              {"region3D", Model},
                                              {"regionText", Text}};
    const osg::Vec2f display(displaySize.x(), displaySize.y());

    for (TiXmlNode* child = rootLayout->FirstChild(); child; child = child->NextSibling()) {
        TiXmlElement* e = child->ToElement();
        if (!e)
            continue;

        std::string id = convertToString(e->Attribute("id"));
        float left = floatAttribute(e, "left");
        float top = floatAttribute(e, "top");
        float width = floatAttribute(e, "width");
        float height = floatAttribute(e, "height");
        int z = layoutDepth(e->Attribute("z"));
        std::string fit = convertToString(e->Attribute("fit"));
        std::string src = convertToString(e->Attribute("src"));
        if (id.empty())
            continue;

        printLine("Creating region:", id);
        if (regions_.count(id))
            printLine("WARNING duplicate region id: ", id, " (items name the later region)");
        auto kind = kinds.find(e->ValueStr());
        int code = kind == kinds.end() ? Invalid : kind->second;

        int l = percentToInt(left), t = percentToInt(top);
        int w = percentToInt(width), h = percentToInt(height);

        switch (code) {
        case Model: {
            osg::ref_ptr<SmilRegion3D> region = new SmilRegion3D(l, t, w, h, z, id);
            addRegion(camera_.get(), region.get(), display);
            mainNode_->addChild(region->getCamera());
            regions_[id] = region;
            break;
        }
        case Text: {
            osg::ref_ptr<SmilRegionText> region = new SmilRegionText(l, t, w, h, z, id);
            addRegion(camera_.get(), region.get(), display);
            float fontSize = floatAttribute(e, "fontSize");
            region->setTextSize(fontSize > 0.0f ? static_cast<unsigned int>(percentToInt(fontSize)) : 0u);
            // Colour, backing and shadow (their defaults follow the size).
            region->setStyle(e);
            std::string content;
            if (TiXmlNode* first = e->FirstChild())
                if (first->ToText())
                    content = first->ValueStr();
            region->setText(content);
            regions_[id] = region;
            break;
        }
        case Image: {
            osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(l, t, w, h, z, id);
            region->setFit(fit);
            addRegion(camera_.get(), region.get(), display);
            if (!src.empty()) {
                region->loadFile(src);
                region->setAlpha(1.0f);
            }
            regions_[id] = region;
            break;
        }
        default:
            printLine("INVALID  region: ", id);
            break;
        }
    }
}

void PresentationParser::preParse(TiXmlNode* node)
{
    std::lock_guard<std::mutex> lock(SmilNet::expansionMutex());
    expandArchiveMarkup(node);
}

float PresentationParser::parseTimeline(TiXmlNode* node, float time)
{
    float startFrameTime = time;
    float duration = 0.0f;
    if (!node)
        return 0.0f;

    auto codeOf = [this](const TiXmlNode* n) {
        if (!n->ToElement())
            return int(kOtherTag);
        auto it = tagList.find(n->ValueStr());
        return it == tagList.end() ? int(kOtherTag) : it->second;
    };
    const int nodeCode = codeOf(node);
    const std::string container = node->ValueStr();

    auto dispatch = [&](TiXmlElement* item) {
        std::string id = convertToString(item->Attribute("region"));
        bool parsed = false;
        auto region = regions_.find(id);
        if (region != regions_.end()) {
            try {
                region->second->parse(item, startFrameTime);
                parsed = true;
            } catch (...) {
                parsed = false;
            }
        }
        if (!parsed) {
            printLine("region ", id, " parse failed!");
            return;
        }
        getRightTime(item, node, startFrameTime, duration);
    };

    for (TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        TiXmlElement* item = child->ToElement();
        switch (codeOf(child)) {
        case kSeqTag:
        case kParTag: {
            float d = parseTimeline(child, startFrameTime);
            if (nodeCode == kParTag) {
                if (d > duration)
                    duration = d;
            } else {
                duration += d;
                startFrameTime += d;
            }
            break;
        }
        case kImgTag:
            printLine(container, "->IMAGE (", (time + duration), ")");
            if (item->Attribute("region"))
                dispatch(item);
            break;
        case kModelTag:
            printLine(container, "->MODEL (", startFrameTime, ")");
            if (item->Attribute("region") && item->Attribute("dur"))
                dispatch(item);
            break;
        case kTextTag:
            printLine(container, "->TEXT (", startFrameTime, ")");
            if (item->Attribute("region") && item->Attribute("dur"))
                dispatch(item);
            break;
        default:
            // The defaults of an expanded query, already given to each of
            // its images, are markup of the archive, not a timeline node.
            if (item && item->ValueStr() == "defaultRegion" && container == "seq")
                break;
            printLine("Unidentified node! (", nodeName(child), ")");
            break;
        }
    }
    return duration;
}

void PresentationParser::getRightTime(TiXmlNode* node, TiXmlNode* parent, float& startFrameTime, float& duration)
{
    const TiXmlElement* item = node->ToElement();
    float dur = floatAttribute(item, "dur");
    float begin = floatAttribute(item, "begin");

    auto code = tagList.find(parent->ValueStr());
    int parentCode = (parent->ToElement() && code != tagList.end()) ? code->second : 0;
    if (parentCode == 2) {
        startFrameTime += begin + dur;
        duration += begin + dur;
    } else if (parentCode == 3) {
        printLine("Parent is PAR");
        if (begin + dur > duration)
            duration = begin + dur;
    }
}
