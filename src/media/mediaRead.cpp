/*
 * Reads pictures, videos and models from disk and turns failures into a reason text rather than an
 * exception or a crash. Files read whole go through openRegular, openWithinLimit and readAll, so
 * the check and the bytes belong to the same descriptor. Pictures are measured from their header,
 * decoded from memory and measured again. Models are parsed by a child process whose answer comes
 * back through a pipe and passes checkModel. The only state shared between calls is the process
 * limits, which must be set before any reading thread starts, and the cached path of the model
 * reader.
 */
#include "media/mediaRead.h"

#include "base/installPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

// posix_spawn takes the environment explicitly; passing this one gives the model reader the same
// variables as the player.
extern char** environ;

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    // -1 means nothing is owned. A caller that closes the descriptor early must put -1 back here,
    // as readModelGuarded does with its write end.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by the second close that number could belong
    // to a file opened by another thread.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Opens `path` without blocking (a FIFO would block in open) and checks the
// opened file, not the name.
int openRegular(const std::string& path, struct stat& st, std::string& error)
{
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal in the moment before
    // fstat refuses it, and O_CLOEXEC keeps the descriptor out of spawned processes. On a regular
    // file O_NONBLOCK does not change the reads that follow.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::string("cannot open it (") + std::strerror(errno) + ")";
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return -1;
    }
    return fd;
}

std::string tooLarge(std::uint64_t limit)
{
    return "larger than the limit of " + std::to_string(limit) + " bytes";
}

// openRegular, and the file refused when it has more than `maxBytes` bytes.
int openWithinLimit(const std::string& path, std::uint64_t maxBytes, struct stat& st, std::string& error)
{
    // On success the caller owns the descriptor and `st` holds the size, which readAll takes as
    // its hint. On failure there is nothing to close.
    int fd = openRegular(path, st, error);
    if (fd >= 0 && std::uint64_t(st.st_size) > maxBytes) {
        ::close(fd);
        error = tooLarge(maxBytes);
        return -1;
    }
    return fd;
}

// The rest of the file from `fd`, at most `maxBytes` (a file that grows while
// it is read is cut off there and refused).
bool readAll(int fd, std::uint64_t maxBytes, std::uint64_t sizeHint, std::string& bytes, std::string& error)
{
    bytes.clear();
    // The hint only saves reallocations. It is capped by the limit, and the loop below does not
    // rely on it for the real length.
    bytes.reserve(std::size_t(std::min<std::uint64_t>(sizeHint, maxBytes)));
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = std::string("read error (") + std::strerror(errno) + ")";
            return false;
        }
        if (got == 0)
            return true;
        // Tested before appending, so `bytes` stays within the limit: with a limit of 10 and 8
        // bytes stored, a read of 3 makes 11 and is refused. What was read so far stays in `bytes`
        // on failure.
        if (bytes.size() + std::uint64_t(got) > maxBytes) {
            error = tooLarge(maxBytes);
            return false;
        }
        bytes.append(chunk, std::size_t(got));
    }
}

