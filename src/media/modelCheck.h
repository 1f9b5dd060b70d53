// The limits every media file is read within, and the check a model passes
// before it may be drawn. A library of its own (smil_modelcheck) that uses
// nothing but the scene graph's classes: the player links it through the media
// layer, and the model reader process (smilplay-modelreader) links it alone,
// to check a model before it hands it back. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include <osg/Node>

struct MediaLimits {
    // Files read whole (pictures, models): at most this many bytes.
    std::uint64_t maxFileBytes = 256ull << 20;
    // Presentation documents and lists: at most this many bytes.
    std::uint64_t maxDocumentBytes = 16ull << 20;
    // Pictures, video streams and textures inside models: at most this many
    // pixels (width x height, all frames of an animated GIF together).
    std::uint64_t maxPixels = 8192ull * 8192ull;
    // Models: deepest nesting of nodes, and the most node visits a traversal
    // of the model may take (nodes shared by several parents count once per
    // path).
    unsigned maxModelNesting = 1000;
    std::uint64_t maxModelNodeVisits = 1000000;
    // Models: seconds the reader process may take.
    double modelReadSeconds = 30.0;
};

// Checks a model before it may be drawn: nesting and node visits within the
// limits (a node that is its own ancestor exceeds the nesting), every drawable
// a geometry whose primitive sets stay within its arrays and whose arrays are
// as long as their binding needs, a finite bounding sphere, every texture
// picture within the pixel limit. False with the reason otherwise.
bool checkModel(osg::Node* node, const MediaLimits& limits, std::string& error);
