#include "engine/presentationLoader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <tinyxml.h>

#include "base/frameLoop.h"
#include "base/output.h"
#include "base/textConvert.h"
#include "engine/archiveClient.h"
#include "media/mediaLoader.h"
#include "media/xmlFile.h"

namespace {

// Reads a document or list (see loadXmlFile); one nested absurdly deep is
// refused with a line of its own and, like an unreadable one, loads nothing.
// `problem` says why nothing was loaded: the path and the system's error, or
// the reader's error with its row and column.
bool loadDocumentFile(TiXmlDocument& doc, const std::string& path, std::string& problem)
{
    std::string why;
    const XmlFileStatus status = loadXmlFile(doc, path, &why);
    // A file that is there but is no regular file or is too large says so; a
    // missing one is reported by the caller's usual lines.
    if (status == XmlFileStatus::Unreadable && why.rfind("cannot open", 0) != 0)
        printLine("Document refused (", why, "): ", path);
    switch (status) {
    case XmlFileStatus::Loaded:
        return true;
    case XmlFileStatus::Unreadable: {
        // "cannot open it (<the system's error>)" gives the system's error.
        const std::string open = "cannot open it (";
        if (why.rfind(open, 0) == 0 && why.size() > open.size() && why.back() == ')')
            why = why.substr(open.size(), why.size() - open.size() - 1);
        problem = "cannot read " + path + ": " + why;
        break;
    }
    case XmlFileStatus::TooDeep:
        printLine("Document nested too deeply (more than ", kMaxXmlNesting, " levels): ", path);
        problem = "malformed " + path + ": nested more than " + std::to_string(kMaxXmlNesting) + " levels deep";
        break;
    case XmlFileStatus::TooComplex:
        printLine("Document refused (", why, "): ", path);
        problem = "malformed " + path + ": " + why;
        break;
    case XmlFileStatus::Malformed:
        problem = "malformed " + path + ": " + doc.ErrorDesc() + " (row " + std::to_string(doc.ErrorRow()) +
            ", column " + std::to_string(doc.ErrorCol()) + ")";
        break;
    }
    return false;
}

// A relative document path is taken from the working directory; one that is
// not there is looked up along the data file search path (the thumbnails
// directory, the presentation's directory, the installed data directory), so
// that the bundled lists play from any working directory.
std::string documentPath(const std::string& fileName)
{
    if (fileName.empty() || osgDB::isAbsolutePath(fileName) || osgDB::fileExists(fileName))
        return fileName;
    const std::string found = osgDB::findDataFile(fileName, osgDB::CASE_SENSITIVE);
    return found.empty() ? fileName : found;
}

// The size and modification time of `path` (-1 each when it cannot be looked at).
void fileStamp(const std::string& path, long long& size, long long& time)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        size = time = -1;
        return;
    }
    size = static_cast<long long>(st.st_size);
    time = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool hasArchiveMarkup(const TiXmlNode* node)
{
    for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (e->ValueStr() == "query" || (e->ValueStr() == "img" && e->Attribute("callBack")))
            return true;
        // Inside an img without callBack nothing is expanded.
        if (e->ValueStr() != "img" && hasArchiveMarkup(e))
            return true;
    }
    return false;
}

// Clears the calling thread's give-up flag of the archive client at the end
// of a read.
struct CancelScope {
    explicit CancelScope(const std::atomic<bool>* flag) { SmilNet::setCancelFlag(flag); }
    ~CancelScope() { SmilNet::setCancelFlag(nullptr); }
};

} // namespace

ReadPresentation::ReadPresentation() = default;
ReadPresentation::~ReadPresentation() = default;

bool loadPresentationDocument(TiXmlDocument& doc, const std::string& path, std::string& problem)
{
    return loadDocumentFile(doc, path, problem);
}

void expandArchiveMarkup(TiXmlNode* node)
{
    if (!node)
        return;
    TiXmlNode* child = node->FirstChild();
    while (child) {
        // Taken first: the child may be replaced below.
        TiXmlNode* following = child->NextSibling();
        TiXmlElement* e = child->ToElement();

        if (e && e->ValueStr() == "img" && e->Attribute("callBack")) {
            // The image and its archive note play together in a new par.
            TiXmlElement par("par");
            TiXmlNode* copy = par.LinkEndChild(e->Clone());
            SmilNet::getImageMeta(copy);
            copy->ToElement()->RemoveAttribute("callBack");
            node->ReplaceChild(child, par);
        } else if (e && e->ValueStr() == "query") {
            std::string src = convertToString(e->Attribute("src"));
            printLine(src);
            SmilNet::makeQuery(src);
            SmilNet::readTmp(e);
            e->SetValue("seq");
        } else if (e && e->ValueStr() == "img") {
            // An image without callBack is left alone, children and all: a
            // query inside it is not the show's and sends nothing.
        } else {
            expandArchiveMarkup(child);
        }
        child = following;
    }
}

