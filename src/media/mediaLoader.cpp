#include "media/mediaLoader.h"

#include "base/frameLoop.h"
#include "media/mediaRead.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <osg/ImageStream>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>

namespace {

// Pictures come out of most readers as 8-bit RGB (JPEG) or RGBA (PNG). The
// texture stores RGBA with mipmaps (it is minified in most regions); the
// driver's conversion and mipmap generation at upload would cost the drawing
// thread, in the frame that shows the picture, far more than they cost a
// worker here. So a picture leaves the cache as RGBA with its mipmap chain.
osg::ref_ptr<osg::Image> asRgbaWithMipmaps(osg::ref_ptr<osg::Image> image)
{
    const GLenum format = image->getPixelFormat();
    if ((format != GL_RGB && format != GL_RGBA) || image->getDataType() != GL_UNSIGNED_BYTE || image->r() != 1 ||
        image->getPacking() != 1 || image->isMipmap() || image->s() <= 0 || image->t() <= 0)
        return image;
    const int channels = format == GL_RGB ? 3 : 4;

    // Level sizes, halved (rounded down, at least 1) down to 1 x 1.
    std::vector<std::pair<int, int>> sizes{{image->s(), image->t()}};
    while (sizes.back().first > 1 || sizes.back().second > 1)
        sizes.push_back({std::max(1, sizes.back().first / 2), std::max(1, sizes.back().second / 2)});
    osg::Image::MipmapDataType offsets;
    size_t total = 0;
    for (size_t level = 0; level < sizes.size(); ++level) {
        if (level > 0)
            offsets.push_back(static_cast<unsigned int>(total));
        total += static_cast<size_t>(sizes[level].first) * static_cast<size_t>(sizes[level].second) * 4;
    }
    unsigned char* data = new unsigned char[total];

    const int s = image->s(), t = image->t();
    const unsigned char* in = image->data();
    for (size_t i = 0, n = static_cast<size_t>(s) * static_cast<size_t>(t); i < n; ++i) {
        data[4 * i] = in[channels * i];
        data[4 * i + 1] = in[channels * i + 1];
        data[4 * i + 2] = in[channels * i + 2];
        data[4 * i + 3] = channels == 4 ? in[4 * i + 3] : 255;
    }
    // Each level is the 2 x 2 box average of the one above it (the last row
    // or column of an odd size is used twice).
    unsigned char* above = data;
    for (size_t level = 1; level < sizes.size(); ++level) {
        const int pw = sizes[level - 1].first, ph = sizes[level - 1].second;
        const int w = sizes[level].first, h = sizes[level].second;
        unsigned char* out = data + offsets[level - 1];
        for (int y = 0; y < h; ++y) {
            const unsigned char* r0 = above + static_cast<size_t>(std::min(2 * y, ph - 1)) * pw * 4;
            const unsigned char* r1 = above + static_cast<size_t>(std::min(2 * y + 1, ph - 1)) * pw * 4;
            for (int x = 0; x < w; ++x) {
                const int x0 = std::min(2 * x, pw - 1) * 4, x1 = std::min(2 * x + 1, pw - 1) * 4;
                for (int c = 0; c < 4; ++c)
                    out[(static_cast<size_t>(y) * w + x) * 4 + c] =
                        static_cast<unsigned char>((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) / 4);
            }
        }
        above = out;
    }

    osg::ref_ptr<osg::Image> rgba = new osg::Image;
    rgba->setImage(s, t, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, data, osg::Image::USE_NEW_DELETE);
    rgba->setMipmapLevels(offsets);
    rgba->setOrigin(image->getOrigin());
    rgba->setFileName(image->getFileName());
    return rgba;
}

} // namespace

std::mutex& pictureReadHookMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& pictureReadHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

void setPictureReadHook(std::function<void(const std::string& path)> hook)
{
    std::lock_guard<std::mutex> lock(pictureReadHookMutex());
    pictureReadHook() = std::move(hook);
}

osg::ref_ptr<osg::Image> loadPictureFile(const std::string& path, std::string* error)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(pictureReadHookMutex());
        hook = pictureReadHook();
    }
    if (hook)
        hook(path);
    ImageRead read = readImageGuarded(path);
    if (!read.image && error)
        *error = read.error;
    return read.image;
}

osg::ref_ptr<osg::Node> loadModelFile(const std::string& path, std::string* error)
{
    ModelRead read = readModelGuarded(path);
    if (!read.node && error)
        *error = read.error;
    return read.node;
}

bool isVideoFile(const std::string& path)
{
    osgDB::Registry* registry = osgDB::Registry::instance();
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    return !ext.empty() &&
        registry->createLibraryNameForExtension(ext) == registry->createLibraryNameForExtension("ffmpeg");
}

// ---------------------------------------------------------------------------
// Picture cache

PictureCache& PictureCache::instance()
{
    static PictureCache cache;
    return cache;
}

PictureCache::PictureCache() : budget_(static_cast<size_t>(MediaSettings{}.pictureCacheMb) << 20) {}

