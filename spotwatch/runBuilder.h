// Turns the set/clear bits of a row's pixels, a chunk at a time, into runs.
// Shared by the mask scanners (plain masks and the tracker's colour mask),
// which hand over the bits of up to 64 pixels at once.
#pragma once

#include "blobs.h"

#include <cstdint>
#include <vector>

namespace cvb {

class RowRunBuilder {
public:
    explicit RowRunBuilder(std::vector<Run>& runs) : runs_(runs) {}

    // Bits of the `count` pixels (1..64) from column x0 on, bit i = column x0 + i.
    inline void chunk(uint64_t bits, int count, int x0)
    {
        // A bit of `edges` is set where a pixel differs from its left neighbour;
        // every edge alternately opens and closes a run.
        uint64_t edges = bits ^ ((bits << 1) | (inRun_ ? 1u : 0u));
        if (count < 64)
            edges &= (uint64_t(1) << count) - 1;
        while (edges) {
            const int x = x0 + __builtin_ctzll(edges);
            edges &= edges - 1;
            if (inRun_)
                runs_.push_back(Run{start_, x});
            else
                start_ = x;
            inRun_ = !inRun_;
        }
    }

    // Closes a run that reaches the row's end; ready for the next row.
    inline void endRow(int width)
    {
        if (inRun_)
            runs_.push_back(Run{start_, width});
        inRun_ = false;
    }

private:
    std::vector<Run>& runs_;
    int32_t start_ = 0;
    bool inRun_ = false;
};

// Makes room for one more row of runs (at most width / 2 + 1 of them), so that
// the scanners' appends do not reallocate in the middle of a row.
inline void reserveRow(std::vector<Run>& runs, int width)
{
    const size_t need = runs.size() + size_t(width) / 2 + 1;
    if (runs.capacity() < need)
        runs.reserve(need > 2 * runs.capacity() ? need : 2 * runs.capacity());
}

} // namespace cvb
