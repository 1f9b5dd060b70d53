#include "resources.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>

#include <osg/DisplaySettings>
#include <osg/GraphicsContext>
#include <osgDB/FileUtils>
#include <osgDB/Registry>

// Xlib's macros (None, Status, Bool) clash with the scene graph's names, so
// its headers come last.
#include <GL/glx.h>
#include <X11/Xlib.h>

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
        std::string candidate = exeDir + "/../share/smilplay";
        if (osgDB::fileExists(candidate + "/shaders/bw.vert"))
            return candidate;
    }
    return SMIL_SOURCE_DIR;
}

std::string pluginDirectory()
{
    // An installed or copied tree keeps its plugins in ../lib beside bin/.
    std::string exeDir = executableDirectory();
    if (!exeDir.empty()) {
        std::string candidate = exeDir + "/../lib";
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

bool screenResolution(unsigned int& width, unsigned int& height)
{
    width = height = 0;
    osg::GraphicsContext::WindowingSystemInterface* wsi = osg::GraphicsContext::getWindowingSystemInterface();
    if (!wsi)
        return false;
    osg::GraphicsContext::ScreenIdentifier screen(0);
    screen.readDISPLAY();
    screen.screenNum = 0;
    wsi->getScreenResolution(screen, width, height);
    return width > 0 && height > 0;
}

bool requestMultisampling(int samples)
{
    // The scene graph's own setting, when given, decides (0: none).
    if (std::getenv("OSG_MULTI_SAMPLES"))
        return false;
    // The scene graph's X11 windows ask for a visual like this one (8 bits per
    // colour, 24 bits of depth, double-buffered); when the display has none
    // with samples, asking for them would make the window fail to open.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int attributes[] = {GLX_RGBA,
                        GLX_DOUBLEBUFFER,
                        GLX_RED_SIZE,
                        8,
                        GLX_GREEN_SIZE,
                        8,
                        GLX_BLUE_SIZE,
                        8,
                        GLX_DEPTH_SIZE,
                        24,
                        GLX_SAMPLE_BUFFERS,
                        1,
                        GLX_SAMPLES,
                        samples,
                        None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    const bool offered = visual != nullptr;
    if (visual)
        XFree(visual);
    XCloseDisplay(display);
    if (offered)
        osg::DisplaySettings::instance()->setNumMultiSamples(samples);
    return offered;
}

std::string sourceDirectory()
{
    return SMIL_SOURCE_DIR;
}

std::string programVersion()
{
    return SMIL_VERSION;
}

bool printInfoOption(int argc, char** argv, const char* program, const char* usage,
                     std::initializer_list<const char*> optionsWithValue)
{
    for (int k = 1; k < argc && argv; ++k) {
        const std::string arg = argv[k] ? argv[k] : "";
        if (arg == "--help" || arg == "-h") {
            std::cout << usage << std::flush;
            return true;
        }
        if (arg == "--version") {
            std::cout << program << " " << programVersion() << std::endl;
            return true;
        }
        for (const char* option : optionsWithValue)
            if (arg == option) {
                ++k;
                break;
            }
    }
    return false;
}