std::unique_ptr<ReadPresentation> readPresentation(const std::string& fileName, bool expand,
                                                   const std::atomic<bool>* cancel)
{
    std::unique_ptr<ReadPresentation> read(new ReadPresentation);
    read->fileName = fileName;
    printLine("Loading presentation: ", fileName);

    const std::string path = documentPath(fileName);
    fileStamp(path, read->fileSize, read->fileTime);
    std::unique_ptr<TiXmlDocument> doc(new TiXmlDocument(path));
    if (!loadDocumentFile(*doc, path, read->problem))
        return read;

    // The smil element must be the very first node of the file.
    TiXmlNode* first = doc->FirstChild();
    if (!first || !first->ToElement() || first->ValueStr() != "smil") {
        read->problem = "malformed " + path + ": its first node is not the smil element";
        return read;
    }
    read->usesArchive = hasArchiveMarkup(first);
    if (read->usesArchive) {
        if (!expand)
            return read;
        std::lock_guard<std::mutex> lock(SmilNet::expansionMutex());
        CancelScope scope(cancel);
        expandArchiveMarkup(first);
        read->expanded = true;
    }
    read->doc = std::move(doc);
    return read;
}

std::vector<FirstPicture> firstPictures(const TiXmlDocument& doc, const osg::Vec2d& display)
{
    std::vector<FirstPicture> pictures;
    const TiXmlElement* smil = doc.FirstChildElement("smil");
    if (!smil)
        return pictures;
    const TiXmlElement* body = smil->FirstChildElement("body");

    // The image regions by id (the later of two alike, as the parser keeps).
    std::map<std::string, const TiXmlElement*> imageRegions;
    const TiXmlElement* head = smil->FirstChildElement("head");
    const TiXmlElement* layout = head ? head->FirstChildElement("layout") : nullptr;
    const TiXmlElement* root = layout ? layout->FirstChildElement("root-layout") : nullptr;
    std::vector<const TiXmlElement*> layoutOrder;
    for (const TiXmlElement* e = root ? root->FirstChildElement("regionImage") : nullptr; e;
         e = e->NextSiblingElement("regionImage")) {
        layoutOrder.push_back(e);
        if (const char* id = e->Attribute("id"))
            imageRegions[id] = e;
    }

    // Every img in document order; the regions that pan and zoom.
    std::vector<const TiXmlElement*> items;
    std::set<std::string> panning;
    std::vector<const TiXmlElement*> stack;
    if (body)
        stack.push_back(body);
    while (!stack.empty()) {
        const TiXmlElement* e = stack.back();
        stack.pop_back();
        if (e->ValueStr() == "img") {
            items.push_back(e);
            const char* region = e->Attribute("region");
            for (const TiXmlElement* a = e->FirstChildElement("animate"); a && region;
                 a = a->NextSiblingElement("animate"))
                if (const char* name = a->Attribute("attributeName"); name && std::string(name) == "panZoom")
                    panning.insert(region);
            continue;
        }
        // Children pushed last to first, so that they come off in order.
        std::vector<const TiXmlElement*> children;
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            children.push_back(c);
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(*it);
    }

    std::set<std::pair<std::string, std::string>> seen; // file and region
    auto add = [&](const char* src, const TiXmlElement& region) {
        const char* id = region.Attribute("id");
        if (!src || !*src || isVideoFile(src) || (id && panning.count(id)))
            return;
        if (!seen.insert({src, id ? id : ""}).second)
            return;
        FirstPicture first;
        first.src = src;
        if (display.x() > 0.0 && display.y() > 0.0) {
            const osg::Vec2d pixels = layoutPixelSize(region, display);
            first.view.width = pixels.x();
            first.view.height = pixels.y();
        }
        const char* fit = region.Attribute("fit");
        first.view.fit = fit ? fit : "";
        pictures.push_back(first);
    };
    for (const TiXmlElement* e : layoutOrder)
        add(e->Attribute("src"), *e);
    // The first img of each image region, in document order.
    std::set<std::string> done;
    for (const TiXmlElement* e : items) {
        const char* region = e->Attribute("region");
        auto found = region ? imageRegions.find(region) : imageRegions.end();
        if (found != imageRegions.end() && done.insert(region).second)
            add(e->Attribute("src"), *found->second);
    }
    return pictures;
}

// ---------------------------------------------------------------------------

PresentationLoader::PresentationLoader(std::size_t aheadBytes, const osg::Vec2d& display)
    : budget_(aheadBytes), display_(display)
{
    thread_ = std::thread([this] { run(); });
}

