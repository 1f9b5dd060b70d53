#include "VideoImageStream.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include <osg/FrameStamp>
#include <osg/Node>
#include <osg/NodeVisitor>
#include <osg/StateSet>
#include <osg/Texture>

extern "C" {
#include <libavutil/mem.h>
}

namespace smilvideo {

namespace {

// The picture in the image, the one shown before it (a draw may still read
// it) and two decoded ahead of the clock.
constexpr size_t kBuffers = 4;
// Late pictures skipped in a row before one is shown anyway, so that a
// machine too slow for the video still shows it moving.
constexpr int kMaxLateInRow = 8;

} // namespace

VideoImageStream::VideoImageStream()
{
    setLoopingMode(LOOPING);
    looping_ = true;
}

VideoImageStream::~VideoImageStream()
{
    quit(true);
    for (Buffer& b : buffers_)
        av_free(b.data);
}

VideoFile::OpenStatus VideoImageStream::open(const std::string& path, std::string& error, uint64_t maxPixels)
{
    file_.reset(new VideoFile(&stop_));
    file_->setMaxPixels(maxPixels);
    VideoFile::OpenStatus status = file_->open(path, error);
    if (status != VideoFile::OpenStatus::Ok) {
        file_.reset();
        return status;
    }

    buffers_.resize(kBuffers);
    for (Buffer& b : buffers_) {
        b.data = static_cast<uint8_t*>(av_malloc(file_->pictureBytes()));
        if (!b.data) {
            error = "out of memory for the picture buffers";
            return VideoFile::OpenStatus::NoFrame;
        }
    }
    if (!file_->convert(buffers_[0].data)) {
        error = "its pixel format cannot be converted";
        return VideoFile::OpenStatus::NoFrame;
    }
    shown_ = &buffers_[0];
    shown_->pts = file_->framePts();
    shownPts_ = shown_->pts;
    for (size_t i = 1; i < buffers_.size(); ++i)
        free_.push_back(&buffers_[i]);

    length_ = file_->length();
    frameRate_ = file_->frameRate();
    setFileName(path);
    setPixelAspectRatio(float(file_->pixelAspectRatio()));
    setImage(file_->width(), file_->height(), 1, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, shown_->data, NO_DELETE, 4);

    // The clock starts with the read: the first picture is due now.
    base_ = std::chrono::steady_clock::now();
    try {
        thread_ = std::thread(&VideoImageStream::run, this);
    } catch (const std::system_error& e) {
        error = std::string("cannot start the decoder thread: ") + e.what();
        return VideoFile::OpenStatus::NoFrame;
    }
    _status = PLAYING;
    return VideoFile::OpenStatus::Ok;
}

double VideoImageStream::clockNow() const
{
    if (paused_)
        return pausedAt_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - base_).count();
}

void VideoImageStream::run()
{
    // Named for top -H and for the benchmark, which measures its CPU time.
    pthread_setname_np(pthread_self(), "smil-video");
    std::unique_lock<std::mutex> lock(mutex_);
    // Clock time at which the current pass through the video started, and the
    // end (video seconds) of the latest picture of that pass.
    double passStart = 0.0;
    double passEnd = file_->framePts() + file_->frameDuration();
    unsigned long picturesInPass = 1;
    double skipBefore = -1.0; // after a seek: earlier pictures are not shown
    bool passFromStart = true;
    int lateInRow = 0;

    // The picture being converted on the file's converter thread while the
    // next one is decoded here, and the seek generation it was decoded in.
    Buffer* converting = nullptr;
    unsigned long convertingGeneration = 0;
    // Waits for that conversion (lock held on entry and exit) and hands the
    // picture on to update(), or back to the pool after a seek.
    auto finishConversion = [&] {
        if (!converting)
            return;
        lock.unlock();
        bool ok = file_->converted();
        lock.lock();
        if (ok && convertingGeneration == generation_ && !stop_) {
            ready_.push_back(converting);
            ++decoded_;
        } else {
            free_.push_back(converting);
        }
        converting = nullptr;
    };

    while (!stop_) {
        if (converting && (seekPending_ || atEnd_ || free_.empty()))
            finishConversion(); // before the file moves or the thread waits
        if (seekPending_) {
            double target = seekTarget_;
            seekPending_ = false;
            lock.unlock();
            bool ok = file_->seek(target);
            lock.lock();
            // The picture at `target` is due now.
            if (paused_)
                pausedAt_ = target;
            else
                base_ = std::chrono::steady_clock::now() -
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(target));
            passStart = 0.0;
            passEnd = 0.0;
            picturesInPass = 0;
            skipBefore = target;
            passFromStart = target <= 0.0;
            atEnd_ = !ok;
            continue;
        }
        if (atEnd_ || free_.empty()) {
            wake_.wait(lock);
            continue;
        }

        unsigned long generation = generation_;
        lock.unlock();
        bool got = file_->next();
        lock.lock();
        if (generation != generation_ || stop_)
            continue; // a seek came in meanwhile

        if (!got) {
            finishConversion();
            // End of one pass. A pass without a single picture means the file
            // no longer plays: stay on the last picture instead of spinning.
            // A whole pass with one picture (a still in a video file) would
            // only decode that picture again and again.
            if (!looping_ || picturesInPass == 0 || (picturesInPass == 1 && passFromStart)) {
                atEnd_ = true;
                continue;
            }
            lock.unlock();
            bool ok = file_->seek(0.0);
            lock.lock();
            if (generation != generation_)
                continue;
            if (!ok) {
                atEnd_ = true;
                continue;
            }
            passStart += passEnd;
            passEnd = 0.0;
            picturesInPass = 0;
            skipBefore = -1.0;
            passFromStart = true;
            ++passes_;
            continue;
        }

        double pts = file_->framePts();
        double duration = file_->frameDuration();
        // After a seek the first picture shown is the one on screen at the
        // target: the one that lasts past it (without a known duration, the
        // first one at or after it).
        if (duration > 0.0 ? pts + duration <= skipBefore + 1e-6 : pts < skipBefore - 1e-6)
            continue;
        ++picturesInPass;
        passEnd = std::max(passEnd, pts + duration);
        double due = passStart + pts;
        // Already late when the next picture is due too: not worth converting.
        if (due + duration < clockNow() && lateInRow < kMaxLateInRow) {
            ++lateInRow;
            continue;
        }
        lateInRow = 0;

        // The picture before this one is done by now, or nearly: it goes
        // out, and this one is converted while the next is decoded.
        finishConversion();
        if (generation != generation_ || stop_)
            continue;
        Buffer* buffer = free_.back();
        free_.pop_back();
        buffer->due = due;
        buffer->pts = pts;
        lock.unlock();
        bool started = file_->convertAhead(buffer->data);
        lock.lock();
        if (!started) {
            free_.push_back(buffer);
            continue;
        }
        converting = buffer;
        convertingGeneration = generation;
    }
    finishConversion();
}

