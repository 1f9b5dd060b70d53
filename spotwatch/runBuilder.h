// Turns the set/clear bits of a row's pixels, a chunk at a time, into run
// edges. Shared by the mask scanners (plain masks and the tracker's colour
// mask), which hand over the bits of up to 64 pixels at once.
#pragma once

#include "blobs.h"

#include <cstdint>

namespace cvb {

// Room a row needs in RunImage::edges: one edge per pixel at most, one to
// close a run at the row's end, and slack for the writer's unconditional
// stores of four edges at a time.
inline size_t edgeRoomForRow(int width)
{
    return size_t(width) + 1 + 8;
}

class RowEdgeWriter {
public:
    // `out`: where the row's edges go, with edgeRoomForRow(width) entries free.
    explicit RowEdgeWriter(int32_t* out) : out_(out) {}

    // Bits of the `count` pixels (1..64) from column x0 on, bit i = column x0 + i.
    inline void chunk(uint64_t bits, int count, int x0)
    {
        // A bit of `edges` is set where a pixel differs from its left
        // neighbour; the edges alternately open and close runs, so they are
        // written one after the other. Four are stored per step whether they
        // exist or not (the spare ones are overwritten later), which keeps the
        // loop free of a branch per edge.
        uint64_t edges = bits ^ ((bits << 1) | inRun_);
        if (count < 64)
            edges &= (uint64_t(1) << count) - 1;
        inRun_ = (bits >> (count - 1)) & 1;
        if (!edges)
            return;
        const int n = __builtin_popcountll(edges);
        int32_t* out = out_;
        out_ += n;
        // Bit 63 keeps the count of trailing zeros defined once `edges` is
        // used up; it can only add spare values.
        constexpr uint64_t kStop = uint64_t(1) << 63;
        do {
            out[0] = x0 + __builtin_ctzll(edges | kStop);
            edges &= edges - 1;
            out[1] = x0 + __builtin_ctzll(edges | kStop);
            edges &= edges - 1;
            out[2] = x0 + __builtin_ctzll(edges | kStop);
            edges &= edges - 1;
            out[3] = x0 + __builtin_ctzll(edges | kStop);
            edges &= edges - 1;
            out += 4;
        } while (edges);
    }

    // True while the last pixel handed over was set (a run is open).
    inline bool inRun() const { return inRun_ != 0; }

    // Closes a run that reaches the row's end. Returns the end of the row's edges.
    inline int32_t* endRow(int width)
    {
        if (inRun_)
            *out_++ = width;
        inRun_ = 0;
        return out_;
    }

private:
    int32_t* out_;
    uint64_t inRun_ = 0;
};

// Edge storage for the rows of one image: grows RunImage::edges as rows are
// added and trims it to the edges written at the end.
class EdgeRows {
public:
    explicit EdgeRows(RunImage& image) : image_(image) {}

    // Where the next row's edges go.
    inline int32_t* beginRow()
    {
        const size_t need = used_ + edgeRoomForRow(image_.width);
        if (image_.edges.size() < need)
            image_.edges.resize(need > 2 * image_.edges.size() ? need : 2 * image_.edges.size());
        return image_.edges.data() + used_;
    }

    // `end`: what RowEdgeWriter::endRow returned for row y.
    inline void endRow(int y, const int32_t* end)
    {
        used_ = size_t(end - image_.edges.data());
        image_.rowStart[size_t(y) + 1] = uint32_t(used_ / 2);
    }

    inline void finish() { image_.edges.resize(used_); }

private:
    RunImage& image_;
    size_t used_ = 0;
};

} // namespace cvb
