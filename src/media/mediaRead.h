// Guarded reading of every file the player takes from a presentation:
// pictures, videos, models, documents and lists.
//
// A kiosk plays whatever an author or a careless copy put on it, so nothing
// read here may block, exhaust memory or crash the player:
// - only regular files: the name is opened once without blocking
//   (O_NONBLOCK), the opened descriptor is checked with fstat, and the bytes
//   are read from that same descriptor (never by name again), so a FIFO, a
//   device, a folder or a link to one of them fails at once;
// - a limit in bytes for files that are read whole (pictures, models,
//   documents, lists);
// - pictures: the width and height are read from the header (PNG, JPEG, GIF
//   with all its frames, BMP, TGA) and a picture of more pixels than the limit
//   is refused before it is decoded; other formats only meet the byte limit;
// - videos: the same pixel limit on the stream's size, applied by our video
//   reader before it decodes anything;
// - models: read by a small reader process (smilplay-modelreader beside the
//   programs) that hands back the model in the scene graph's binary format,
//   so that a reader crashing, looping or eating memory on a bad file cannot
//   take the player down; every model is then checked (checkModel) before it
//   reaches the scene.
//
// Threads: every function here may be called from any thread. They build
// objects (images, nodes) but never touch the scene graph that is drawn, and
// they print nothing: a failure comes back as a reason text for the caller to
// print.
#pragma once

#include <cstdint>
#include <string>

#include <osg/Image>
#include <osg/Node>
#include <osg/ref_ptr>

#include "base/settings.h"
#include "media/modelCheck.h"

// The limits of the settings SMILPLAY_MAX_FILE_MB, SMILPLAY_MAX_DOCUMENT_MB
// and SMILPLAY_MAX_PIXELS, in bytes and pixels; the model limits keep their
// defaults.
MediaLimits mediaLimitsFrom(const MediaSettings& settings);
// The limits of this process: MediaLimits' defaults until main sets them
// (setMediaSettings in mediaLoader.h), once at start, before any thread reads
// media.
void setMediaLimits(const MediaLimits& limits);
const MediaLimits& mediaLimits();

// The file `path` (used as given, not searched) read whole into `bytes`:
// false with the reason in `error` when it cannot be opened, is not a regular
// file or has more than `maxBytes` bytes.
bool readFileGuarded(const std::string& path, std::uint64_t maxBytes, std::string& bytes, std::string& error);

// Only the checks: `path` can be opened and is a regular file.
bool checkRegularFile(const std::string& path, std::string& error);

// Width and height of a picture from its first bytes, by its signature (PNG,
// JPEG, GIF, BMP) or, for TGA, which has none, by the extension "tga".
// `frames` is the number of pictures in the file (GIF animations; 1
// otherwise). False when the format is not known or the header is cut short.
bool pictureDimensions(const std::string& bytes, const std::string& extension, std::uint64_t& width,
                       std::uint64_t& height, std::uint64_t& frames);

struct ImageRead {
    osg::ref_ptr<osg::Image> image; // null on failure
    std::string error; // the reason, on failure
};

// A picture or a video, found like the scene graph's image reader finds it
// (the data file path, the pseudo extension ".ffmpeg" for videos). Pictures
// are decoded from memory by the reader for their extension; videos come
// back from our video reader as playing image streams.
ImageRead readImageGuarded(const std::string& name, const MediaLimits& limits = mediaLimits());

struct ModelRead {
    osg::ref_ptr<osg::Node> node; // null on failure
    std::string error; // the reason, on failure
};

// A model file, found on the data file path, read in the reader process and
// checked with checkModel.
ModelRead readModelGuarded(const std::string& name, const MediaLimits& limits = mediaLimits());
