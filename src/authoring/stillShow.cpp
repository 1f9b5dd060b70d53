#include "authoring/stillShow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <osg/ImageStream>
#include <osg/Texture2D>

#include "engine/smilParser.h"
#include "media/mediaLoader.h"
#include "regions/cameraCallback.h"
#include "regions/smilRegion3D.h"
#include "regions/smilRegionImage.h"
#include "regions/smilRegionText.h"

namespace {

// A video that does not show its picture within this long after a seek is
// drawn with the picture it has.
const std::chrono::seconds kVideoSeekWait(5);

// Every part animation of a shown model (they sit on the transforms that
// the model markup put above the named parts).
void collectPartCallbacks(osg::Node* node, std::vector<SmilCallback*>& out)
{
    if (!node)
        return;
    if (auto* callback = dynamic_cast<SmilCallback*>(node->getUpdateCallback()))
        out.push_back(callback);
    if (osg::Group* group = node->asGroup())
        for (unsigned int i = 0; i < group->getNumChildren(); ++i)
            collectPartCallbacks(group->getChild(i), out);
}

// The moment the opacity of an item shown from `from` to `to` stops rising
// for the first time after it became visible: the end of its fade-in. The
// switch itself when the opacity has no keys or never rises.
double fadeInEnd(BaseRegion& region, double from, double to)
{
    osgAnimation::FloatLinearSampler* alpha = region.getAlphaSampler();
    const osgAnimation::FloatKeyframeContainer* keys = alpha->getKeyframeContainerTyped();
    double at = from + StillShow::kAfterSwitch;
    if (!keys || keys->empty())
        return at;
    std::vector<double> times;
    for (const osgAnimation::FloatKeyframe& key : *keys)
        if (key.getTime() > at && key.getTime() < to)
            times.push_back(key.getTime());
    std::sort(times.begin(), times.end());
    auto opacity = [&](double t) {
        float value = 0.0f;
        alpha->getValueAt(t, value);
        return value;
    };
    float current = opacity(at);
    for (double t : times) {
        const float next = opacity(t);
        // Rising, or still invisible (a fade that begins later).
        if (next > current || current <= 0.0f) {
            at = t;
            current = next;
        } else {
            break;
        }
    }
    return at;
}

} // namespace

StillShow::StillShow(unsigned int width, unsigned int height) : root_(new osg::Group)
{
    // Every read happens at once on this thread: a moment is complete when
    // moveTo returns, never waiting for a worker.
    WorkerPool::instance().setSynchronous(true);
    parser_ = new PresentationParser(root_.get(), width, height);
}

StillShow::~StillShow()
{
    if (parser_) {
        parser_->stop();
        parser_->clear();
    }
}

bool StillShow::loadDocument(const std::string& path, std::string& problem)
{
    parser_->insert2FileList(path);
    parser_->load(0);
    problem = parser_->getLoadProblem();
    if (parser_->getShowDuration() > 0.0f)
        return true;
    if (problem.empty())
        problem = "no presentation to play";
    return false;
}

bool StillShow::loadList(const std::string& path, int page, std::string& problem)
{
    parser_->readFileList(path);
    if (parser_->fileCount() == 0) {
        problem = parser_->getLoadProblem().empty() ? "no presentation in " + path : parser_->getLoadProblem();
        return false;
    }
    if (page < 0 || page >= parser_->fileCount()) {
        problem = path + " has " + std::to_string(parser_->fileCount()) + " presentations (0 to " +
            std::to_string(parser_->fileCount() - 1) + "), no presentation " + std::to_string(page);
        return false;
    }
    parser_->load(page);
    problem = parser_->getLoadProblem();
    if (parser_->getShowDuration() > 0.0f)
        return true;
    if (problem.empty())
        problem = "no presentation to play";
    return false;
}

float StillShow::duration() const
{
    return parser_->getShowDuration();
}

bool StillShow::moveTo(double time)
{
    if (!std::isfinite(time) || time < 0.0 || !(time < parser_->getShowDuration()))
        return false;
    // Back in time, or after the end: the show starts again (the regions
    // keep their keys and show their items anew).
    if (time < time_ || !parser_->isRunning())
        parser_->start();
    for (const auto& entry : parser_->getRegions())
        entry.second->skipTo(time);
    parser_->updateAt(time);
    if (!parser_->isRunning())
        return false;
    time_ = time;
    for (const auto& entry : parser_->getRegions()) {
        holdVideo(*entry.second, time);
        holdModel(*entry.second, time);
    }
    return true;
}

void StillShow::holdVideo(BaseRegion& region, double time)
{
    auto* image = dynamic_cast<SmilRegionImage*>(&region);
    if (!image || region.getCurrentItem() == 0)
        return;
    osg::ImageStream* stream = dynamic_cast<osg::ImageStream*>(image->getTexture()->getImage());
    if (!stream)
        return;

    // The video has played since its switch: that long into it, once around
    // for every pass through a looping one.
    double position = std::max(0.0, time - region.itemShownFrom(region.getCurrentItem() - 1));
    const double length = stream->getLength();
    if (length > 0.0 && stream->getLoopingMode() == osg::ImageStream::LOOPING)
        position = std::fmod(position, length);
    if (length > 0.0 && stream->getFrameRate() > 0.0)
        position = std::min(position, std::max(0.0, length - 0.5 / stream->getFrameRate()));

    // Paused there, the picture of that moment is the next one put into the
    // image: its modification shows that it has come.
    stream->pause();
    const unsigned int before = stream->getModifiedCount();
    stream->seek(position);
    const auto deadline = std::chrono::steady_clock::now() + kVideoSeekWait;
    while (std::chrono::steady_clock::now() < deadline) {
        stream->update(nullptr);
        if (stream->getModifiedCount() != before)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void StillShow::holdModel(BaseRegion& region, double time)
{
    auto* model = dynamic_cast<SmilRegion3D*>(&region);
    if (!model || region.getCurrentItem() == 0)
        return;
    // Both clocks start at the model's switch: the camera path on the wall
    // clock, the parts on the simulation time of the frames.
    const double elapsed = std::max(0.0, time - region.itemShownFrom(region.getCurrentItem() - 1));
    if (CameraUpdateCallback* camera = model->getCameraCallback())
        camera->holdAt(elapsed);
    std::vector<SmilCallback*> parts;
    collectPartCallbacks(model->getModelTransform(), parts);
    for (SmilCallback* part : parts)
        part->setStartTime(simulationTime() - elapsed);
}

std::vector<StillShow::Switch> StillShow::switches() const
{
    std::vector<Switch> out;
    const double end = parser_->getShowDuration();
    for (const auto& entry : parser_->getRegions()) {
        BaseRegion& region = *entry.second;
        const std::vector<std::string>& items = region.getMediaItems();
        const bool isText = dynamic_cast<const SmilRegionText*>(&region) != nullptr;
        for (size_t k = 0; k < items.size(); ++k) {
            const double from = region.itemShownFrom(k);
            double to = k + 1 < items.size() ? region.itemShownFrom(k + 1) : end;
            to = std::min(to, end);
            // An item that ends where it starts is never seen.
            if (!(from < end) || !(to - from > 2.0 * kAfterSwitch))
                continue;
            Switch s;
            s.shownFrom = from;
            s.settled = std::min(std::max(fadeInEnd(region, from, to), from + kAfterSwitch), to - kAfterSwitch);
            s.region = entry.first;
            s.item = items[k];
            s.isText = isText;
            out.push_back(s);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Switch& a, const Switch& b) {
        return a.settled != b.settled ? a.settled < b.settled : a.region < b.region;
    });
    return out;
}