PresentationLoader::~PresentationLoader()
{
    finish(2.0);
}

void PresentationLoader::want(int index, const std::string& fileName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_.reset(new Job{index, fileName, ++wantedSerial_});
    wantedResult_.reset();
    if (cancel_)
        cancel_->store(true);
    wake_.notify_all();
}

void PresentationLoader::forgetWanted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++wantedSerial_;
    wanted_.reset();
    wantedResult_.reset();
    if (cancel_)
        cancel_->store(true);
}

std::unique_ptr<ReadPresentation> PresentationLoader::takeWanted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(wantedResult_);
}

void PresentationLoader::readAhead(const std::vector<std::pair<int, std::string>>& entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    aheadQueue_.clear();
    std::map<int, std::unique_ptr<ReadPresentation>> kept;
    for (const auto& entry : entries) {
        auto held = ahead_.find(entry.first);
        if (held != ahead_.end() && held->second->fileName == entry.second)
            kept[entry.first] = std::move(held->second);
        else if (budget_ > 0)
            aheadQueue_.push_back(entry);
    }
    ahead_.swap(kept);
    heldBytes_ = 0;
    for (const auto& entry : ahead_)
        heldBytes_ += entry.second->pictureBytes;
    wake_.notify_all();
}

std::unique_ptr<ReadPresentation> PresentationLoader::takeAhead(int index)
{
    std::unique_ptr<ReadPresentation> read;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = ahead_.find(index);
        if (found == ahead_.end())
            return nullptr;
        read = std::move(found->second);
        ahead_.erase(found);
        heldBytes_ -= std::min(heldBytes_, read->pictureBytes);
    }
    // One that gave nothing to play is read anew (what kept it from loading
    // may have passed), and so is a document changed on disk since.
    if (!read->doc)
        return nullptr;
    long long size = -1, time = -1;
    fileStamp(read->doc ? read->doc->ValueStr() : documentPath(read->fileName), size, time);
    if (size != read->fileSize || time != read->fileTime || size < 0)
        return nullptr;
    return read;
}

std::size_t PresentationLoader::aheadCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ahead_.size();
}

std::size_t PresentationLoader::aheadBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldBytes_;
}

void PresentationLoader::finish(double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable())
        return;
    stop_ = true;
    if (cancel_)
        cancel_->store(true);
    wake_.notify_all();
    const bool ended = ended_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !running_; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();
}

std::unique_ptr<ReadPresentation> PresentationLoader::readOneAhead(int index, const std::string& fileName,
                                                                   std::size_t budget)
{
    std::unique_ptr<ReadPresentation> read = readPresentation(fileName, false);
    read->index = index;
    if (!read->doc)
        return read;
    for (const FirstPicture& first : firstPictures(*read->doc, display_)) {
        {
            // A wish or the end comes first.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_ || wanted_)
                break;
        }
        osg::ref_ptr<Picture> picture = PictureCache::instance().picture(first.src, first.view);
        if (!picture)
            continue;
        const std::size_t bytes = picture->bytes;
        if (read->pictureBytes + bytes > budget)
            break;
        read->pictureBytes += bytes;
        read->pictures.push_back(picture);
    }
    return read;
}

void PresentationLoader::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (wanted_) {
            const Job job = *wanted_;
            wanted_.reset();
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            cancel_ = cancel;
            lock.unlock();
            std::unique_ptr<ReadPresentation> read;
            {
                OutputCapture capture;
                read = readPresentation(job.fileName, true, cancel.get());
                read->lines = capture.take();
            }
            read->index = job.index;
            lock.lock();
            cancel_.reset();
            // Kept only while it is still the newest wish.
            if (job.serial == wantedSerial_ && !cancel->load()) {
                wantedResult_ = std::move(read);
                lock.unlock();
                wakeFrameLoop();
                lock.lock();
            }
            continue;
        }
        if (!aheadQueue_.empty()) {
            const std::pair<int, std::string> entry = aheadQueue_.front();
            aheadQueue_.pop_front();
            const std::size_t left = budget_ > heldBytes_ ? budget_ - heldBytes_ : 0;
            lock.unlock();
            std::unique_ptr<ReadPresentation> read;
            {
                OutputCapture capture;
                read = readOneAhead(entry.first, entry.second, left);
                read->lines = capture.take();
            }
            lock.lock();
            // Kept when it can be shown as it is and is still on the list
            // of the ones to read ahead (no newer list dropped it).
            if (!read->usesArchive && ahead_.count(entry.first) == 0) {
                heldBytes_ += read->pictureBytes;
                ahead_[entry.first] = std::move(read);
            }
            continue;
        }
        wake_.wait(lock);
    }
    running_ = false;
    ended_.notify_all();
}
