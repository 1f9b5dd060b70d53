// Where the programs find what they need besides the presentation files:
// our own scene graph reader plugins (the video reader), the DejaVu fonts that
// Debian keeps outside the text library's own search path, and the shaders.
#pragma once

#include <initializer_list>
#include <string>

// Adds our plugin directory to the scene graph's library search path, aliases
// the video file extensions to our "ffmpeg" reader, and adds the font
// directories (dataDirectory()/fonts, then Debian's DejaVu directory) to the
// data file search path. Safe to call more than once.
void setupResourcePaths();

// The directory of the running program (from /proc/self/exe); empty when it
// cannot be told.
std::string executableDirectory();

// The directory that holds osgPlugins-<version>/ with our plugins: the build
// tree's lib/, or <executable dir>/../lib when that exists.
std::string pluginDirectory();

// Resolution of screen 0 of the display named by DISPLAY, in pixels; false
// (and 0 x 0) when there is no such display.
bool screenResolution(unsigned int& width, unsigned int& height);

// The directory of the programs' data (shaders/, fonts/, examples/,
// archive/sample/): <executable dir>/../share/smilplay in an installed tree,
// found wherever the tree was moved; the repository the programs were built
// from otherwise (the build tree).
std::string dataDirectory();

// The repository the programs were built from.
std::string sourceDirectory();

// The project's version, e.g. "0.1.0".
std::string programVersion();

// --help (or -h) and --version anywhere among the arguments: writes `usage`,
// resp. "<program> <version>", to standard output and returns true. The
// values of the options named in `optionsWithValue` are skipped, so that
// "--file --help" still names a file.
bool printInfoOption(int argc, char** argv, const char* program, const char* usage,
                     std::initializer_list<const char*> optionsWithValue);

// Asks for windows with `samples` samples per pixel (multisampling: smooth
// edges) when screen 0 of the display named by DISPLAY offers such a visual;
// otherwise leaves the windows as they are, without a message. When the
// scene graph's own OSG_MULTI_SAMPLES is set, that decides instead. Call
// before the viewer is realised. True when multisampling was asked for here.
bool requestMultisampling(int samples);
