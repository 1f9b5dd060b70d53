// Pictures as the tests compare them: 8-bit RGB pixels, row 0 at the top,
// from a screenshot (display.h) or an image file, and PNG files to look at.
//
// An Image is a plain value; loading and saving go through the scene graph's
// image plugins, which may be used from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct Pixel {
    uint8_t r, g, b;
    bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
};

// An RGB picture of the virtual screen (or a file), row 0 at the top.
struct Image {
    int width = 0, height = 0; // pixels
    std::vector<uint8_t> rgb; // width * height * 3, row-major, top row first
    Pixel at(int x, int y) const; // x from the left, y from the top; black outside
    bool empty() const { return width == 0 || height == 0; }
    // True when every channel differs by at most `tolerance`.
    static bool near(Pixel a, Pixel b, int tolerance);
    // Bounding box (x0, y0, x1, y1 inclusive; top-left origin) of the pixels
    // near `colour`; nullopt when none.
    std::optional<std::array<int, 4>> boundsOf(Pixel colour, int tolerance) const;
    // Number of pixels near `colour`.
    long count(Pixel colour, int tolerance) const;
    // Number of distinct colours (a blank screen has 1).
    size_t distinctColours() const;
    bool savePng(const std::string& path) const;
    static Image loadFile(const std::string& path); // empty on failure
};

} // namespace harness
