#include "detection.h"

#include "platform.h"
#include "runBuilder.h"

#if SPOTWATCH_X86
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace spotwatch {

namespace {

// The row bookkeeping every mask loop shares: each row's mask bytes and, with
// WithRuns, its bits handed to an edge writer whose edges collect in `runs`.
// A loop asks row(y) for the row's pointers and writer, masks the row's
// pixels, and hands the writer back to endRow(); finish() after the last row.
// Everything here inlines into the loops (whatever processor target they
// are compiled for).
template <bool WithRuns> class MaskRows {
public:
    struct Row {
        const uint8_t* src; // the frame row, blue-green-red bytes
        uint8_t* dst; // the mask row
        cvb::RowEdgeWriter writer;
    };

    MaskRows(const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs)
        : frame_(frame), mask_(mask), rows_(WithRuns ? *runs : unused_)
    {
    }

    inline Row row(int y)
    {
        return {frame_.ptr<uint8_t>(y), mask_.ptr<uint8_t>(y),
                cvb::RowEdgeWriter(WithRuns ? rows_.beginRow() : nullptr, WithRuns ? rows_.rowBits(y) : nullptr)};
    }

    inline void endRow(int y, Row& row)
    {
        if constexpr (WithRuns)
            rows_.endRow(y, row.writer.endRow(frame_.cols));
    }

    inline void finish()
    {
        if constexpr (WithRuns)
            rows_.finish();
    }

private:
    const cv::Mat& frame_;
    cv::Mat& mask_;
    cvb::RunImage unused_;
    cvb::EdgeRows rows_;
};

#if SPOTWATCH_X86
// Shuffle controls that gather one colour channel of 16 consecutive pixels
// (48 bytes, loaded as three 16-byte vectors) into one vector: entry
// [channel][part] picks the bytes of that channel that lie in load `part`
// and zeroes the others (0x80), so or-ing the three shuffles gives the channel.
struct ChannelShuffles {
    alignas(16) std::array<std::array<std::array<uint8_t, 16>, 3>, 3> control;
};

constexpr ChannelShuffles makeChannelShuffles()
{
    ChannelShuffles s{};
    for (int channel = 0; channel < 3; ++channel)
        for (int part = 0; part < 3; ++part)
            for (int pixel = 0; pixel < 16; ++pixel) {
                const int byte = 3 * pixel + channel;
                s.control[channel][part][pixel] = byte / 16 == part ? uint8_t(byte % 16) : uint8_t(0x80);
            }
    return s;
}

constexpr ChannelShuffles kShuffles = makeChannelShuffles();

// Helpers of the vector kernels; they carry the kernels' target so that they
// inline into them.
inline __m128i shuffle128(int channel, int part)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.control[channel][part].data()));
}

__attribute__((target("avx2"))) inline __m256i shuffle256(int channel, int part)
{
    return _mm256_broadcastsi128_si256(shuffle128(channel, part));
}

// Two unaligned 16-byte loads into the low and the high lane.
__attribute__((target("avx2"))) inline __m256i load2(const uint8_t* low, const uint8_t* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// The per-pixel test of the vector loops' row tails. Returns the mask bits
// of `count` pixels from column x on and writes their mask bytes.
inline uint64_t maskTail(const uint8_t* src, uint8_t* dst, int x, int count)
{
    uint64_t bits = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = src + 3 * (x + i);
        const bool on = isMarkerColour(p[0], p[1], p[2]);
        dst[x + i] = on ? 255 : 0;
        bits |= uint64_t(on) << i;
    }
    return bits;
}

// red > blue + margin and red > green + margin, on unsigned bytes: with
// saturating adds, blue + margin above 255 becomes 255, which no red exceeds,
// so the test stays exact. A saturating subtraction is non-zero exactly where
// red is larger. The result is 0xff where the pixel is NOT marker colour.
#define SPOTWATCH_NOT_MARKER(pre, b, g, r, margin, zero)                                                               \
    pre##_cmpeq_epi8(pre##_min_epu8(pre##_subs_epu8(r, pre##_adds_epu8(b, margin)),                                    \
                                    pre##_subs_epu8(r, pre##_adds_epu8(g, margin))),                                   \
                     zero)

// One colour channel of 16 pixels from their three 16-byte loads, with the
// channel's three shuffle controls.
__attribute__((target("ssse3"))) inline __m128i channel128(__m128i v0, __m128i v1, __m128i v2,
                                                           const __m128i (&control)[3])
{
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, control[0]), _mm_shuffle_epi8(v1, control[1])),
                        _mm_shuffle_epi8(v2, control[2]));
}

