/*
 * Reads pictures and models from disk, turns pictures into textures, shares those textures between
 * users and runs background work on threads. A picture request goes through the cache, which looks
 * up the file's identity and shown size, and on a miss decodes, reduces and wraps the pixels in a
 * texture. Large textures then reach the graphics memory strip by strip as frames apply them. The
 * cache guards its table with one mutex and each file's read with another, so a slow decode holds
 * up only callers of that same file. The worker pool is independent of the cache: it runs whatever
 * function it is handed and publishes the result through a shared item.
 */
#include "media/mediaLoader.h"

#include "base/frameLoop.h"
#include "media/mediaRead.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <osg/FrameStamp>
#include <osg/GL>
#include <osg/ImageStream>
#include <osg/State>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>

// A function-local static is built on first use, so the hook can be set or read during the
// start-up of other files without depending on initialisation order.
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

// The hook is copied under the lock and called after it is released, so a slow hook blocks nobody
// and a hook may itself call setPictureReadHook. `error` may be null and is written only when no
// image came back.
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

// Goes by the extension alone, without opening the file: the registry resolves aliases, so an
// extension counts as video when it leads to the same plugin library as "ffmpeg". A name without
// an extension is not a video.
bool isVideoFile(const std::string& path)
{
    osgDB::Registry* registry = osgDB::Registry::instance();
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    return !ext.empty() &&
        registry->createLibraryNameForExtension(ext) == registry->createLibraryNameForExtension("ffmpeg");
}

// ---------------------------------------------------------------------------
// Pictures

FileIdentity fileIdentity(const std::string& path)
{
    FileIdentity id;
    const std::string resolved = path.empty() ? std::string() : osgDB::findDataFile(path);
    struct stat st {};
    if (resolved.empty() || stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return id;
    id.exists = true;
    id.size = static_cast<long long>(st.st_size);
    // Whole nanoseconds, so two writes within one second still differ: 2 s and 5 ns become
    // 2000000005.
    id.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.inode = static_cast<unsigned long long>(st.st_ino);
    id.device = static_cast<unsigned long long>(st.st_dev);
    return id;
}

namespace {

bool isJpegName(const std::string& path)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    return ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif";
}

// Uploads a texture's level 0 in strips: the storage at its creation, then
// one strip of rows in every frame that applies it, the rest at once when
// asked to. Keeps the image until the last strip is in.
class StripedUpload : public osg::Texture2D::SubloadCallback {
public:
    explicit StripedUpload(osg::Image* image) : image_(image) {}

    void load(const osg::Texture2D& texture, osg::State& state) const override
    {
        // The storage, then the first strip.
        glTexImage2D(GL_TEXTURE_2D, 0, texture.getInternalFormat(), texture.getTextureWidth(),
                     texture.getTextureHeight(), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // Starting over at row 0 and forgetting the last frame lets the first strip go in during
        // the same frame that made the storage.
        next_ = 0;
        lastFrame_ = ~0u;
        subload(texture, state);
    }
    void subload(const osg::Texture2D&, osg::State& state) const override
    {
        if (!image_)
            return;
        const unsigned int frame = state.getFrameStamp() ? state.getFrameStamp()->getFrameNumber() : 0u;
        // A texture applied several times in one frame, by several drawables for instance, still
        // uploads one strip. atOnce_ lifts that limit.
        if (frame == lastFrame_ && !atOnce_)
            return;
        lastFrame_ = frame;
        const int rows = image_->t();
        const size_t rowBytes = static_cast<size_t>(image_->s()) * 4;
        // At least one row, even when a single row is larger than the strip size, so the upload
        // always advances. With 300 rows to a strip, a 1000-row image goes in as 300, 300, 300 and
        // 100 rows, the last one cut by the min below.
        const int strip = atOnce_ ? rows : std::max(1, static_cast<int>(kUploadStripBytes / rowBytes));
        const int count = std::min(strip, rows - next_);
        // Unpack settings are left over from earlier uploads in the context, so both are set here
        // for rows that follow each other without gaps.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
#ifdef GL_UNPACK_ROW_LENGTH
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
#endif
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, next_, image_->s(), count, GL_RGBA, GL_UNSIGNED_BYTE,
                        image_->data(0, next_));
        next_ += count;
        if (next_ >= rows)
            image_ = nullptr; // all in: the graphics memory has the pixels
    }
    bool pending() const { return image_.valid(); }
    void atOnce() { atOnce_ = true; }

private:
    // Mutable because OSG calls load and subload as const while the upload's progress has to be
    // kept between frames. A null image means that the upload is complete.
    mutable osg::ref_ptr<osg::Image> image_;
    mutable int next_ = 0; // the first row not uploaded
    mutable unsigned int lastFrame_ = ~0u; // the frame of the last strip
    bool atOnce_ = false;
};

osg::ref_ptr<osg::Texture2D> pictureTexture(osg::Image* image, bool mipmaps)
{
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D;
    texture->setInternalFormat(GL_RGBA);
    texture->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    texture->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    // Keeps OSG from rescaling the picture to power-of-two sides, which would blur it and undo the
    // exact reduction.
    texture->setResizeNonPowerOfTwoHint(false);
    texture->setFilter(osg::Texture::MIN_FILTER, mipmaps ? osg::Texture::LINEAR_MIPMAP_LINEAR : osg::Texture::LINEAR);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);
    texture->setTextureSize(image->s(), image->t());
    // Strips assume four bytes a pixel and no padding between rows. A four-byte pixel makes each
    // row a multiple of 4, so a packing of 1, 2 or 4 adds none.
    const bool rgba = image->getPixelFormat() == GL_RGBA && image->getDataType() == GL_UNSIGNED_BYTE &&
        image->getPacking() <= 4;
    // Strips fill level 0 only, so a mipmapped picture takes the ordinary path whatever its size.
    if (!mipmaps && rgba && image->getTotalSizeInBytes() > kUploadStripBytes) {
        // Too much for one frame: in strips.
        texture->setSubloadCallback(new StripedUpload(image));
        return texture;
    }
    texture->setImage(image);
    // The graphics memory keeps the pixels once they are uploaded.
    texture->setUnRefImageDataAfterApply(true);
    return texture;
}

} // namespace

