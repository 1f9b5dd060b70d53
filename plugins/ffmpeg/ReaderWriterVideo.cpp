// The scene graph's "ffmpeg" reader plugin: video files read through
// osgDB::readImageFile come back as a VideoImageStream that plays by itself
// and loops. Audio tracks are ignored.
//
// Results: a playing stream; FILE_NOT_HANDLED for an extension that is not a
// video's or a video codec that cannot be decoded; FILE_NOT_FOUND when the
// file is not on the data path; ERROR_IN_READING_FILE (with the reason as its
// message) for an empty, truncated or corrupt file or one that is no video.
#include <dlfcn.h>

#include <cstdlib>

#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

extern "C" {
#include <libavutil/log.h>
}

#include "VideoImageStream.h"

namespace {

struct Extension {
    const char* name;
    const char* description;
};

const Extension kExtensions[] = {
    {"mp4", "MPEG-4 video"},
    {"m4v", "MPEG-4 video"},
    {"mov", "QuickTime video"},
    {"qt", "QuickTime video"},
    {"avi", "AVI video"},
    {"mkv", "Matroska video"},
    {"webm", "WebM video"},
    {"ogv", "Ogg video"},
    {"mpg", "MPEG video"},
    {"mpeg", "MPEG video"},
    {"m2v", "MPEG-2 video"},
    {"ts", "MPEG transport stream"},
    {"m2ts", "MPEG transport stream"},
    {"mts", "MPEG transport stream"},
    {"vob", "DVD video"},
    {"flv", "Flash video"},
    {"wmv", "Windows Media video"},
    {"asf", "Windows Media video"},
    {"3gp", "3GPP video"},
    {"3g2", "3GPP2 video"},
    {"dv", "DV video"},
    {"mxf", "MXF video"},
};

// The player's default pixel limit (SMILPLAY_MAX_PIXELS), for readers that
// pass none.
const uint64_t kDefaultMaxPixels = 8192ull * 8192ull;

// Image streams made here live in the scene graph and may be released after
// the registry has closed its plugins (static destruction at exit): keep this
// library loaded for the whole process so their code stays mapped.
void keepLibraryLoaded()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&keepLibraryLoaded), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

class ReaderWriterVideo : public osgDB::ReaderWriter {
public:
    ReaderWriterVideo()
    {
        for (const Extension& e : kExtensions)
            supportsExtension(e.name, e.description);
        // "clip.xyz.ffmpeg" reads clip.xyz with this plugin, whatever its extension.
        supportsExtension("ffmpeg", "Pseudo file extension: read the file named without it as a video");

        // FFmpeg's own messages (one per damaged packet, every pass of a
        // looping video) only with the scene graph's INFO notifications.
        av_log_set_level(osg::isNotifyEnabled(osg::INFO) ? AV_LOG_WARNING : AV_LOG_QUIET);
        keepLibraryLoaded();
    }

    const char* className() const override { return "FFmpeg video reader"; }

    ReadResult readObject(const std::string& file, const Options* options) const override
    {
        return readImage(file, options);
    }

    ReadResult readImage(const std::string& file, const Options* options) const override
    {
        std::string ext = osgDB::getLowerCaseFileExtension(file);
        if (!acceptsExtension(ext))
            return ReadResult::FILE_NOT_HANDLED;
        std::string name = ext == "ffmpeg" ? osgDB::getNameLessExtension(file) : file;

        std::string path = osgDB::findDataFile(name, options);
        if (path.empty())
            return ReadResult::FILE_NOT_FOUND;
        osg::ref_ptr<smilvideo::VideoImageStream> stream = new smilvideo::VideoImageStream;
        std::string error;
        // The player passes its pixel limit; without one, the player's default.
        uint64_t maxPixels = kDefaultMaxPixels;
        if (options && !options->getPluginStringData("maxPixels").empty())
            maxPixels = std::strtoull(options->getPluginStringData("maxPixels").c_str(), nullptr, 10);
        // Only a regular file opens (checked on the opened descriptor: a FIFO
        // or a device named like a video would block), and no stream of more
        // pixels than the limit.
        switch (stream->open(path, error, maxPixels)) {
        case smilvideo::VideoFile::OpenStatus::Ok:
            return stream.get();
        case smilvideo::VideoFile::OpenStatus::NoDecoder:
            return fail(path, error, ReadResult::FILE_NOT_HANDLED);
        default:
            return fail(path, error, ReadResult::ERROR_IN_READING_FILE);
        }
    }

private:
    static ReadResult fail(const std::string& path, const std::string& reason, ReadResult::ReadStatus status)
    {
        ReadResult result(status);
        result.message() = reason;
        return result;
    }
};

REGISTER_OSGPLUGIN(ffmpeg, ReaderWriterVideo)