// The same for 32 pixels, 16 in each lane.
__attribute__((target("avx2"))) inline __m256i channel256(__m256i v0, __m256i v1, __m256i v2,
                                                          const __m256i (&control)[3])
{
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(v0, control[0]), _mm256_shuffle_epi8(v1, control[1])),
                           _mm256_shuffle_epi8(v2, control[2]));
}

template <bool WithRuns>
__attribute__((target("ssse3"))) void maskSsse3(const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs)
{
    const __m128i b[3] = {shuffle128(0, 0), shuffle128(0, 1), shuffle128(0, 2)};
    const __m128i g[3] = {shuffle128(1, 0), shuffle128(1, 1), shuffle128(1, 2)};
    const __m128i r[3] = {shuffle128(2, 0), shuffle128(2, 1), shuffle128(2, 2)};
    const __m128i margin = _mm_set1_epi8(char(kColourMargin));
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(char(0xff));
    const int width = frame.cols;
    MaskRows<WithRuns> rows(frame, mask, runs);

    for (int y = 0; y < frame.rows; ++y) {
        auto row = rows.row(y);
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const uint8_t* p = row.src + 3 * x;
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            const __m128i notMarker = SPOTWATCH_NOT_MARKER(_mm, channel128(v0, v1, v2, b), channel128(v0, v1, v2, g),
                                                           channel128(v0, v1, v2, r), margin, zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row.dst + x), _mm_xor_si128(notMarker, ones));
            if constexpr (WithRuns)
                row.writer.chunk(~uint32_t(_mm_movemask_epi8(notMarker)) & 0xffffu, 16, x);
        }
        if (x < width) {
            const uint64_t bits = maskTail(row.src, row.dst, x, width - x);
            if constexpr (WithRuns)
                row.writer.chunk(bits, width - x, x);
        }
        rows.endRow(y, row);
    }
    rows.finish();
}

template <bool WithRuns>
__attribute__((target("avx2"))) void maskAvx2(const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs)
{
    // 32 pixels per step: pixels 0..15 in the low lanes, 16..31 in the high
    // lanes, so the 16-pixel shuffle controls work in both lanes and the
    // result comes out in pixel order.
    const __m256i b[3] = {shuffle256(0, 0), shuffle256(0, 1), shuffle256(0, 2)};
    const __m256i g[3] = {shuffle256(1, 0), shuffle256(1, 1), shuffle256(1, 2)};
    const __m256i r[3] = {shuffle256(2, 0), shuffle256(2, 1), shuffle256(2, 2)};
    const __m256i margin = _mm256_set1_epi8(char(kColourMargin));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(char(0xff));
    const int width = frame.cols;
    MaskRows<WithRuns> rows(frame, mask, runs);

    for (int y = 0; y < frame.rows; ++y) {
        auto row = rows.row(y);
        int x = 0;
        for (; x + 32 <= width; x += 32) {
            const uint8_t* p = row.src + 3 * x;
            const __m256i v0 = load2(p, p + 48);
            const __m256i v1 = load2(p + 16, p + 64);
            const __m256i v2 = load2(p + 32, p + 80);
            const __m256i notMarker = SPOTWATCH_NOT_MARKER(_mm256, channel256(v0, v1, v2, b), channel256(v0, v1, v2, g),
                                                           channel256(v0, v1, v2, r), margin, zero);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.dst + x), _mm256_xor_si256(notMarker, ones));
            if constexpr (WithRuns)
                row.writer.chunkAvx2(~uint32_t(_mm256_movemask_epi8(notMarker)), 32, x);
        }
        if (x < width) {
            const uint64_t bits = maskTail(row.src, row.dst, x, width - x);
            if constexpr (WithRuns)
                row.writer.chunkAvx2(bits, width - x, x);
        }
        rows.endRow(y, row);
    }
    rows.finish();
}

#undef SPOTWATCH_NOT_MARKER
#endif // SPOTWATCH_X86

