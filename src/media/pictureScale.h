// Pictures at the size they are shown.
//
// - PictureView / shownPictureSize: how many pixels of a picture a region
//   can show at most (its pixels, the fit mode, the largest zoom of its
//   pan-and-zoom keys), so that a picture is decoded or reduced to that
//   before it becomes a texture, and whether the texture needs mipmaps;
// - decodeJpegScaled: JPEG decoded by libjpeg-turbo straight to RGBA at the
//   smallest of its 1/8 .. 8/8 scales that still covers a wanted size;
// - toRgba / reduceArea / withMipmaps: 8-bit RGBA conversion, area (box)
//   reduction and a box-filtered mipmap chain, all on the caller's thread.
//
// Threads: plain functions on their arguments; callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <osg/Image>
#include <osg/ref_ptr>

// How one region shows its pictures. Sizes in display pixels.
struct PictureView {
    double width = 0.0, height = 0.0; // the region's pixels; 0 (unknown): full size
    std::string fit; // "meet", "slice"; anything else stretches
    // The smallest and largest pan-and-zoom window over the region's keys,
    // as fractions of the picture (the key's extents, sign dropped); 1 and 1
    // without keys. The smallest window is the largest zoom.
    double minWindowX = 1.0, minWindowY = 1.0;
    double maxWindowX = 1.0, maxWindowY = 1.0;
    bool panZoom = false; // the region has pan-and-zoom keys
};

struct PictureSize {
    int width = 0, height = 0; // texture pixels
    bool mipmaps = false; // drawn smaller than that at some moment
    bool operator==(const PictureSize& o) const
    {
        return width == o.width && height == o.height && mipmaps == o.mipmaps;
    }
    bool operator<(const PictureSize& o) const
    {
        if (width != o.width)
            return width < o.width;
        if (height != o.height)
            return height < o.height;
        return mipmaps < o.mipmaps;
    }
};

// The texture size for a picture of s x t pixels shown by `view`: the
// picture's own size on each axis, reduced to the most screen pixels that
// axis ever covers (never enlarged). A picture shown 1:1 keeps its size
// exactly. Mipmaps only where the picture is drawn smaller than that size
// (zoomed out at some key, or its width and height reduced by different
// amounts that the texture keeps).
PictureSize shownPictureSize(int s, int t, const PictureView& view);

// A JPEG in `bytes` decoded to 8-bit RGBA (origin bottom left, as the
// scene graph's readers give it) at the smallest decoder scale whose result
// is at least as large as `wanted(width, height)` says for the picture's own
// size, also written to `fileWidth`, `fileHeight`. Null with `error` when the
// bytes are not a JPEG this path decodes (CMYK, 12-bit, damaged): the caller
// then uses the general reader. `maxPixels` refuses larger pictures before
// decoding.
osg::ref_ptr<osg::Image> decodeJpegScaled(const std::string& bytes,
                                          const std::function<PictureSize(int width, int height)>& wanted,
                                          std::uint64_t maxPixels, int& fileWidth, int& fileHeight,
                                          std::string& error);

// `image` as 8-bit RGBA without mipmaps (luminance, luminance-alpha, RGB
// and RGBA of 8-bit samples are converted); itself when it is already that;
// null for other formats.
osg::ref_ptr<osg::Image> toRgba(const osg::Image* image);
// An 8-bit RGBA `image` reduced to w x h by area averaging (each output pixel
// the coverage-weighted mean of the input pixels under it); itself when it
// already has that size. w, h at most the image's size.
osg::ref_ptr<osg::Image> reduceArea(osg::Image* image, int w, int h);
// An 8-bit RGBA `image` with its mipmap chain (2 x 2 box averages down to
// 1 x 1) appended.
osg::ref_ptr<osg::Image> withMipmaps(const osg::Image* image);