void VideoImageStream::update(osg::NodeVisitor* nv)
{
    // Once per frame, even when several textures share this image: the buffer
    // released here must have been out of the image for a whole frame.
    if (nv && nv->getFrameStamp()) {
        unsigned int frame = nv->getFrameStamp()->getFrameNumber();
        if (frame == lastFrameNumber_)
            return;
        lastFrameNumber_ = frame;
    }

    if (nv)
        keepTexturesAtPictureSize(nv);

    Buffer* pick = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        double now = clockNow();
        while (!ready_.empty() && ready_.front()->due <= now) {
            if (pick)
                free_.push_back(pick); // overtaken before it was shown
            pick = ready_.front();
            ready_.pop_front();
        }
        if (!pick)
            return;
        if (previous_)
            free_.push_back(previous_);
        previous_ = shown_;
        shown_ = pick;
        shownPts_ = pick->pts;
    }
    wake_.notify_one();
    showBuffer(pick);
}

void VideoImageStream::keepTexturesAtPictureSize(osg::NodeVisitor* nv)
{
    // A texture left at the scene graph's default rescales a picture whose
    // sides are not powers of two on the CPU at every upload (and writes a
    // notice line each time): for a video that is every new picture. The
    // texture that runs this update sits in the state set of the node being
    // visited; it gets the picture at its own size instead.
    const osg::NodePath& path = nv->getNodePath();
    if (path.empty() || !path.back())
        return;
    osg::StateSet* stateSet = path.back()->getStateSet();
    if (!stateSet)
        return;
    for (unsigned int unit = 0; unit < stateSet->getTextureAttributeList().size(); ++unit) {
        osg::Texture* texture =
            dynamic_cast<osg::Texture*>(stateSet->getTextureAttribute(unit, osg::StateAttribute::TEXTURE));
        if (!texture || !texture->getResizeNonPowerOfTwoHint())
            continue;
        for (unsigned int i = 0; i < texture->getNumImages(); ++i)
            if (texture->getImage(i) == this)
                texture->setResizeNonPowerOfTwoHint(false);
    }
}

void VideoImageStream::showBuffer(Buffer* buffer)
{
    // Same size and format every time: the texture subloads the new data.
    setImage(s(), t(), 1, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, buffer->data, NO_DELETE, 4);
}

void VideoImageStream::play()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_) {
        base_ = std::chrono::steady_clock::now() -
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(pausedAt_));
        paused_ = false;
    }
    if (_status != INVALID)
        _status = PLAYING;
}

void VideoImageStream::pause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paused_) {
        pausedAt_ = clockNow();
        paused_ = true;
    }
    if (_status != INVALID)
        _status = PAUSED;
}

void VideoImageStream::rewind()
{
    seek(0.0);
}

void VideoImageStream::seek(double time)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!file_)
            return;
        ++generation_;
        for (Buffer* b : ready_)
            free_.push_back(b);
        ready_.clear();
        seekPending_ = true;
        seekTarget_ = std::max(0.0, time);
        atEnd_ = false;
    }
    wake_.notify_one();
}

void VideoImageStream::quit(bool waitForThreadToExit)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (waitForThreadToExit && thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

double VideoImageStream::getCurrentTime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shownPts_;
}

void VideoImageStream::applyLoopingMode()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        looping_ = getLoopingMode() == LOOPING;
        // A stream that stopped at its end goes on when looping is switched on.
        atEnd_ = false;
    }
    wake_.notify_one();
}

} // namespace smilvideo
