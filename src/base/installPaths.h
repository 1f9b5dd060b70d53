// Where the programs find what they need besides the presentation files:
// our own scene graph reader plugins (the video reader), the DejaVu fonts that
// Debian keeps outside the text library's own search path, and the shaders;
// and which tree (installed or build tree) the running program belongs to.
// All functions may be called from any thread once main has started.
#pragma once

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

// The directory of the programs' data (shaders/, fonts/, examples/,
// archive/sample/): <executable dir>/../share/smilplay in an installed tree,
// found wherever the tree was moved; the repository the programs were built
// from otherwise (the build tree).
std::string dataDirectory();

// The repository the programs were built from.
std::string sourceDirectory();

// The project's version, e.g. "0.1.0".
std::string programVersion();
