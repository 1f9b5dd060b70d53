// Where the programs find what they need besides the presentation files:
// our own scene graph reader plugins (the video reader), the DejaVu fonts that
// Debian keeps outside the text library's own search path, and the shaders.
#pragma once

#include <string>

// Adds our plugin directory to the scene graph's library search path, aliases
// the video file extensions to our "ffmpeg" reader, and adds the DejaVu font
// directory to the data file search path. Safe to call more than once.
void setupResourcePaths();

// The directory that holds osgPlugins-<version>/ with our plugins: the build
// tree's lib/, or <executable dir>/../lib when that exists.
std::string pluginDirectory();

// Resolution of screen 0 of the display named by DISPLAY, in pixels; false
// (and 0 x 0) when there is no such display.
bool screenResolution(unsigned int& width, unsigned int& height);

// The repository the programs were built from (for the bench's example media).
std::string sourceDirectory();

// Asks for windows with `samples` samples per pixel (multisampling: smooth
// edges) when screen 0 of the display named by DISPLAY offers such a visual;
// otherwise leaves the windows as they are, without a message. When the
// scene graph's own OSG_MULTI_SAMPLES is set, that decides instead. Call
// before the viewer is realised. True when multisampling was asked for here.
bool requestMultisampling(int samples);
