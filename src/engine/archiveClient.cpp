// The archive client and the expansion of its answers into presentation items.
//
// makeQuery() sends one query document as the form field "xml" of an HTTP
// POST and stores the answer body in tmp_query_result.xml; every reader below
// loads that file right after the query it depends on. The expansion builds
// ordinary par / seq / img / text elements into the presentation tree.
#include "engine/archiveClient.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <tinyxml.h>

#include "base/output.h"
#include "base/settings.h"
#include "base/textConvert.h"
#include "engine/archiveProtocol.h"
#include "media/mediaRead.h"
#include "media/xmlFile.h"

namespace {

const char* const kResultFile = "tmp_query_result.xml";
const char* const kDefaultImageRegion = "images";
const char* const kNoteRegion = "ORV_imageNote";
const char* const kRecordRegion = "ORV_recordName";
const char* const kCacheMagic = "smilplay archive answer";
// What an archive with no results answers.
const char* const kEmptyAnswer = "<results/>";

// The answer body being received; empty between queries.
std::string& buffer()
{
    static std::string b;
    return b;
}

// The transfer library's description of the last failure.
char errorBuffer[CURL_ERROR_SIZE] = {0};

SmilNet::Transport& transport()
{
    static SmilNet::Transport t;
    return t;
}

// Bytes an answer may have; an answer that grows beyond it aborts its
// transfer (also when the server sent no length in advance).
curl_off_t answerLimit = 0;
bool answerTooLarge = false;

size_t writer(char* data, size_t size, size_t nmemb, std::string* target)
{
    if (!target)
        return 0; // aborts the transfer
    const size_t n = size * nmemb;
    if (answerLimit > 0 && static_cast<curl_off_t>(target->size() + n) > answerLimit) {
        answerTooLarge = true;
        return 0;
    }
    target->append(data, n);
    return n;
}

// The client's settings, given by main at start (SmilNet::setSettings).
ArchiveSettings& clientSettings()
{
    static ArchiveSettings settings;
    return settings;
}

long milliseconds(double seconds)
{
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2147483647.0 ? 2147483647L : static_cast<long>(ms);
}

// --- the answer cache --------------------------------------------------------
//
// With SMILPLAY_ARCHIVE_CACHE set, every answer with a 2xx status is kept in
// that directory (made with its parents when missing), one file per archive
// address and query text, and stands in for the answer when a later transfer
// of the same query fails. A cache file holds a header line, the length of
// its key, the key (address, line end, query) and a line end, then the answer
// byte for byte. It is written to a temporary file that is renamed over the
// old one, so a reader never sees half an answer. It is read as any file the
// player reads (readFileGuarded: a regular file, opened without blocking, no
// larger than an answer may be): whatever else stands in the directory (a
// FIFO, a link to a device, a huge file, a length that does not match the
// file) is refused with a line, and the query then gives no items.
// A problem with the cache is reported once, until another one (or a good
// write or read) comes.

// The largest answer taken from the archive, in bytes (SMILPLAY_ARCHIVE_MAX_ANSWER_MB).
std::uint64_t answerLimitBytes()
{
    return static_cast<std::uint64_t>(std::max(1.0, clientSettings().maxAnswerMb * 1048576.0));
}

// Writes the line of a cache problem unless it is the one reported last;
// an empty `problem` (things went well) forgets the last one.
void reportCacheProblem(const std::string& problem)
{
    static std::mutex mutex;
    static std::string last;
    std::lock_guard<std::mutex> lock(mutex);
    if (problem == last)
        return;
    last = problem;
    if (!problem.empty())
        printLine(problem);
}

std::string cacheKey(const std::string& address, const std::string& query)
{
    return address + "\n" + query;
}

// File name of a key: its 64-bit FNV-1a hash in hex. Two keys with one hash
// are told apart by the key stored in the file.
std::string cachePath(const std::string& dir, const std::string& key)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
    return dir + "/" + name + ".answer";
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// `dir` and every missing directory above it; false with errno set.
bool makeDirectories(const std::string& dir)
{
    for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

void keepInCache(const std::string& dir, const std::string& key, const std::string& answer)
{
    const std::string problem = "cannot keep the archive's answer in " + dir + ": ";
    if (!makeDirectories(dir)) {
        reportCacheProblem(problem + std::strerror(errno));
        return;
    }
    const std::string path = cachePath(dir, key);
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        reportCacheProblem(problem + std::strerror(errno));
        return;
    }
    const std::string head = std::string(kCacheMagic) + "\n" + std::to_string(key.size()) + "\n" + key + "\n";
    bool ok = writeAll(fd, head) && writeAll(fd, answer) && ::fsync(fd) == 0;
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
        reportCacheProblem("");
        return;
    }
    reportCacheProblem(problem + std::strerror(ok ? errno : error));
    ::unlink(temp.c_str());
}