// False for a texture that was never set up for strips, as well as for one whose last strip is in.
bool uploadPending(const osg::Texture2D& texture)
{
    const StripedUpload* upload = dynamic_cast<const StripedUpload*>(texture.getSubloadCallback());
    return upload && upload->pending();
}

// Only sets a flag: the remaining rows go in when the texture is next applied, as no graphics
// context is needed here.
void uploadAtOnce(osg::Texture2D& texture)
{
    if (StripedUpload* upload = dynamic_cast<StripedUpload*>(texture.getSubloadCallback()))
        upload->atOnce();
}

osg::ref_ptr<Picture> readPicture(const std::string& path, const PictureView& view, std::string& error)
{
    // Taken before the pixels are read: if the file changes during the decode, the picture carries
    // the older identity and a later lookup will not match it.
    const FileIdentity identity = fileIdentity(path);
    osg::ref_ptr<osg::Image> image;
    int fileWidth = 0, fileHeight = 0;
    PictureSize size;
    if (isJpegName(path) && identity.exists) {
        // Decoded at the smallest scale that covers the shown size.
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(pictureReadHookMutex());
            hook = pictureReadHook();
        }
        if (hook)
            hook(path);
        // A failure of the scaled decode stays in this local; the general reader below then tries
        // the file, and its error is the one the caller sees.
        std::string bytes, why;
        if (readFileGuarded(osgDB::findDataFile(path), mediaLimits().maxFileBytes, bytes, why)) {
            image = decodeJpegScaled(
                bytes, [&view](int w, int h) { return shownPictureSize(w, h, view); }, mediaLimits().maxPixels,
                fileWidth, fileHeight, why);
            if (image)
                image->setFileName(osgDB::findDataFile(path));
        }
    }
    if (!image) {
        // Any other format, and JPEGs the scaled decoder leaves alone.
        osg::ref_ptr<osg::Image> read = loadPictureFile(path, &error);
        if (!read || !read->valid() || dynamic_cast<osg::ImageStream*>(read.get())) {
            if (error.empty())
                error = read ? "a video, not a picture" : "no picture in the file";
            return nullptr;
        }
        fileWidth = read->s();
        fileHeight = read->t();
        image = toRgba(read.get());
        if (!image) {
            // A format not converted here (16-bit, float): shown as read, at
            // its own size, mipmapped by the driver.
            osg::ref_ptr<Picture> picture = new Picture;
            picture->texture = pictureTexture(read.get(), true);
            picture->fileWidth = fileWidth;
            picture->fileHeight = fileHeight;
            picture->size = PictureSize{fileWidth, fileHeight, true};
            picture->identity = identity;
            picture->bytes = read->getTotalSizeInBytesIncludingMipmaps();
            return picture;
        }
    }
    // Computed from the file's own dimensions, not the decoded ones, since a JPEG may already have
    // been decoded smaller. reduceArea then brings either to the final size.
    size = shownPictureSize(fileWidth, fileHeight, view);
    image = reduceArea(image.get(), size.width, size.height);
    if (size.mipmaps)
        image = withMipmaps(image.get());
    osg::ref_ptr<Picture> picture = new Picture;
    picture->texture = pictureTexture(image.get(), size.mipmaps);
    picture->fileWidth = fileWidth;
    picture->fileHeight = fileHeight;
    picture->size = size;
    picture->identity = identity;
    picture->bytes = image->getTotalSizeInBytesIncludingMipmaps();
    return picture;
}