// These four helpers do no bounds check, so the caller must make sure that the last byte read
// exists. The casts to uint8_t matter because char may be signed, and 0xff would otherwise spread
// into the high bits. Bytes 01 02 give 258 with be16 and 513 with le16.
std::uint32_t be16(const std::string& b, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}
std::uint32_t le16(const std::string& b, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(b[at + 1])) << 8) | std::uint8_t(b[at]);
}
std::uint32_t be32(const std::string& b, std::size_t at)
{
    return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le32(const std::string& b, std::size_t at)
{
    return (le16(b, at + 2) << 16) | le16(b, at);
}

// Walks the segments from just after the two-byte start marker until a frame header gives the
// size. Returns false when the data ends, a segment is malformed or the scan begins first; `w` and
// `h` are then left untouched.
bool jpegDimensions(const std::string& b, std::uint64_t& w, std::uint64_t& h)
{
    std::size_t i = 2;
    // Four bytes are the marker and the length field, the least that the body reads in one turn.
    while (i + 4 <= b.size()) {
        if (std::uint8_t(b[i]) != 0xff) {
            ++i; // stray bytes between segments are stepped over as decoders do
            continue;
        }
        const std::uint8_t marker = std::uint8_t(b[i + 1]);
        // A marker may be preceded by several 0xff fill bytes. Stepping by one lets the last of
        // them pair with the real marker code.
        if (marker == 0xff) {
            ++i;
            continue;
        }
        // These markers stand alone without a length field, so reading one would take the next
        // marker for a length.
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            i += 2;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda)
            return false; // end of image or scan data before any frame header
        const std::uint32_t length = be16(b, i + 2);
        // Frame headers lie in C0 to CF, but C4, C8 and CC in that range are not frame headers and
        // are skipped by their length like other segments.
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            // The frame header holds the marker (2), the length (2), the precision (1), the height
            // (2) and the width (2), nine bytes from `i`. The height comes before the width.
            if (i + 9 > b.size())
                return false;
            h = be16(b, i + 5);
            w = be16(b, i + 7);
            return true;
        }
        // The length counts its own two bytes, so a smaller value is malformed. A segment at 2
        // with length 16 leads to 2 + 2 + 16 = 20, the next marker.
        if (length < 2)
            return false;
        i += 2 + length;
    }
    return false;
}

// GIF: the logical screen, times the number of pictures in the file (the
// reader keeps every frame of an animation at the screen's size).
bool gifDimensions(const std::string& b, std::uint64_t& w, std::uint64_t& h, std::uint64_t& frames)
{
    // Thirteen bytes are the six of the signature and the seven of the screen description, the
    // part read without further checks below.
    if (b.size() < 13)
        return false;
    w = le16(b, 6);
    h = le16(b, 8);
    frames = 0;
    std::size_t i = 13;
    const std::uint8_t flags = std::uint8_t(b[10]);
    // The top bit announces a colour table of 2^(n+1) entries of three bytes, n being the low
    // three bits. With n = 7 that is 768 bytes, so the first block is at 13 + 768 = 781.
    if (flags & 0x80)
        i += 3u * (1u << ((flags & 7) + 1));
    // Steps over a chain of length-prefixed pieces up to the one of length 0. It returns false
    // when the data ends first; `at` may then lie past the end, so the caller stops there.
    auto skipSubBlocks = [&](std::size_t& at) {
        while (at < b.size()) {
            const std::uint8_t n = std::uint8_t(b[at]);
            at += 1 + n;
            if (n == 0)
                return true;
        }
        return false;
    };
    // A cut or unknown block ends the walk without failing: the frames counted so far still go
    // into the pixel limit.
    while (i < b.size()) {
        const std::uint8_t block = std::uint8_t(b[i]);
        if (block == 0x3b)
            break;
        if (block == 0x21) {
            // Two bytes introduce an extension, its mark and its label; the rest is a chain of
            // sub-blocks.
            i += 2;
            if (!skipSubBlocks(i))
                break;
        } else if (block == 0x2c) {
            // A frame's description takes ten bytes, counting its mark: left, top, width and
            // height at 1, 3, 5 and 7, and its flags at 9.
            if (i + 10 > b.size())
                break;
            ++frames;
            // A frame larger than the screen is drawn at its own size.
            w = std::max<std::uint64_t>(w, std::uint64_t(le16(b, i + 1)) + le16(b, i + 5));
            // Position plus size, since a frame may start away from the corner: a top of 10 and a
            // height of 100 need 110 rows.
            h = std::max<std::uint64_t>(h, std::uint64_t(le16(b, i + 3)) + le16(b, i + 7));
            const std::uint8_t local = std::uint8_t(b[i + 9]);
            i += 10;
            if (local & 0x80)
                i += 3u * (1u << ((local & 7) + 1));
            i += 1; // LZW minimum code size
            if (!skipSubBlocks(i))
                break;
        } else {
            break;
        }
    }
    // Without any frame the screen still counts as one picture, so the product in tooManyPixels
    // does not drop to zero.
    frames = std::max<std::uint64_t>(frames, 1);
    return true;
}

