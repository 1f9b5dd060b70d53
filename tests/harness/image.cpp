// Pixels, image files and PNG output (see image.h).
#include "image.h"

#include <osg/Image>
#include <osg/ref_ptr>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace harness {

// Works on one packed RGB array, top row first, in which pixel (x, y) starts at byte (y * width +
// x) * 3. Searching and counting share one per-channel tolerance test, while the file functions go
// through the osg plugins and turn the rows over where osg keeps the bottom one first. A read
// outside the picture gives black, so black alone does not prove that the pixel exists.
Pixel Image::at(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return Pixel{0, 0, 0};
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return Pixel{rgb[i], rgb[i + 1], rgb[i + 2]};
}

bool Image::near(Pixel a, Pixel b, int tolerance)
{
    // The uint8_t channels are promoted to int before subtracting, so 10 - 250 is -240 and counts
    // as 240 instead of wrapping.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::optional<std::array<int, 4>> Image::boundsOf(Pixel colour, int tolerance) const
{
    // The box starts inside out, so the first match sets all four edges: a lone match at (5, 7)
    // gives {5, 7, 5, 7}. With no match x1 stays -1, which is tested after the loops.
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = rgb.data() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            if (near(Pixel{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}, colour, tolerance)) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
    }
    if (x1 < 0)
        return std::nullopt;
    return std::array<int, 4>{x0, y0, x1, y1};
}

long Image::count(Pixel colour, int tolerance) const
{
    long n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (near(Pixel{rgb[i], rgb[i + 1], rgb[i + 2]}, colour, tolerance))
            ++n;
    return n;
}

size_t Image::distinctColours() const
{
    std::unordered_set<uint32_t> colours;
    // Each colour becomes one 24-bit key, so (1, 2, 3) is stored as 0x010203 and equal colours
    // collapse in the set.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        colours.insert((uint32_t(rgb[i]) << 16) | (uint32_t(rgb[i + 1]) << 8) | rgb[i + 2]);
    return colours.size();
}

bool Image::savePng(const std::string& path) const
{
    // The fields are public and may disagree; a buffer shorter than width * height * 3 would make
    // the row copies read past its end.
    if (empty() || rgb.size() < static_cast<size_t>(width) * height * 3)
        return false;
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    // Scene graph images keep their bottom row first.
    for (int y = 0; y < height; ++y)
        std::memcpy(image->data(0, height - 1 - y), rgb.data() + static_cast<size_t>(y) * width * 3,
                    static_cast<size_t>(width) * 3);
    return osgDB::writeImageFile(*image, path);
}

Image Image::loadFile(const std::string& path)
{
    Image result;
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(path);
    if (!image || !image->data() || image->s() <= 0 || image->t() <= 0)
        return result;
    result.width = image->s();
    result.height = image->t();
    result.rgb.resize(static_cast<size_t>(result.width) * result.height * 3);
    bool bottomFirst = image->getOrigin() == osg::Image::BOTTOM_LEFT;
    GLenum format = image->getPixelFormat();
    bool bytes = image->getDataType() == GL_UNSIGNED_BYTE;
    for (int y = 0; y < result.height; ++y) {
        // In a bottom-first picture 100 rows high, output row 0 comes from row 99.
        int row = bottomFirst ? result.height - 1 - y : y;
        uint8_t* out = result.rgb.data() + static_cast<size_t>(y) * result.width * 3;
        const uint8_t* in = image->data(0, row);
        for (int x = 0; x < result.width; ++x, out += 3) {
            if (bytes && (format == GL_RGB || format == GL_RGBA)) {
                const uint8_t* p = in + x * (format == GL_RGB ? 3 : 4);
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
            } else {
                // Other layouts are read through osg's float colours. Clamping keeps values
                // outside 0..1 from overflowing the byte, and adding 0.5 rounds: 0.5 becomes 128.
                osg::Vec4 c = image->getColor(x, row);
                out[0] = static_cast<uint8_t>(std::clamp(c.r(), 0.f, 1.f) * 255.f + 0.5f);
                out[1] = static_cast<uint8_t>(std::clamp(c.g(), 0.f, 1.f) * 255.f + 0.5f);
                out[2] = static_cast<uint8_t>(std::clamp(c.b(), 0.f, 1.f) * 255.f + 0.5f);
            }
        }
    }
    return result;
}

} // namespace harness