// ---------------------------------------------------------------------------
// Picture cache

PictureCache& PictureCache::instance()
{
    static PictureCache cache;
    return cache;
}

// The setting is in megabytes and the shift makes bytes of it: 64 becomes 67108864.
PictureCache::PictureCache() : budget_(static_cast<size_t>(MediaSettings{}.pictureCacheMb) << 20) {}

void setMediaSettings(const MediaSettings& settings)
{
    setMediaLimits(mediaLimitsFrom(settings));
    PictureCache::instance().setBudget(static_cast<size_t>(settings.pictureCacheMb) << 20);
}

// Returns the shared texture for this file and view, reading it if needed. Unshared requests,
// videos and files that cannot be identified bypass the table and are read afresh. The table is
// checked before and after waiting for the file's read lock, because another caller may have made
// the picture meanwhile.
osg::ref_ptr<Picture> PictureCache::picture(const std::string& path, const PictureView& view, bool shared,
                                            std::string* error)
{
    std::string why;
    const std::string resolved = path.empty() ? std::string() : osgDB::findDataFile(path);
    const FileIdentity identity = fileIdentity(path);
    if (!shared || resolved.empty() || !identity.exists || isVideoFile(path)) {
        osg::ref_ptr<Picture> own = readPicture(path, view, why);
        ++decodes_;
        if (!own && error)
            *error = why;
        return own;
    }

    // The texture of this file at this view's size, if it has been made.
    const auto find = [&]() -> osg::ref_ptr<Picture> {
        // Call with mutex_ held. Any stored size tells the file's dimensions, as all of them come
        // from the same identity, so the size wanted for this view is known without opening the
        // file.
        auto it = slots_.find(resolved);
        if (it == slots_.end() || it->second.identity != identity || it->second.sizes.empty())
            return nullptr;
        const Picture* any = it->second.sizes.begin()->second.get();
        auto found = it->second.sizes.find(shownPictureSize(any->fileWidth, any->fileHeight, view));
        if (found == it->second.sizes.end())
            return nullptr;
        found->second->lastUse = ++useCounter_;
        return found->second;
    };
    std::shared_ptr<std::mutex> reading;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (osg::ref_ptr<Picture> known = find())
            return known;
        Slot& slot = slots_[resolved];
        if (slot.identity != identity) {
            // Changed on disk: the old textures stay with whoever holds them.
            slot.sizes.clear();
            slot.identity = identity;
        }
        // The copy keeps the mutex alive after mutex_ is released, and its raised use count stops
        // trimLocked from erasing the slot during the read.
        reading = slot.reading;
    }
    // One read of a file at a time: whoever waited here finds what the read
    // before it made.
    std::lock_guard<std::mutex> readLock(*reading);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (osg::ref_ptr<Picture> known = find())
            return known;
    }
    osg::ref_ptr<Picture> read = readPicture(path, view, why);
    ++decodes_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the table was unlocked during the read and the slot may have been
    // erased or given another identity.
    auto it = slots_.find(resolved);
    if (!read) {
        // Failures are not kept: the file may appear or be mended later.
        if (error)
            *error = why;
        if (it != slots_.end() && it->second.sizes.empty())
            slots_.erase(it);
        return nullptr;
    }
    // Kept only for the identity it was asked for; a file that changed while
    // it was read is read again by the next caller.
    if (it != slots_.end() && it->second.identity == identity && read->identity == identity) {
        read->lastUse = ++useCounter_;
        it->second.sizes[read->size] = read;
    }
    // The new picture is still held by `read`, so its reference count is above 1 and this trim
    // cannot drop it.
    trimLocked();
    return read;
}