std::string pixelsRefused(std::uint64_t w, std::uint64_t h, std::uint64_t frames, std::uint64_t limit)
{
    std::ostringstream why;
    why << w << " x " << h << " pixels";
    if (frames > 1)
        why << " in " << frames << " frames";
    why << ", more than the limit of " << limit << " (SMILPLAY_MAX_PIXELS)";
    return why.str();
}

// For a reader that reads only by file name: the file already opened and
// checked, through a name of its own that carries the extension (a link to
// the descriptor), never the original name again.
osgDB::ReaderWriter::ReadResult readByOwnName(osgDB::ReaderWriter& rw, int fd, const std::string& ext)
{
    // This initial value is also the answer when the directory or the link cannot be made, so the
    // caller reports a failed read.
    osgDB::ReaderWriter::ReadResult r(osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED);
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/smilplay-picture.XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string itself, so `dir` holds the real name
    // afterwards. The new directory is open to this user only, and its unique name keeps parallel
    // reads apart.
    if (!mkdtemp(&dir[0]))
        return r;
    const std::string link = dir + "/picture." + ext;
    // Opening the link opens the same file anew from its start, although readAll has already moved
    // the offset of `fd` to the end. `fd` must stay open until readImage returns, because the link
    // names it by number.
    if (::symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.c_str()) == 0) {
        r = rw.readImage(link, osgDB::Registry::instance()->getOptions());
        ::unlink(link.c_str());
    }
    ::rmdir(dir.c_str());
    return r;
}

// Compares width x height x frames with the limit by division, as the product could overflow. With
// a limit of 100, 30 x 4 is refused because 100 / 30 = 3 and 4 > 3; 5 x 10 in 3 frames is refused
// because 100 / 50 = 2 and 3 > 2. The second step may multiply, since the first has shown that w *
// h fits the limit. A zero side has no pixels and is not refused here.
bool tooManyPixels(std::uint64_t w, std::uint64_t h, std::uint64_t frames, std::uint64_t limit)
{
    if (w == 0 || h == 0)
        return false;
    if (h > limit / w)
        return true;
    return frames > limit / (w * h);
}

// Recognises the reader by the pseudo extension it accepts, not by its name. A null reader gives
// false, which lets readImageGuarded ask before its own null check.
bool isVideoReader(osgDB::ReaderWriter* rw)
{
    return rw && rw->acceptsExtension("ffmpeg");
}

// The model reader beside the running program, else in the build tree.
std::string modelReaderPath()
{
    // Worked out by the first call and kept; the language makes that first call safe from several
    // threads. The build tree path is not tested here, so a missing program shows up as a
    // posix_spawn error.
    static const std::string path = [] {
        const std::string beside = executableDirectory() + "/smilplay-modelreader";
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
        return std::string(SMIL_BIN_DIR) + "/smilplay-modelreader";
    }();
    return path;
}

// Expects a status filled in by waitpid. It is also used when the reader exits with 0 but its
// answer is malformed, and then reports status 0.
std::string describeStatus(int status)
{
    if (WIFSIGNALED(status))
        return std::string("the model reader crashed (") + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status))
        return "the model reader ended with status " + std::to_string(WEXITSTATUS(status));
    return "the model reader ended";
}

} // namespace

namespace {

// Set once by main at start, before any reading thread runs.
MediaLimits& processLimits()
{
    // There is no lock: mediaLimits hands out a reference to this object, so changing it while
    // another thread reads would be a data race.
    static MediaLimits limits;
    return limits;
}

} // namespace

