#include "base/installPaths.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include <osgDB/FileUtils>
#include <osgDB/Registry>

namespace {

const char* const kFontDirectory = "/usr/share/fonts/truetype/dejavu";

void appendOnce(osgDB::FilePathList& list, const std::string& dir)
{
    if (!dir.empty() && std::find(list.begin(), list.end(), dir) == list.end())
        list.push_back(dir);
}

} // namespace

std::string executableDirectory()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    buf[n] = '\0';
    std::string path(buf);
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string dataDirectory()
{
    // An installed tree: <prefix>/bin/<program> and <prefix>/share/smilplay;
    // the shaders mark it, since every program of the tree can use them.
    std::string exeDir = executableDirectory();
    if (!exeDir.empty()) {
        std::string candidate = exeDir + "/" SMIL_BIN_TO_DATA;
        if (osgDB::fileExists(candidate + "/shaders/bw.vert"))
            return candidate;
    }
    return SMIL_SOURCE_DIR;
}

std::string pluginDirectory()
{
    // An installed or copied tree keeps its plugins in its lib/ beside bin/.
    std::string exeDir = executableDirectory();
    if (!exeDir.empty()) {
        std::string candidate = exeDir + "/" SMIL_BIN_TO_LIB;
        std::string probe = candidate + "/" + osgDB::Registry::instance()->createLibraryNameForExtension("ffmpeg");
        if (osgDB::fileExists(probe))
            return candidate;
    }
    return SMIL_PLUGIN_DIR;
}

void setupResourcePaths()
{
    // Our plugins go first, so that our video reader is the one found.
    osgDB::FilePathList& libs = osgDB::Registry::instance()->getLibraryFilePathList();
    std::string plugins = pluginDirectory();
    if (std::find(libs.begin(), libs.end(), plugins) == libs.end())
        libs.push_front(plugins);

    // Video files are read by our "ffmpeg" reader, also when it has not been
    // loaded in advance.
    static const char* const videoExtensions[] = {"mp4", "m4v",  "mov", "qt",  "avi",  "mkv", "webm", "ogv",
                                                  "mpg", "mpeg", "m2v", "ts",  "m2ts", "mts", "vob",  "flv",
                                                  "wmv", "asf",  "3gp", "3g2", "dv",   "mxf"};
    for (const char* ext : videoExtensions)
        osgDB::Registry::instance()->addFileExtensionAlias(ext, "ffmpeg");

    // The font look-up: an installed tree may carry its own fonts/ folder
    // (share/smilplay/fonts holds a link to Debian's DejaVuSans.ttf, which an
    // operator can replace); Debian keeps the font itself where the text
    // library does not look.
    appendOnce(osgDB::getDataFilePathList(), dataDirectory() + "/fonts");
    appendOnce(osgDB::getDataFilePathList(), kFontDirectory);
}

std::string sourceDirectory()
{
    return SMIL_SOURCE_DIR;
}

std::string programVersion()
{
    return SMIL_VERSION;
}