void setMediaSettings(const MediaSettings& settings)
{
    setMediaLimits(mediaLimitsFrom(settings));
    PictureCache::instance().setBudget(static_cast<size_t>(settings.pictureCacheMb) << 20);
}

osg::ref_ptr<osg::Image> PictureCache::get(const std::string& path, std::string* error)
{
    // Videos play on their own: every region gets its own stream.
    const std::string resolved = path.empty() ? std::string() : osgDB::findDataFile(path);
    struct stat st {};
    if (resolved.empty() || isVideoFile(path) || stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        osg::ref_ptr<osg::Image> image = loadPictureFile(path, error);
        if (image && !dynamic_cast<osg::ImageStream*>(image.get()))
            image = asRgbaWithMipmaps(image);
        return image;
    }
    const long long size = static_cast<long long>(st.st_size);
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;

    std::promise<Decoded> promise;
    std::shared_future<Decoded> picture;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(resolved);
        if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime) {
            it->second.lastUse = ++useCounter_;
            picture = it->second.picture;
        } else {
            Entry& entry = entries_[resolved];
            entry.picture = promise.get_future().share();
            entry.size = size;
            entry.mtime = mtime;
            entry.lastUse = ++useCounter_;
        }
    }
    if (picture.valid()) {
        // Read by someone else, or being read now.
        const Decoded& decoded = picture.get();
        if (!decoded.image && error)
            *error = decoded.error;
        return decoded.image;
    }

    std::string why;
    osg::ref_ptr<osg::Image> image = loadPictureFile(path, &why);
    const bool stream = dynamic_cast<osg::ImageStream*>(image.get()) != nullptr;
    if (image && image->valid() && !stream)
        image = asRgbaWithMipmaps(image);
    else if (!stream) {
        image = nullptr;
        if (why.empty())
            why = "no picture in the file";
    }
    ++decodes_;
    promise.set_value(Decoded{image, why});
    if (!image && error)
        *error = why;

    std::lock_guard<std::mutex> lock(mutex_);
    if (!image || stream) {
        // Failures are not kept: the file may appear later. Nor are videos
        // whose name did not tell (each region plays its own).
        auto it = entries_.find(resolved);
        if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime)
            entries_.erase(it);
    }
    trimLocked();
    return image;
}

void PictureCache::trimLocked()
{
    // Pictures only the cache holds, oldest use first, until they fit.
    std::vector<std::pair<unsigned long, std::map<std::string, Entry>::iterator>> unused;
    size_t bytes = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const auto& future = it->second.picture;
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            continue;
        const osg::Image* image = future.get().image.get();
        if (image && image->referenceCount() == 1) {
            unused.push_back({it->second.lastUse, it});
            bytes += image->getTotalSizeInBytesIncludingMipmaps();
        }
    }
    std::sort(unused.begin(), unused.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& u : unused) {
        if (bytes <= budget_)
            break;
        bytes -= u.second->second.picture.get().image->getTotalSizeInBytesIncludingMipmaps();
        entries_.erase(u.second);
    }
}

size_t PictureCache::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t PictureCache::decodes() const
{
    return decodes_.load();
}

void PictureCache::setBudget(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = bytes;
    trimLocked();
}

void PictureCache::trim()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t budget = budget_;
    budget_ = 0;
    trimLocked();
    budget_ = budget;
}

// ---------------------------------------------------------------------------
// Worker pool

WorkerPool& WorkerPool::instance()
{
    static WorkerPool pool;
    return pool;
}

WorkerPool::WorkerPool()
{
    // A few threads: enough to read several regions' first items at once,
    // few enough to leave the frame loop and the video decoders their cores.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::min(4u, std::max(2u, hw / 2));
    for (unsigned i = 0; i < count; ++i)
        threads_.emplace_back(&WorkerPool::run, this);
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

std::shared_ptr<PreparedItem> WorkerPool::prepare(size_t index, std::function<osg::ref_ptr<osg::Referenced>()> work)
{
    auto item = std::make_shared<PreparedItem>();
    item->index = index;
    Task task{item, std::move(work)};
    if (synchronous_) {
        execute(task);
        return item;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return item;
}

void WorkerPool::execute(Task& task)
{
    if (!task.item->cancelled.load()) {
        osg::ref_ptr<osg::Referenced> result = task.work();
        // A region that gave the item up no longer wants what it holds.
        if (!task.item->cancelled.load())
            task.item->result = result;
    }
    task.item->done.store(true);
    // An idle frame loop shows an awaited item as soon as it is ready.
    wakeFrameLoop();
}

void WorkerPool::run()
{
    pthread_setname_np(pthread_self(), "smil-loader");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        execute(task);
        task = Task(); // what a cancelled item prepared goes here, off the lock
        lock.lock();
        --running_;
        finished_.notify_all();
    }
}

bool WorkerPool::waitFor(const PreparedItem& item, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_.wait_until(lock, deadline, [&item] { return item.done.load(); });
}

void WorkerPool::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

size_t WorkerPool::busy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + running_;
}