MediaLimits mediaLimitsFrom(const MediaSettings& settings)
{
    MediaLimits l;
    // A shift by 20 multiplies by 1048576, so a setting of 2 becomes 2097152 bytes.
    l.maxFileBytes = settings.maxFileMb << 20;
    l.maxDocumentBytes = settings.maxDocumentMb << 20;
    l.maxPixels = settings.maxPixels;
    return l;
}

void setMediaLimits(const MediaLimits& limits)
{
    processLimits() = limits;
}

const MediaLimits& mediaLimits()
{
    return processLimits();
}

// The descriptor is closed on return, so the answer holds for this moment only. Code that opens
// the path later has to check its own descriptor.
bool checkRegularFile(const std::string& path, std::string& error)
{
    struct stat st;
    Fd fd(openRegular(path, st, error));
    return fd.fd >= 0;
}

// The limit is applied twice: to the size at opening, which refuses a large file without reading
// it, and to the bytes as they arrive.
bool readFileGuarded(const std::string& path, std::uint64_t maxBytes, std::string& bytes, std::string& error)
{
    struct stat st;
    Fd fd(openWithinLimit(path, maxBytes, st, error));
    if (fd.fd < 0)
        return false;
    return readAll(fd.fd, maxBytes, std::uint64_t(st.st_size), bytes, error);
}

bool pictureDimensions(const std::string& b, const std::string& extension, std::uint64_t& width, std::uint64_t& height,
                       std::uint64_t& frames)
{
    // Set before the format is known, so `frames` is valid even on failure; gifDimensions
    // overwrites it. `width` and `height` keep the caller's values when no branch matches.
    frames = 1;
    // The size of 24 covers the last field read, the four height bytes from offset 20.
    if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
        width = be32(b, 16);
        height = be32(b, 20);
        return true;
    }
    if (b.size() >= 4 && std::uint8_t(b[0]) == 0xff && std::uint8_t(b[1]) == 0xd8)
        return jpegDimensions(b, width, height);
    if (b.size() >= 6 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0))
        return gifDimensions(b, width, height, frames);
    if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
        const std::uint32_t headerSize = le32(b, 14);
        if (headerSize == 12) { // OS/2 bitmap: 16-bit sizes
            width = le16(b, 18);
            height = le16(b, 20);
        } else {
            // Both sizes are signed here. Negating in 64 bits keeps the smallest value correct:
            // -2147483648 becomes 2147483648, which does not fit in 32 bits.
            const std::int32_t w = std::int32_t(le32(b, 18)), h = std::int32_t(le32(b, 22));
            width = std::uint64_t(w < 0 ? -std::int64_t(w) : w);
            height = std::uint64_t(h < 0 ? -std::int64_t(h) : h); // negative: rows top to bottom
        }
        return true;
    }
    // Comes last because the extension is only a hint: a PNG named .tga has already been measured
    // by its signature.
    if (extension == "tga" && b.size() >= 18) {
        width = le16(b, 12);
        height = le16(b, 14);
        return true;
    }
    return false;
}