osg::ref_ptr<osg::Image> PictureCache::get(const std::string& path, std::string* error)
{
    // Videos play on their own: every region gets its own stream.
    if (isVideoFile(path))
        return loadPictureFile(path, error);
    osg::ref_ptr<Picture> still = picture(path, PictureView{}, true, error);
    return still ? still->texture->getImage() : nullptr;
}

void PictureCache::trimLocked()
{
    // Pictures only the cache holds, oldest use first, until they fit.
    std::vector<std::pair<unsigned long, std::pair<Slot*, PictureSize>>> unused;
    // Counts only pictures nobody else holds; those in use do not weigh on the budget. With a
    // budget of 100 and unused pictures of 60, 50 and 30, oldest first, the total of 140 drops to
    // 80 after the first and the loop stops.
    size_t bytes = 0;
    for (auto& slot : slots_)
        for (auto& size : slot.second.sizes)
            if (size.second->referenceCount() == 1) {
                unused.push_back({size.second->lastUse, {&slot.second, size.first}});
                bytes += size.second->bytes;
            }
    std::sort(unused.begin(), unused.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& u : unused) {
        if (bytes <= budget_)
            break;
        auto found = u.second.first->sizes.find(u.second.second);
        bytes -= found->second->bytes;
        u.second.first->sizes.erase(found);
    }
    // Empty slots go, except while their file is being read.
    for (auto it = slots_.begin(); it != slots_.end();)
        it = it->second.sizes.empty() && it->second.reading.use_count() == 1 ? slots_.erase(it) : std::next(it);
}

// Drops only the cache's own reference, so regions that hold the picture keep it. An unknown
// picture changes nothing.
void PictureCache::forget(const Picture* picture)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : slots_)
        for (auto it = slot.second.sizes.begin(); it != slot.second.sizes.end(); ++it)
            if (it->second.get() == picture) {
                slot.second.sizes.erase(it);
                return;
            }
}

size_t PictureCache::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& slot : slots_)
        n += slot.second.sizes.size();
    return n;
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
    // A zero budget makes trimLocked release the unused pictures. The lock is held until the old
    // value is back, so no other thread sees the zero.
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
    // Between two and four threads: one core gives 2, six give 3, eight or more give 4.
    const unsigned count = std::min(4u, std::max(2u, hw / 2));
    for (unsigned i = 0; i < count; ++i)
        threads_.emplace_back(&WorkerPool::run, this);
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a worker about to sleep cannot miss it. Queued work is
        // dropped and its items never become done, while work already running is finished before
        // join returns.
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

// The caller and the queue share the item: the caller polls or waits on `done` and may set
// `cancelled`. In synchronous mode the work runs on the calling thread and the item is done on
// return.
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
    // Stored after the result, so a thread that sees `done` may read the result without a lock. It
    // is set for cancelled items too, so that nobody waits for them in vain.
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
        // Counted in the same locked step as the pop; otherwise waitIdle could see an empty queue
        // and no running task while this one is still in hand.
        ++running_;
        lock.unlock();
        execute(task);
        task = Task(); // what a cancelled item prepared goes here, off the lock
        lock.lock();
        --running_;
        finished_.notify_all();
    }
}

// Returns false when the deadline passes first; the work then goes on and may still finish later.
// An item already done returns at once.
bool WorkerPool::waitFor(const PreparedItem& item, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_.wait_until(lock, deadline, [&item] { return item.done.load(); });
}

// Must not be called from a task in this pool: that task counts as running, so the wait would
// never end.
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
