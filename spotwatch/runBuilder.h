// Turns the set/clear bits of a row's pixels, a chunk at a time, into run
// edges, and keeps the bits (RunImage::bits) for the labeller. Shared by the
// mask scanners (plain masks and the tracker's colour mask), which hand over
// the bits of up to 64 pixels at once.
#pragma once

#include "blobs.h"
#include "platform.h"

#if SPOTWATCH_X86
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace cvb {

// For every byte value, the positions of its set bits in ascending order,
// then zeros: the table that turns eight pixels' edge bits into columns.
struct BitPositions {
    alignas(64) uint8_t of[256][8];
};

constexpr BitPositions makeBitPositions()
{
    BitPositions t{};
    for (int byte = 0; byte < 256; ++byte) {
        int n = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (byte & (1 << bit))
                t.of[byte][n++] = uint8_t(bit);
    }
    return t;
}

inline constexpr BitPositions kBitPositions = makeBitPositions();

// Room a row needs in RunImage::edges: one edge per pixel at most, one to
// close a run at the row's end, and slack for the writer's unconditional
// stores of up to eight edges at a time.
inline size_t edgeRoomForRow(int width)
{
    return size_t(width) + 1 + 8;
}

// The bits of `count` (0..64) bytes of a mask row from `row` on, bit i set
// where byte i is non-zero, as a movemask does, without vector instructions:
// eight bytes at a time, their top bits gathered by one multiplication.
// Mask bytes are 0 or 255; any other non-zero value counts as set too.
inline uint64_t maskBytesToBits(const uint8_t* row, int count)
{
    uint64_t bits = 0;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t v;
        std::memcpy(&v, row + i, sizeof v);
        // Non-zero bytes get their top bit: adding 0x7f to a byte's low
        // seven bits carries into bit 7 unless they are all 0 (and never
        // into the next byte).
        v |= (v & 0x7f7f7f7f7f7f7f7fULL) + 0x7f7f7f7f7f7f7f7fULL;
        v &= 0x8080808080808080ULL;
        bits |= ((v * 0x0002040810204081ULL) >> 56) << i;
    }
    for (; i < count; ++i)
        bits |= uint64_t(row[i] != 0) << i;
    return bits;
}

class RowEdgeWriter {
public:
    // `out`: where the row's edges go, with edgeRoomForRow(width) entries free;
    // `bits`: where the row's pixel bits go (RunImage::bits).
    RowEdgeWriter(int32_t* out, uint64_t* bits) : out_(out), bits_(reinterpret_cast<uint8_t*>(bits)) {}

    // Bits of the `count` pixels (1..64) from column x0 (a multiple of 8) on,
    // bit i = column x0 + i, with no bits set from `count` on.
    inline void chunk(uint64_t bits, int count, int x0)
    {
        // The edges alternately open and close runs, so they are written one
        // after the other. Four are stored per step whether they exist or not
        // (the spare ones are overwritten later), which keeps the loop free of
        // a branch per edge.
        uint64_t edges = takeChunk(bits, count, x0);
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

#if SPOTWATCH_X86
    // chunk() for the AVX2 loops: the edges of eight pixels at a time are
    // looked up in kBitPositions and stored as eight columns, of which as many
    // as there are edges count; no branch depends on the pixels.
    __attribute__((target("avx2,popcnt"))) inline void chunkAvx2(uint64_t bits, int count, int x0)
    {
        const uint64_t edges = takeChunk(bits, count, x0);
        if (!edges)
            return;
        int32_t* const out = out_;
        const __m256i column = _mm256_set1_epi32(x0);
        // Where each group of eight goes: the edges before it, counted
        // independently of the other groups.
#pragma GCC unroll 8
        for (int i = 0; i < count; i += 8) {
            const unsigned byte = unsigned(edges >> i) & 0xffu;
            const int before = __builtin_popcountll(edges & ((uint64_t(1) << i) - 1));
            const __m128i positions = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kBitPositions.of[byte]));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(out + before),
                _mm256_add_epi32(_mm256_cvtepu8_epi32(positions), _mm256_add_epi32(column, _mm256_set1_epi32(i))));
        }
        out_ = out + __builtin_popcountll(edges);
    }
#endif

    // True while the last pixel handed over was set (a run is open).
    inline bool inRun() const
    {
        return inRun_ != 0;
    }

    // Closes a run that reaches the row's end. Returns the end of the row's edges.
    inline int32_t* endRow(int width)
    {
        if (inRun_)
            *out_++ = width;
        inRun_ = 0;
        return out_;
    }

private:
    // What both chunk writers do first: stores the chunk's bits and returns
    // its edges, bit i set where column x0 + i differs from its left
    // neighbour (the first from the last pixel of the chunk before).
    __attribute__((always_inline)) inline uint64_t takeChunk(uint64_t bits, int count, int x0)
    {
        // Eight bytes whatever the count: the next chunk overwrites the
        // spare ones, and the row's bit words have a word to spare.
        std::memcpy(bits_ + x0 / 8, &bits, sizeof bits);
        uint64_t edges = bits ^ ((bits << 1) | inRun_);
        if (count < 64)
            edges &= (uint64_t(1) << count) - 1;
        inRun_ = (bits >> (count - 1)) & 1;
        return edges;
    }

    int32_t* out_;
    uint8_t* bits_;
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

    // Where row y's pixel bits go.
    inline uint64_t* rowBits(int y) { return image_.bits.data() + size_t(y) * image_.bitWords; }

    inline void finish()
    {
        image_.edges.resize(used_);
        image_.hasBits = true;
    }

private:
    RunImage& image_;
    size_t used_ = 0;
};

} // namespace cvb