ImageRead readImageGuarded(const std::string& name, const MediaLimits& limits)
{
    ImageRead result;
    std::string ext = osgDB::getLowerCaseFileExtension(name);
    // "clip.bin.ffmpeg" names the file clip.bin, read as a video.
    const std::string fileName = ext == "ffmpeg" ? osgDB::getNameLessExtension(name) : name;
    const std::string path = osgDB::findDataFile(fileName);
    if (path.empty()) {
        result.error = "file not found";
        return result;
    }

    osgDB::Registry* registry = osgDB::Registry::instance();
    // The reader is chosen by the extension of the requested name, so "ffmpeg" selects the video
    // reader although fileName no longer carries it.
    osgDB::ReaderWriter* rw = registry->getReaderWriterForExtension(ext);
    if (isVideoReader(rw)) {
        // The video reader streams the file; it checks the file once more on
        // its own descriptor and the stream's size before decoding.
        if (!checkRegularFile(path, result.error))
            return result;
        // The registry's options are shared by all readers, so the limit is put into a copy.
        // Writing it into the original would change what other reads and threads see.
        osg::ref_ptr<osgDB::Options> options = registry->getOptions()
            ? static_cast<osgDB::Options*>(registry->getOptions()->clone(osg::CopyOp::SHALLOW_COPY))
            : new osgDB::Options;
        options->setPluginStringData("maxPixels", std::to_string(limits.maxPixels));
        // The pseudo extension was removed to find the file and is put back for the reader, which
        // is given a name and not the checked descriptor.
        osgDB::ReaderWriter::ReadResult r = rw->readImage(ext == "ffmpeg" ? path + ".ffmpeg" : path, options.get());
        if (r.validImage())
            result.image = r.getImage();
        else
            result.error = r.message().empty() ? "no video could be read" : r.message();
        return result;
    }
    if (!rw) {
        result.error = "no reader for its extension";
        return result;
    }

    struct stat st;
    // Kept open until the function returns, because readByOwnName may need the descriptor after
    // the bytes have been read.
    Fd file(openWithinLimit(path, limits.maxFileBytes, st, result.error));
    if (file.fd < 0)
        return result;
    std::string bytes;
    if (!readAll(file.fd, limits.maxFileBytes, std::uint64_t(st.st_size), bytes, result.error))
        return result;
    std::uint64_t w = 0, h = 0, frames = 1;
    // A picture whose header gives no size goes on to its reader; the check after decoding then
    // applies the pixel limit.
    if (pictureDimensions(bytes, ext, w, h, frames)) {
        if (tooManyPixels(w, h, frames, limits.maxPixels)) {
            result.error = pixelsRefused(w, h, frames, limits.maxPixels);
            return result;
        }
    }
    std::istringstream in(bytes);
    osgDB::ReaderWriter::ReadResult r = rw->readImage(in, registry->getOptions());
    // Only these two answers mean that the reader does not take a stream. Other failures concern
    // the data itself, so they are reported without a second attempt.
    if (r.status() == osgDB::ReaderWriter::ReadResult::NOT_IMPLEMENTED ||
        r.status() == osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED)
        r = readByOwnName(*rw, file.fd, ext);
    if (r.validImage() && r.getImage()->valid()) {
        osg::Image* image = r.getImage();
        // Measures what was really decoded, which covers formats without a header check and
        // headers that disagree with the data. Depth counts as extra width: 1000 x 1000 with 4
        // layers is tested as 4000 x 1000.
        if (tooManyPixels(std::uint64_t(image->s()) * std::uint64_t(image->r()), std::uint64_t(image->t()), 1,
                          limits.maxPixels)) {
            result.error = pixelsRefused(image->s(), image->t(), 1, limits.maxPixels);
            return result;
        }
        // The image came from a stream or a temporary link, so it is given the path where it was
        // found.
        image->setFileName(path);
        result.image = image;
    } else {
        result.error = r.message().empty() ? "not a picture its reader can decode" : r.message();
    }
    return result;
}