// The kept answer of `key` and the local time it was kept; false when there
// is none (or the file is not one of ours, belongs to another key, or is not
// one that can be read safely, which is reported).
bool cachedAnswer(const std::string& dir, const std::string& key, std::string& answer, std::string& when)
{
    const std::string path = cachePath(dir, key);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return false;
    const std::uint64_t limit = answerLimitBytes();
    // The header: the magic line, a length of at most 12 digits, the key.
    const std::uint64_t headLimit = std::strlen(kCacheMagic) + 1 + 13 + key.size() + 1;
    std::string bytes, error;
    const std::string problem = "cannot use the archive's answer in the cache " + path + ": ";
    if (!readFileGuarded(path, limit + headLimit, bytes, error)) {
        reportCacheProblem(problem + error);
        return false;
    }
    const size_t magicEnd = bytes.find('\n');
    const size_t lengthEnd = magicEnd == std::string::npos ? magicEnd : bytes.find('\n', magicEnd + 1);
    if (lengthEnd == std::string::npos || bytes.compare(0, magicEnd, kCacheMagic) != 0) {
        reportCacheProblem(problem + "not an answer kept by this player");
        return false;
    }
    const std::string length = bytes.substr(magicEnd + 1, lengthEnd - magicEnd - 1);
    if (length.empty() || length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
        reportCacheProblem(problem + "not an answer kept by this player");
        return false;
    }
    // Checked against what the file holds before anything is taken.
    const std::uint64_t size = std::stoull(length);
    const std::uint64_t keyStart = lengthEnd + 1;
    if (size >= bytes.size() - keyStart) {
        reportCacheProblem(problem + "its key length " + length + " is longer than the file");
        return false;
    }
    if (size != key.size() || bytes.compare(keyStart, size, key) != 0 || bytes[keyStart + size] != '\n')
        return false; // the answer of another query with the same hash
    answer = bytes.substr(keyStart + size + 1);
    if (answer.size() > limit) {
        answer.clear();
        reportCacheProblem(problem + "the answer is larger than the limit (SMILPLAY_ARCHIVE_MAX_ANSWER_MB)");
        return false;
    }
    reportCacheProblem("");

    when = "an unknown time";
    if (::stat(path.c_str(), &st) == 0) {
        std::tm local;
        char text[64];
        if (localtime_r(&st.st_mtime, &local) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local))
            when = text;
    }
    return true;
}

// --- limits of one expansion ---------------------------------------------------

// What one query element may still make; set while readTmp runs, so that the
// builders it calls stop at the limits too.
struct ExpansionLimits {
    long records, items; // still allowed
    bool recordsCut = false, itemsCut = false;
};
ExpansionLimits* activeLimits = nullptr;

