// Reading media away from the frame loop.
//
// - loadPictureFile / loadModelFile: the one place each kind of media file is
//   read (pictures and videos through the scene graph's image readers, models
//   through its node readers). Callable from any thread.
// - PictureCache: pictures as textures at the size they are shown, shared by
//   every region that shows them at that size. A picture is read, reduced and
//   made a texture once while anything holds it; pictures no region holds any
//   more stay for a while within a byte budget, so a show that starts again
//   or a page that comes back finds them ready.
// - WorkerPool: a few threads (not one per region) that prepare the regions'
//   next items. Tasks run in the order they were posted.
// - PreparedItem: one item being prepared, shared by the region that asked
//   for it and the worker that fills it in.
//
// Threads: everything here may be called from any thread; the scene graph
// objects a task builds are not attached to the scene by the task (the frame
// loop does that when it takes the result).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <osg/Image>
#include <osg/Node>
#include <osg/Texture2D>
#include <osg/ref_ptr>

#include "base/settings.h"
#include "media/pictureScale.h"

// Reads one picture or video file (a video comes back as a playing
// osg::ImageStream) through the guarded reader (mediaRead.h); null when it
// cannot be read, with the reason in `error` if given. `path` is looked up on
// the data file path like every media name of a presentation.
osg::ref_ptr<osg::Image> loadPictureFile(const std::string& path, std::string* error = nullptr);
// Reads one model file in the reader process and checks it; null when it
// cannot be read or is refused, with the reason in `error` if given.
osg::ref_ptr<osg::Node> loadModelFile(const std::string& path, std::string* error = nullptr);

// The prepared result of an item whose file could not be read: the reason,
// printed at the switch.
struct ReadFailure : public osg::Referenced {
    explicit ReadFailure(std::string why) : error(std::move(why)) {}
    std::string error;
};
// For tests: `hook` is called on the reading thread before every picture or
// video file is read (null removes it), so a test can hold a read there and
// make a picture late.
void setPictureReadHook(std::function<void(const std::string& path)> hook);
// True when `path` names a file that the video reader plays (by extension).
bool isVideoFile(const std::string& path);

// The media settings of this process, given by main at start before any
// media is read: the limits (setMediaLimits) and the picture cache's budget.
void setMediaSettings(const MediaSettings& settings);

// What tells one content of a file from another for a reader: a file
// rewritten, replaced (another inode) or created since has another identity.
struct FileIdentity {
    bool exists = false; // a regular file
    long long size = -1, mtime = -1; // bytes; nanoseconds since the epoch
    unsigned long long inode = 0, device = 0;
    bool operator==(const FileIdentity& o) const
    {
        return exists == o.exists && size == o.size && mtime == o.mtime && inode == o.inode && device == o.device;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};
// The identity of the media file `path` (looked up on the data file path);
// not `exists` when it is missing or not a regular file.
FileIdentity fileIdentity(const std::string& path);

// A still picture ready to draw. `texture` holds it as 8-bit RGBA at the size
// its regions show it (shownPictureSize), with mipmaps only where it is drawn
// smaller than that; clamped at the edges, linear filtering. Every region
// that shows the file at that size shares the one texture. The texture lets
// go of its image once it has been uploaded (the graphics memory keeps the
// pixels), so the image is there only until the first draw; a large one is
// uploaded in strips over a few frames (uploadPending), and its image is not
// on the texture but with the upload.
struct Picture : public osg::Referenced {
    osg::ref_ptr<osg::Texture2D> texture;
    int fileWidth = 0, fileHeight = 0; // the picture's own size in pixels
    PictureSize size; // the texture's
    FileIdentity identity; // of the file as it was read
    size_t bytes = 0; // of the texture's pixels, mipmaps included
    unsigned long lastUse = 0; // the cache's use counter (under its lock)
};

// A picture texture without mipmaps larger than one strip is uploaded in
// strips of rows, one strip per frame in which it is applied (its pixels
// stay with the upload until the last strip is in; the texture itself holds
// no image). Threads: the drawing thread, in the frame loop.
// True while `texture` has rows that are not uploaded yet.
bool uploadPending(const osg::Texture2D& texture);
// The rest of `texture`'s rows go up at its next apply (a switch that shows
// it before its strips are all in).
void uploadAtOnce(osg::Texture2D& texture);
// Bytes uploaded per frame and picture (2 MiB: a quarter of a 1080p picture).
constexpr size_t kUploadStripBytes = 2u << 20;

// A picture that could not be read, with the identity of the file then (a
// file that appears or changes later is worth reading again).
struct PictureFailure : public ReadFailure {
    PictureFailure(std::string why, FileIdentity seen) : ReadFailure(std::move(why)), identity(seen) {}
    FileIdentity identity;
};

class PictureCache {
public:
    static PictureCache& instance();