ModelRead readModelGuarded(const std::string& name, const MediaLimits& limits)
{
    ModelRead result;
    const std::string path = osgDB::findDataFile(name);
    if (path.empty()) {
        result.error = "file not found";
        return result;
    }
    // Passed to the child, which receives the model as a bare stream and has no file name to
    // choose a reader by.
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    if (ext.empty()) {
        result.error = "no extension to choose a reader by";
        return result;
    }
    struct stat st;
    Fd file(openWithinLimit(path, limits.maxFileBytes, st, result.error));
    if (file.fd < 0)
        return result;

    // The reader process gets the opened file as its standard input and
    // writes the checked model to a pipe: a byte 'M' and the binary model,
    // or 'E' and the reason.
    int out[2];
    // With O_CLOEXEC the child inherits neither end by itself; it only gets the copies made by the
    // dup2 actions below.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.error = std::string("no pipe for the model reader (") + std::strerror(errno) + ")";
        return result;
    }
    Fd readEnd(out[0]);
    Fd writeEnd(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, file.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);

    const std::string reader = modelReaderPath();
    const std::string dir = osgDB::getFilePath(path);
    const std::string pixels = std::to_string(limits.maxPixels);
    const std::string nesting = std::to_string(limits.maxModelNesting);
    const std::string visits = std::to_string(limits.maxModelNodeVisits);
    // The order of these arguments is an agreement with the reader program and must change on both
    // sides together. The pointers lead into the local strings above, which therefore have to live
    // until posix_spawn returns.
    std::vector<char*> argv;
    for (const std::string* a : {&reader, &ext, &dir, &pixels, &nesting, &visits})
        argv.push_back(const_cast<char*>(a->c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below uses `spawned` and not
    // errno.
    const int spawned = posix_spawn(&pid, reader.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd.fd);
    // The parent must not hold a write end: while one is open, read never reports the end of the
    // answer and the loop would run to its deadline. The -1 stops the destructor from closing the
    // number a second time.
    writeEnd.fd = -1;
    if (spawned != 0) {
        result.error = "cannot start the model reader " + reader + " (" + std::strerror(spawned) + ")";
        return result;
    }

    // The binary model can hold decoded textures: up to four times the file
    // limit.
    const std::uint64_t maxOutput = limits.maxFileBytes * 4 + (1u << 20);
    // The steady clock keeps the time allowed independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limits.modelReadSeconds));
    std::string bytes;
    std::string failure;
    char chunk[65536];
    for (;;) {
        // Worked out anew on every turn against a fixed end, so a reader that sends a few bytes
        // now and then cannot extend its time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = "the model reader took longer than " + std::to_string(int(limits.modelReadSeconds)) + " s";
            break;
        }
        struct pollfd p = {readEnd.fd, POLLIN, 0};
        // Waits for one second at most, which also keeps the value within an int however long the
        // limit is. A timeout only leads back to the deadline test.
        const int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        ssize_t got = ::read(readEnd.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means that the child closed its end. An error ends the loop as well, and the answer
        // is then judged by its first byte and the exit status.
        if (got <= 0)
            break;
        if (bytes.size() + std::uint64_t(got) > maxOutput) {
            failure = "the model is too large once read";
            break;
        }
        bytes.append(chunk, std::size_t(got));
    }
    // Must come before waitpid, which would otherwise wait for a reader that may never finish. The
    // child has not been reaped yet, so the pid cannot belong to another process.
    if (!failure.empty())
        ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the child on every path after a successful spawn, so no zombie stays behind. A
    // signal may interrupt the wait, hence the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Comes before the status is looked at, which after the kill would only say that the reader
    // crashed.
    if (!failure.empty()) {
        result.error = failure;
        return result;
    }
    // Tested before the exit status, so the reader's own reason wins over a general message about
    // how it ended.
    if (!bytes.empty() && bytes[0] == 'E') {
        result.error = bytes.substr(1);
        return result;
    }
    // The exit status matters even when the answer starts with 'M': a reader that died while
    // writing leaves a model cut short.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < 2 || bytes[0] != 'M') {
        result.error = describeStatus(status);
        return result;
    }

    osgDB::ReaderWriter* binary = osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    if (!binary) {
        result.error = "no reader for the scene graph's binary format";
        return result;
    }
    std::istringstream in(bytes.substr(1));
    osgDB::ReaderWriter::ReadResult r = binary->readNode(in, nullptr);
    if (!r.validNode()) {
        result.error = "the model reader's answer could not be read";
        return result;
    }
    osg::ref_ptr<osg::Node> node = r.getNode();
    // Runs in this process on the graph as it was rebuilt here, since that graph is the one to be
    // drawn. `result.node` is set only afterwards, so a refused model is never handed out.
    if (!checkModel(node.get(), limits, result.error))
        return result;
    result.node = node;
    return result;
}