// Names from an answer are file names inside the thumbnails directory: no
// directory part, no "." or "..", no scheme ("http:", "file:") that would hand
// the name to a network reader, no control characters.
bool plainFileName(const std::string& name)
{
    if (name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    size_t k = 0;
    if (k < name.size() && std::isalpha(static_cast<unsigned char>(name[k]))) {
        while (
            k < name.size() &&
            (std::isalnum(static_cast<unsigned char>(name[k])) || name[k] == '+' || name[k] == '-' || name[k] == '.'))
            ++k;
        if (k < name.size() && name[k] == ':')
            return false;
    }
    return true;
}

// A name for a line of output: control characters shown as "?".
std::string printable(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

void storeAnswer(const std::string& body)
{
    std::ofstream out(kResultFile, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// Text put into a query document as element text or attribute value: the five
// markup characters escaped, so that a value cannot end its element or
// attribute early and change the query.
std::string escapeXml(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Seconds as written into `dur`: the fraction dropped (2.9 -> 2, -1.5 -> -1),
// without the undefined behaviour of casting a huge float to int.
std::string wholeSeconds(float seconds)
{
    if (!std::isfinite(seconds))
        return "0";
    double whole = std::trunc(static_cast<double>(seconds)) + 0.0; // +0.0 turns -0 into 0
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", whole);
    return text;
}

std::string attributeText(const TiXmlNode* node, const char* name)
{
    const TiXmlElement* e = node ? node->ToElement() : nullptr;
    return convertToString(e ? e->Attribute(name) : nullptr);
}

float attributeNumber(const TiXmlNode* node, const char* name)
{
    const TiXmlElement* e = node ? node->ToElement() : nullptr;
    return convertToFloat(e ? e->Attribute(name) : nullptr);
}

// Region and image duration of a query element: "images" and 2 seconds unless
// the author says otherwise.
std::string targetRegion(const TiXmlNode* queryNode)
{
    std::string region = attributeText(queryNode, "region");
    return region.empty() ? kDefaultImageRegion : region;
}

float imageDuration(const TiXmlNode* queryNode, const char* attribute)
{
    float d = attributeNumber(queryNode, attribute);
    return d == 0.0f ? 2.0f : d;
}

// The answer now in the result file. A missing, empty or malformed file counts
// as an answer without findings, also when the parser got part of it.
// An answer nested absurdly deep, which would overflow the stack of the
// reader, or one that would hold the reader for long, counts as one without
// findings too.
TiXmlElement* loadResults(TiXmlDocument& doc)
{
    std::string why;
    const XmlFileStatus status = loadXmlFile(doc, kResultFile, &why);
    if (status == XmlFileStatus::TooDeep)
        printLine("Archive answer nested too deeply (more than ", kMaxXmlNesting, " levels), ignored");
    if (status == XmlFileStatus::TooComplex)
        printLine("Archive answer refused (", why, "), ignored");
    if (status != XmlFileStatus::Loaded)
        return nullptr;
    return doc.FirstChildElement("results");
}

TiXmlElement* appendElement(TiXmlNode* parent, const char* name)
{
    return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

void appendText(TiXmlElement* element, const std::string& text)
{
    if (!text.empty())
        element->LinkEndChild(new TiXmlText(text));
}

// The replacement elements of one query element; the list owns them and the
// builders insert copies, so a file name that several findings share gets a
// copy at each place.
struct ReplacementList {
    SmilNet::rList items;
    ReplacementList() = default;
    ReplacementList(const ReplacementList&) = delete;
    ReplacementList& operator=(const ReplacementList&) = delete;
    ~ReplacementList()
    {
        for (auto& item : items)
            delete item.second;
    }
    void put(const std::string& key, TiXmlNode* node)
    {
        auto it = items.find(key);
        if (it != items.end()) {
            delete it->second;
            it->second = node;
        } else {
            items[key] = node;
        }
    }
};

} // namespace

namespace {
std::atomic<long long> lastAnswerMs{0};
std::atomic<const volatile std::sig_atomic_t*> stopFlag{nullptr};

thread_local const std::atomic<bool>* tCancelFlag = nullptr;

bool cancelled()
{
    return tCancelFlag && tCancelFlag->load();
}

bool stopRequested()
{
    const volatile std::sig_atomic_t* flag = stopFlag.load();
    return flag && *flag;
}

// curl's progress callback, called often during a transfer (also while it
// waits): non-zero ends the transfer.
int giveUpWhenStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return stopRequested() || cancelled() ? 1 : 0;
}

void answerArrived()
{
    printLine("www ok");
    lastAnswerMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}
} // namespace

SmilNet::~SmilNet() = default;

long long SmilNet::lastAnswerTime()
{
    return lastAnswerMs.load();
}

void SmilNet::setStopFlag(const volatile std::sig_atomic_t* flag)
{
    stopFlag = flag;
}

void SmilNet::setCancelFlag(const std::atomic<bool>* flag)
{
    tCancelFlag = flag;
}

std::mutex& SmilNet::expansionMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

void SmilNet::setTransport(Transport t)
{
    transport() = std::move(t);
}

void SmilNet::setSettings(const ArchiveSettings& settings)
{
    clientSettings() = settings;
}

const ArchiveSettings& SmilNet::settings()
{
    return clientSettings();
}

void SmilNet::makeQuery(std::string queryStr)
{
    printLine("sending query: ", queryStr);

    // A load that is no longer wanted asks nothing more.
    if (cancelled()) {
        printLine("archive query given up: the load is no longer wanted");
        storeAnswer(kEmptyAnswer);
        return;
    }
    if (transport()) {
        buffer() = transport()(queryStr);
        answerArrived();
        storeAnswer(buffer());
        buffer().clear();
        return;
    }

    CURL* curl = curl_easy_init();
    if (!curl)
        return;

    // The query goes as the value of the form field "xml", percent-encoded, so
    // that "&", "+" and "%" in it reach the server as written.
    std::string body = std::string(archiveProtocol::kQueryField) + "=";
    char* escaped = curl_easy_escape(curl, queryStr.data(), static_cast<int>(queryStr.size()));
    if (escaped) {
        body += escaped;
        curl_free(escaped);
    }

    const ArchiveSettings& settings = clientSettings();
    const std::string& address = settings.address;
    const std::string url = std::string("http://") + address + archiveProtocol::kEndpointPath;
    const double maxAnswerMb = settings.maxAnswerMb;
    answerLimit = static_cast<curl_off_t>(answerLimitBytes());
    answerTooLarge = false;
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Plain HTTP only, and bounded in time: a silent server must not hold the
    // player for ever. No signals: the player runs other threads.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(settings.connectTimeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(settings.transferTimeout));
    // An answer announced as too large is refused before it arrives; one that
    // grows too large stops in writer().
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, answerLimit);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, giveUpWhenStopping);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_ABORTED_BY_CALLBACK && (stopRequested() || cancelled())) {
        curl_easy_cleanup(curl);
        buffer().clear();
        printLine(stopRequested() ? "archive query given up: the player is stopping"
                                  : "archive query given up: the load is no longer wanted");
        storeAnswer(kEmptyAnswer);
        return;
    }
    if (result != CURLE_OK) {
        std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        if (answerTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            result = CURLE_FILESIZE_EXCEEDED;
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", maxAnswerMb);
            text = std::string(curl_easy_strerror(result)) + ": the answer is larger than " + limit +
                " MB (SMILPLAY_ARCHIVE_MAX_ANSWER_MB)";
        }
        curl_easy_cleanup(curl);
        buffer().clear();
        buffer().shrink_to_fit();
        const std::string error = "Error: [" + std::to_string(static_cast<int>(result)) + "] - " + text;

        // With the cache, an answer kept earlier stands in.
        const std::string& dir = settings.cacheDirectory;
        std::string answer, when;
        if (!dir.empty() && cachedAnswer(dir, cacheKey(address, queryStr), answer, when)) {
            writeLine(error);
            printLine("using the archive's answer of ", when, " from the cache");
            storeAnswer(answer);
            return;
        }
        // A kiosk with a cache plays on through an outage: a query never
        // answered (or whose kept answer cannot be used) gives no items.
        if (!dir.empty()) {
            writeLine(error);
            printLine("no answer of the archive in the cache: the query gives no items");
            storeAnswer(kEmptyAnswer);
            return;
        }
        // The lines of the load this query belongs to (collected on the
        // loading thread) go out first, then the error, and the program
        // ends here, from whichever thread: nothing is unwound or destroyed.
        OutputCapture::release();
        writeOutput(OutputStream::Out, error);
        flushOutput(2.0);
        std::_Exit(255);
    }
    answerArrived();
    curl_easy_cleanup(curl);

    storeAnswer(buffer());
    const std::string& dir = settings.cacheDirectory;
    if (!dir.empty() && status >= 200 && status < 300)
        keepInCache(dir, cacheKey(address, queryStr), buffer());
    buffer().clear();
}

void SmilNet::readTmp(TiXmlNode* node)
{
    if (!node)
        return;

    ReplacementList replacements;
    TiXmlElement* child = node->FirstChildElement("replaceMedia");
    while (child) {
        TiXmlElement* following = child->NextSiblingElement("replaceMedia");
        std::string src = convertToString(child->Attribute("src"));
        if (!src.empty()) {
            TiXmlNode* copy = child->Clone();
            copy->SetValue("seq");
            replacements.put(src, copy);
            node->RemoveChild(child);
        }
        child = following;
    }

    TiXmlDocument answer;
    TiXmlElement* results = loadResults(answer);
    const std::string region = targetRegion(node);
    const float imageDur = imageDuration(node, "imageDur");
    if (!results)
        return;

    // Records followed and pictures made are bounded, so that a huge answer
    // cannot send thousands of queries or build a show nobody can play.
    const long maxRecords = clientSettings().maxRecords;
    const long maxItems = clientSettings().maxItems;
    ExpansionLimits limits{maxRecords, maxItems};
    struct Scope {
        explicit Scope(ExpansionLimits* l) { activeLimits = l; }
        ~Scope() { activeLimits = nullptr; }
    } scope(&limits);

    for (TiXmlNode* finding = results->FirstChild(); finding; finding = finding->NextSibling()) {
        TiXmlElement* e = finding->ToElement();
        if (!e)
            continue;
        if (e->ValueStr() == "Creation") {
            createImageNode(e, node, region, imageDur, replacements.items, node);
        } else if (e->ValueStr() == "Digital_Image") {
            continue;
        } else {
            // A record: its images come from a follow-up query; the answer
            // being walked stays in memory while the result file is replaced.
            if (limits.records <= 0 || limits.items <= 0) {
                (limits.records <= 0 ? limits.recordsCut : limits.itemsCut) = true;
                continue;
            }
            --limits.records;
            TiXmlElement* par = appendElement(node, "par");
            TiXmlElement* seq = appendElement(par, "seq");
            std::string id = convertToString(e->Attribute("id"));
            makeQuery(archiveProtocol::recordImagesQuery(escapeXml(id)));
            float sum = createImageNodes(node, replacements.items, seq);
            TiXmlElement* caption = appendElement(par, "text");
            caption->SetAttribute("region", kRecordRegion);
            caption->SetAttribute("dur", wholeSeconds(sum));
            appendText(caption, convertToString(e->Attribute("name")));
        }
    }
    if (limits.recordsCut)
        printLine("archive answer cut: only the first ", maxRecords,
                  " records were followed (SMILPLAY_ARCHIVE_MAX_RECORDS)");
    if (limits.itemsCut)
        printLine("archive answer cut: only the first ", maxItems, " pictures were made (SMILPLAY_ARCHIVE_MAX_ITEMS)");
}

float SmilNet::createImageNodes(TiXmlNode* queryNode, rList l, TiXmlNode* seqNode)
{
    const std::string region = targetRegion(queryNode);
    const float imageDur = imageDuration(queryNode, "imageDur");

    TiXmlDocument answer;
    TiXmlElement* results = loadResults(answer);
    if (!results)
        return 0.0f;

    float sum = 0.0f;
    for (TiXmlElement* finding = results->FirstChildElement("Creation"); finding;
         finding = finding->NextSiblingElement("Creation"))
        sum += createImageNode(finding, queryNode, region, imageDur, l, seqNode);
    return sum;
}

float SmilNet::createImageNode(TiXmlNode* resNode, TiXmlNode* queryNode, std::string defRegion, float imageDur,
                               rList replaceList, TiXmlNode* seqNode)
{
    if (!resNode || !seqNode)
        return 0.0f;
    const std::string year = attributeText(resNode, "start_year");
    const std::string extension = attributeText(resNode, "start_extension");

    TiXmlElement* created = resNode->FirstChildElement("has_created");
    TiXmlElement* image = created ? created->FirstChildElement("Digital_Image") : nullptr;
    if (!image)
        return 0.0f;
    if (activeLimits) {
        if (activeLimits->items <= 0) {
            activeLimits->itemsCut = true;
            return 0.0f;
        }
        --activeLimits->items;
    }

    TiXmlElement* par = appendElement(seqNode, "par");
    std::string file = convertToString(image->Attribute("filename"));
    if (file.empty())
        return 0.0f;
    if (!plainFileName(file)) {
        printLine("archive file name refused (not a plain file name in the thumbnails directory): ", printable(file));
        return 0.0f;
    }
    file += ".jpg";
    printLine(file);

    auto replacement = replaceList.find(file);
    if (replacement == replaceList.end()) {
        TiXmlElement* img = appendElement(par, "img");
        img->SetAttribute("src", file);
        img->SetAttribute("region", defRegion);
        img->SetAttribute("dur", wholeSeconds(imageDur));
        createNoteNode(image, par, imageDur, year, extension);
        TiXmlElement* defaults = queryNode ? queryNode->FirstChildElement("defaultRegion") : nullptr;
        if (defaults)
            for (const TiXmlNode* c = defaults->FirstChild(); c; c = c->NextSibling())
                img->InsertEndChild(*c);
    } else if (replacement->second) {
        seqNode->InsertEndChild(*replacement->second);
    }
    return imageDur;
}

void SmilNet::createNoteNode(TiXmlNode* imgNode, TiXmlNode* parNode, float imageDur, std::string imgDate,
                             std::string imgDateExt)
{
    if (!imgNode || !parNode)
        return;
    printLine(imgNode->ValueStr());

    std::string note = attributeText(imgNode, "message") + " (" + imgDate + (imgDateExt.empty() ? ")" : "-luku)");
    TiXmlElement* text = appendElement(parNode, "text");
    text->SetAttribute("region", kNoteRegion);
    text->SetAttribute("dur", wholeSeconds(imageDur));
    appendText(text, note);
}

void SmilNet::getImageMeta(TiXmlNode* imgNode)
{
    if (!imgNode)
        return;
    std::string name = attributeText(imgNode, "src");
    std::string::size_type jpg = name.find(".jpg");
    if (jpg != std::string::npos)
        name.erase(jpg, 4);
    const float dur = imageDuration(imgNode, "dur");

    makeQuery(archiveProtocol::noteQuery(escapeXml(name)));

    TiXmlDocument answer;
    TiXmlElement* results = loadResults(answer);
    TiXmlElement* creation = results ? results->FirstChildElement("Creation") : nullptr;
    TiXmlElement* created = creation ? creation->FirstChildElement("has_created") : nullptr;
    TiXmlElement* image = created ? created->FirstChildElement("Digital_Image") : nullptr;
    if (!image || !imgNode->Parent())
        return;
    createNoteNode(image, imgNode->Parent(), dur, attributeText(creation, "start_year"),
                   attributeText(creation, "start_extension"));
}
