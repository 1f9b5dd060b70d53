// Reading presentations away from the frame loop.
//
// readPresentation() does what of loading a presentation needs no scene
// graph: reading and checking the document and expanding its archive markup
// (the archive's queries, which may take seconds). The regions are made from
// its result on the main thread (PresentationParser), which also writes the
// lines the reading collected, at the moment the presentation is shown, so
// that the output reads as if it had been loaded then.
//
// PresentationLoader is the player's loading thread. It reads the one
// presentation wanted next first; a newer wish replaces an older one (which
// gives up its query and is thrown away). When nothing is wanted it reads the
// other presentations of the list ahead, with the pictures of their first
// items decoded and held, within a budget of bytes, so that a page command
// finds the next page ready. A presentation with archive markup is not read
// ahead: its queries are asked when it is wanted, as before.
//
// Threads: readPresentation runs on any thread (one that expands archive
// markup holds SmilNet::expansionMutex meanwhile). A PresentationLoader is
// used from the main thread; its own thread only reads and decodes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <osg/Image>
#include <osg/Vec2d>
#include <osg/ref_ptr>

#include "media/pictureScale.h"

class TiXmlDocument;
class TiXmlNode;
class TiXmlElement;

// What reading one presentation gave.
struct ReadPresentation {
    ReadPresentation();
    ~ReadPresentation();
    int index = -1; // in the list; -1 for a document loaded by name
    std::string fileName; // as the list or the caller names it
    // The document, its archive markup expanded; null when there is nothing
    // to play (`problem` says why).
    std::unique_ptr<TiXmlDocument> doc;
    std::string problem;
    // The standard output of the reading (whole lines), to be written when
    // the presentation is shown.
    std::string lines;
    // The document has archive markup (query elements, img with callBack);
    // `expanded` once it was expanded.
    bool usesArchive = false;
    bool expanded = false;
    // The document file when it was read (size and modification time, -1
    // when it could not be looked at): a file changed since is read anew.
    long long fileSize = -1, fileTime = -1;
    // Pictures of the first items, decoded ahead at the size their regions
    // show them and held (read ahead only).
    std::vector<osg::ref_ptr<osg::Referenced>> pictures;
    std::size_t pictureBytes = 0;
};

// Reads `fileName` (a relative name is looked for along the data file path
// as well). `expand`: the archive markup is expanded (its queries asked);
// otherwise a document that has some is read but not expanded. `cancel`
// (null: none) gives up the archive's queries once true.
std::unique_ptr<ReadPresentation> readPresentation(const std::string& fileName, bool expand,
                                                   const std::atomic<bool>* cancel = nullptr);

// Reads a presentation document or list (the guarded reader); false with
// `problem` set ("cannot read PATH: ...", "malformed PATH: ...") when it gave
// nothing, with a line of its own for a file refused or nested too deeply.
bool loadPresentationDocument(TiXmlDocument& doc, const std::string& path, std::string& problem);

// Expands the query elements and call-back images below `node` (the archive's
// queries), in document order. The caller holds SmilNet::expansionMutex.
void expandArchiveMarkup(TiXmlNode* node);

// The size in whole pixels of the region that the layout element `e` makes
// on a display of `display` pixels, as the parser lays it out.
osg::Vec2d layoutPixelSize(const TiXmlElement& e, const osg::Vec2d& display);

// The first picture of every image region of a read document (by region id,
// the first img in document order naming it, and a layout's own src), videos
// left out: what a show needs for its first frame. `view` is how its region
// will show it on a display of `display` pixels (its pixels and fit; a
// display of 0 x 0: the picture's own size), so that the read-ahead holds the
// very picture the region then asks the cache for. A region with pan-and-zoom
// keys (whose largest zoom sets the size) is left out.
struct FirstPicture {
    std::string src;
    PictureView view;
};
std::vector<FirstPicture> firstPictures(const TiXmlDocument& doc, const osg::Vec2d& display = osg::Vec2d());

class PresentationLoader {
public:
    // Starts the thread. `aheadBytes`: the most bytes of decoded pictures
    // held for presentations read ahead; 0 reads nothing ahead.
    // `display`: the screen's pixels, for the size the pictures read ahead
    // are shown at (0 x 0: their own size).
    explicit PresentationLoader(std::size_t aheadBytes, const osg::Vec2d& display = osg::Vec2d());
    // finish(2 s).
    ~PresentationLoader();
    PresentationLoader(const PresentationLoader&) = delete;
    PresentationLoader& operator=(const PresentationLoader&) = delete;

    // Presentation `index` of the list, at `fileName`, is wanted: read as
    // soon as the thread is free (a wanted one being read, and its result,
    // are given up). The frame loop is woken when it is read.
    void want(int index, const std::string& fileName);
    // No presentation is wanted any more (what is being read is given up).
    void forgetWanted();
    // The wanted presentation once read (then taken); null before.
    std::unique_ptr<ReadPresentation> takeWanted();

    // The presentations to read ahead, in this order (index, file name);
    // replaces the earlier list. Those already read ahead and still named
    // are kept.
    void readAhead(const std::vector<std::pair<int, std::string>>& entries);
    // Presentation `index` read ahead and unchanged on disk, taken; null
    // when it is not ready or gave nothing to play.
    std::unique_ptr<ReadPresentation> takeAhead(int index);
    // Presentations read ahead and ready, and the bytes of pictures held.
    std::size_t aheadCount() const;
    std::size_t aheadBytes() const;

    // Gives up what is being read and ends the thread, waiting at most
    // `seconds` for it (a query gives up within about a second); a thread
    // still busy then is left to end by itself.
    void finish(double seconds);

private:
    void run();
    // Reads one presentation ahead, its pictures within the budget left.
    std::unique_ptr<ReadPresentation> readOneAhead(int index, const std::string& fileName, std::size_t budget);

    struct Job {
        int index = -1;
        std::string fileName;
        unsigned long serial = 0;
    };

    mutable std::mutex mutex_;
    std::condition_variable wake_; // the thread: a job or the end
    std::condition_variable ended_; // finish: the thread has ended
    std::size_t budget_;
    osg::Vec2d display_;
    bool stop_ = false;
    bool running_ = true; // the thread has not ended yet

    std::unique_ptr<Job> wanted_; // not started yet
    unsigned long wantedSerial_ = 0; // of the newest wish
    std::shared_ptr<std::atomic<bool>> cancel_; // of the read under way, if any
    std::unique_ptr<ReadPresentation> wantedResult_;

    std::deque<std::pair<int, std::string>> aheadQueue_;
    std::map<int, std::unique_ptr<ReadPresentation>> ahead_;
    std::size_t heldBytes_ = 0;

    std::thread thread_;
};