    // The picture of `path` as `view` shows it. A still picture is read and
    // reduced at most once per shown size while it is held (by a region, or
    // within the budget); a second caller asking while the first read runs
    // waits for that read. A file whose identity changed is read again.
    // `shared` false: a texture of the caller's own, neither taken from nor
    // kept in the cache (a region that changes its texture's wrap modes).
    // Null when unreadable, with the reason in `error`; videos are not
    // pictures (see get). Blocks while reading.
    osg::ref_ptr<Picture> picture(const std::string& path, const PictureView& view, bool shared = true,
                                  std::string* error = nullptr);
    // The image of `path` at its own size: a video (an osg::ImageStream,
    // opened anew for every call) or a still picture (its shared texture's
    // image, see picture, while the texture still has it). Null when
    // unreadable.
    osg::ref_ptr<osg::Image> get(const std::string& path, std::string* error = nullptr);

    // Pictures held now (in use or kept; one per file and shown size), and
    // files read so far.
    size_t size() const;
    size_t decodes() const;
    // Bytes of pixels kept for pictures nobody holds (default 128 MiB, the
    // setting SMILPLAY_PICTURE_CACHE_MB through setMediaSettings); 0 keeps
    // none.
    void setBudget(size_t bytes);
    // Drops every picture nobody holds.
    void trim();
    // Drops `picture` from the cache (a texture that lost its image and can
    // no longer be drawn in a new context): the next request reads the file.
    void forget(const Picture* picture);

private:
    PictureCache();
    struct Slot {
        FileIdentity identity; // of the file the sizes were read from
        std::map<PictureSize, osg::ref_ptr<Picture>> sizes;
        std::shared_ptr<std::mutex> reading = std::make_shared<std::mutex>(); // held while the file is read
    };
    void trimLocked();

    mutable std::mutex mutex_;
    std::map<std::string, Slot> slots_; // by resolved path
    size_t budget_;
    unsigned long useCounter_ = 0;
    std::atomic<size_t> decodes_{0};
};

// Reads `path` as `view` shows it into a picture of its own (not cached):
// JPEG through the decoder's reduced scales, other formats through the
// guarded reader, then reduced by area averaging. Null with the reason in
// `error` when it cannot be read.
osg::ref_ptr<Picture> readPicture(const std::string& path, const PictureView& view, std::string& error);

// One item prepared on a worker. The worker sets `result` and then `done`;
// the frame loop reads `result` only after seeing `done`. Dropping the last
// reference releases what was prepared; a cancelled item that has not started
// is skipped, one that is running drops its result when it ends.
struct PreparedItem {
    size_t index = 0; // the media item's number in its region
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    osg::ref_ptr<osg::Referenced> result;
};

class WorkerPool {
public:
    static WorkerPool& instance();

    // Queues `work` for item `index`; the returned item is filled in with
    // what `work` returns. With synchronous mode on, runs it before returning.
    std::shared_ptr<PreparedItem> prepare(size_t index, std::function<osg::ref_ptr<osg::Referenced>()> work);
    // Waits until `item` is done or `deadline` has passed; true when done.
    bool waitFor(const PreparedItem& item, std::chrono::steady_clock::time_point deadline);
    // Waits until no task is queued or running.
    void waitIdle();
    // Tasks queued or running now.
    size_t busy() const;
    size_t threadCount() const { return threads_.size(); }
    // Runs every task on the caller's thread at once (for tests that step the
    // regions frame by frame and expect each switch to show at once).
    void setSynchronous(bool on) { synchronous_ = on; }

private:
    WorkerPool();
    ~WorkerPool();
    void run();

    struct Task {
        std::shared_ptr<PreparedItem> item;
        std::function<osg::ref_ptr<osg::Referenced>()> work;
    };
    static void execute(Task& task);

    mutable std::mutex mutex_;
    std::condition_variable wake_; // workers: a task or the end
    std::condition_variable finished_; // waiters: a task ended
    std::deque<Task> queue_;
    size_t running_ = 0;
    bool stop_ = false;
    std::atomic<bool> synchronous_{false};
    std::vector<std::thread> threads_;
};
