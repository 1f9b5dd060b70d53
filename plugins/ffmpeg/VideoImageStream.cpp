#include "VideoImageStream.h"

#include <pthread.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <new>
#include <system_error>

#include <osg/Callback>
#include <osg/FrameStamp>
#include <osg/Node>
#include <osg/NodeVisitor>
#include <osg/StateSet>
#include <osg/Texture>
#include <osg/ValueObject>
#include <osg/UserDataContainer>

extern "C" {
#include <libavutil/frame.h>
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

namespace {

// The stream's secondsUntilNextPicture for callers that know it only as an
// osg::ImageStream: run on the stream, it gives the seconds as a
// DoubleValueObject.
class NextPictureCallback : public osg::CallbackObject {
public:
    NextPictureCallback() : osg::CallbackObject("secondsUntilNextPicture") {}
    bool run(osg::Object* object, osg::Parameters&, osg::Parameters& out) const override
    {
        const VideoImageStream* stream = dynamic_cast<const VideoImageStream*>(object);
        if (!stream)
            return false;
        out.push_back(new osg::DoubleValueObject("seconds", stream->secondsUntilNextPicture()));
        return true;
    }
};

// How soon to look again while the decoder has no picture ready.
constexpr double kBehindPoll = 0.005;

} // namespace

VideoImageStream::VideoImageStream()
{
    setLoopingMode(LOOPING);
    looping_ = true;
    setOrigin(TOP_LEFT);
    chroma_ = new osg::Image;
    chroma_->setName("videoChroma");
    chroma_->setOrigin(TOP_LEFT);
    yuvToRgb_ = new osg::Uniform(osg::Uniform::FLOAT_MAT3, "yuvToRgb");
    yuvOffset_ = new osg::Uniform(osg::Uniform::FLOAT_VEC3, "yuvOffset");
    lumaSize_ = new osg::Uniform(osg::Uniform::FLOAT_VEC2, "lumaSize");
    chromaSize_ = new osg::Uniform(osg::Uniform::FLOAT_VEC2, "chromaSize");
    yuvToRgb_->setDataVariance(osg::Object::DYNAMIC);
    yuvOffset_->setDataVariance(osg::Object::DYNAMIC);
    osg::UserDataContainer* user = getOrCreateUserDataContainer();
    for (osg::Object* o : std::initializer_list<osg::Object*>{chroma_.get(), yuvToRgb_.get(),
                                                               yuvOffset_.get(), lumaSize_.get(), chromaSize_.get()})
        user->addUserObject(o);
    user->addUserObject(new NextPictureCallback);
}

double VideoImageStream::secondsUntilNextPicture() const
{
    if (getStatus() != PLAYING)
        return std::numeric_limits<double>::infinity();
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_)
        return std::numeric_limits<double>::infinity();
    if (ready_.empty())
        return kBehindPoll;
    return std::max(0.0, ready_.front()->due - clockNow());
}

VideoImageStream::~VideoImageStream()
{
    quit(true);
    // The images point into the frames.
    setImage(0, 0, 0, GL_LUMINANCE8, GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr, NO_DELETE);
    chroma_->setImage(0, 0, 0, GL_LUMINANCE8_ALPHA8, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, nullptr, NO_DELETE);
    for (Buffer& b : buffers_)
        av_frame_free(&b.frame);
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
    try {
        for (Buffer& b : buffers_) {
            b.frame = av_frame_alloc();
            b.chroma.resize(size_t(file_->chromaWidth()) * size_t(file_->chromaHeight()) * 2);
            if (!b.frame)
                throw std::bad_alloc();
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory for the picture buffers";
        return VideoFile::OpenStatus::NoFrame;
    }
    if (!takePicture(buffers_[0])) {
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
    lumaSize_->set(osg::Vec2f(float(file_->width()), float(file_->height())));
    chromaSize_->set(osg::Vec2f(float(file_->chromaWidth()), float(file_->chromaHeight())));
    shownColours_ = shown_->colours;
    shownColours_.offset[0] = -1.0f; // so that showBuffer sets the uniforms
    showBuffer(shown_);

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

    while (!stop_) {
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
        // Already late when the next picture is due too: not worth showing.
        if (due + duration < clockNow() && lateInRow < kMaxLateInRow) {
            ++lateInRow;
            continue;
        }
        lateInRow = 0;

        Buffer* buffer = free_.back();
        free_.pop_back();
        buffer->due = due;
        buffer->pts = pts;
        lock.unlock();
        // The buffer left the images at least one swap ago: its old picture
        // is no longer drawn.
        bool ok = takePicture(*buffer);
        lock.lock();
        if (!ok || generation != generation_ || stop_) {
            free_.push_back(buffer);
            continue;
        }
        ready_.push_back(buffer);
        ++decoded_;
    }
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

bool VideoImageStream::takePicture(Buffer& buffer)
{
    if (!file_->takePlanes(buffer.frame, buffer.colours))
        return false;
    interleaveChroma(buffer.frame, file_->width(), file_->height(), buffer.chroma.data());
    return true;
}

void VideoImageStream::showBuffer(Buffer* buffer)
{
    // Same sizes and format every time: the textures subload the new planes,
    // the luma read in rows of the decoder's line size.
    const AVFrame* f = buffer->frame;
    const int w = file_->width(), h = file_->height(), cw = file_->chromaWidth(), ch = file_->chromaHeight();
    setImage(w, h, 1, GL_LUMINANCE8, GL_LUMINANCE, GL_UNSIGNED_BYTE, f->data[0], NO_DELETE, 1, f->linesize[0]);
    chroma_->setImage(cw, ch, 1, GL_LUMINANCE8_ALPHA8, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, buffer->chroma.data(),
                      NO_DELETE, 1);
    if (buffer->colours != shownColours_) {
        shownColours_ = buffer->colours;
        const float* m = shownColours_.matrix;
        yuvToRgb_->set(osg::Matrix3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]));
        yuvOffset_->set(osg::Vec3f(shownColours_.offset[0], shownColours_.offset[1], shownColours_.offset[2]));
    }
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