// The portable loop, for every processor. It uses the compilers' generic
// vectors (GCC and Clang lower them to SSE2, NEON, ... as the machine has
// them) and needs no channel shuffles: for every byte i of a row it tests
// byte i + 2 against bytes i and i + 1, which at a pixel's first byte (blue)
// is the pixel's red against its blue and green. Every third test result is
// a pixel's; multiplications gather those into bits (three pixels per 64-bit
// word), and the bits give the mask bytes and, directly, the runs.
//
// red > blue + margin and red > green + margin, on unsigned bytes without
// overflow: with m = max(blue, green), the saturating difference
// max(red, m) - m exceeds the margin. The maximum of unsigned bytes is a
// single instruction on SSE2 and NEON alike.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

inline Bytes16 load16(const uint8_t* p)
{
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// 0xff in byte i where bytes i, i + 1, i + 2 from p on are a marker pixel's
// blue, green, red.
inline Bytes16 maxBytes(Bytes16 a, Bytes16 b)
{
    return a > b ? a : b;
}

// How far red exceeds both blue and green (0 when it does not), for every
// byte i as blue, i + 1 as green and i + 2 as red.
inline Bytes16 redExcess(const uint8_t* p)
{
    const Bytes16 m = maxBytes(load16(p), load16(p + 1));
    return maxBytes(load16(p + 2), m) - m;
}

// 0xff where the excess is above the margin; `margin` holds it in every byte.
inline Bytes16 aboveMargin(Bytes16 excess, Bytes16 margin)
{
    return Bytes16(maxBytes(excess, margin) != margin);
}

inline bool anyAbove(Bytes16 a, Bytes16 b, Bytes16 c, Bytes16 margin)
{
    const Bytes16 over = maxBytes(maxBytes(maxBytes(a, b), c), margin) - margin;
    uint64_t w[2];
    std::memcpy(w, &over, sizeof w);
    return (w[0] | w[1]) != 0;
}

// The top bits of bytes 0, 3 and 6 of w as bits 0, 1, 2: the mask keeps bits
// 7, 31 and 55, and the multiplication adds each, shifted, at bits 61, 62 and
// 63 (its other sums land at bits 15, 38 and 39, without carries).
inline uint64_t everyThirdByte(uint64_t w)
{
    return ((w & 0x0080000080000080ULL) * ((uint64_t(1) << 54) | (uint64_t(1) << 31) | (uint64_t(1) << 8))) >> 61;
}

// The bits of eight pixels from the test results of their 24 bytes (pixel i
// at byte 3 i): bytes 0, 3, 6 of the first word, 1, 4, 7 of the second and
// 2, 5 of the third.
inline uint64_t pixelBits8(const uint8_t* tests)
{
    uint64_t w[3];
    std::memcpy(w, tests, sizeof w);
    return everyThirdByte(w[0]) | everyThirdByte(w[1] >> 8) << 3 | everyThirdByte(w[2] >> 16) << 6;
}

// Eight mask bytes (0 or 255) from eight bits.
inline uint64_t maskBytes8(uint64_t bits)
{
    uint64_t x = (bits * 0x0101010101010101ULL) & 0x8040201008040201ULL; // byte i keeps bit i
    x |= (x & 0x7f7f7f7f7f7f7f7fULL) + 0x7f7f7f7f7f7f7f7fULL; // any bit of a byte to its top bit
    return ((x & 0x8080808080808080ULL) >> 7) * 0xff;
}

template <bool WithRuns> void maskPortable(const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs)
{
    Bytes16 margin;
    for (int i = 0; i < 16; ++i)
        margin[i] = uint8_t(kColourMargin);
    const int width = frame.cols;
    MaskRows<WithRuns> rows(frame, mask, runs);
    alignas(16) uint8_t tests[48];
    for (int y = 0; y < frame.rows; ++y) {
        auto row = rows.row(y);
        // 16 pixels (48 bytes) per step, four steps per word of bits. The
        // loads reach two bytes past a step, so the last pixels of the row
        // are left to the plain test.
        int x = 0;
        while (x < width) {
            uint64_t bits = 0;
            const int x0 = x;
            for (; x < x0 + 64 && 3 * (x + 16) + 2 <= 3 * width; x += 16) {
                const uint8_t* p = row.src + 3 * x;
                const Bytes16 e0 = redExcess(p), e1 = redExcess(p + 16), e2 = redExcess(p + 32);
                if (!anyAbove(e0, e1, e2, margin)) {
                    // Most of a picture holds no marker colour.
                    std::memset(row.dst + x, 0, 16);
                    continue;
                }
                const Bytes16 t0 = aboveMargin(e0, margin), t1 = aboveMargin(e1, margin), t2 = aboveMargin(e2, margin);
                std::memcpy(tests, &t0, 16);
                std::memcpy(tests + 16, &t1, 16);
                std::memcpy(tests + 32, &t2, 16);
                const uint64_t low = pixelBits8(tests), high = pixelBits8(tests + 24);
                const uint64_t bytes[2] = {maskBytes8(low), maskBytes8(high)};
                std::memcpy(row.dst + x, bytes, sizeof bytes);
                bits |= (low | high << 8) << (x - x0);
            }
            for (; x < x0 + 64 && x < width; ++x) {
                const uint8_t* p = row.src + 3 * x;
                const bool on = isMarkerColour(p[0], p[1], p[2]);
                row.dst[x] = on ? 255 : 0;
                bits |= uint64_t(on) << (x - x0);
            }
            if constexpr (WithRuns)
                row.writer.chunk(bits, x - x0, x0);
        }
        rows.endRow(y, row);
    }
    rows.finish();
}

struct Kernel {
    const char* name;
    void (*withRuns)(const cv::Mat&, cv::Mat&, cvb::RunImage*);
    void (*maskOnly)(const cv::Mat&, cv::Mat&, cvb::RunImage*);
};

// Every loop this machine can run, fastest first.
const std::vector<Kernel>& kernels()
{
    static const std::vector<Kernel> usable = [] {
        std::vector<Kernel> k;
#if SPOTWATCH_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2"))
            k.push_back({"avx2", maskAvx2<true>, maskAvx2<false>});
        if (__builtin_cpu_supports("ssse3"))
            k.push_back({"ssse3", maskSsse3<true>, maskSsse3<false>});
#endif
        k.push_back({"portable", maskPortable<true>, maskPortable<false>});
        return k;
    }();
    return usable;
}

void runKernel(const Kernel& kernel, const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs)
{
    CV_Assert(frame.type() == CV_8UC3);
    mask.create(frame.rows, frame.cols, CV_8UC1);
    if (runs) {
        runs->reset(frame.cols, frame.rows);
        kernel.withRuns(frame, mask, runs);
    } else {
        kernel.maskOnly(frame, mask, nullptr);
    }
}

} // namespace

bool DetectionPass::useMaskKernel(const std::string& kernel)
{
    for (size_t i = 0; i < kernels().size(); ++i) {
        if (kernel == kernels()[i].name) {
            kernel_ = int(i);
            return true;
        }
    }
    return false;
}

void buildMask(const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs)
{
    runKernel(kernels().front(), frame, mask, runs);
}

const char* maskKernelName()
{
    return kernels().front().name;
}

std::vector<std::string> availableMaskKernels()
{
    std::vector<std::string> names;
    for (const Kernel& k : kernels())
        names.push_back(k.name);
    return names;
}

bool buildMaskWith(const std::string& kernel, const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs)
{
    for (const Kernel& k : kernels()) {
        if (kernel == k.name) {
            runKernel(k, frame, mask, runs);
            return true;
        }
    }
    return false;
}

DetectionPass::~DetectionPass()
{
    cvb::cvReleaseBlobs(blobs_);
}

void DetectionPass::releaseBlobs()
{
    cvb::cvReleaseBlobs(blobs_);
}

size_t DetectionPass::process(const cv::Mat& frame)
{
    CV_Assert(frame.type() == CV_8UC3 && !frame.empty());
    if (labelImg_.rows != frame.rows || labelImg_.cols != frame.cols) {
        // New geometry: the labeller clears the whole new image because the
        // last pass's runs no longer match its size.
        labelImg_.create(frame.rows, frame.cols, CV_32SC1);
        runs_[0].reset(0, 0);
        runs_[1].reset(0, 0);
    }
    cvb::cvReleaseBlobs(blobs_);

    const int next = 1 - current_;
    runKernel(kernels()[size_t(kernel_)], frame, mask_, &runs_[next]);
    labeller_.label(runs_[next], labelImg_, blobs_, kMinBlobArea, kMaxBlobArea, &runs_[current_]);
    current_ = next;

    // The last blob in label order decides; both coordinates are scaled by
    // the width, so the position is isotropic.
    const double width = frame.cols;
    for (const auto& entry : blobs_) {
        px_ = int(entry.second->centroid.x / width * kPositionScale);
        py_ = int(entry.second->centroid.y / width * kPositionScale);
    }
    missedPasses_ = blobs_.empty() ? missedPasses_ + (missedPasses_ < 1000000000) : 0;
    return blobs_.size();
}

} // namespace spotwatch
