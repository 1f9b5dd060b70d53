#include "blobs.h"

#include "platform.h"
#include "runBuilder.h"

#include <opencv2/imgproc.hpp>

#if SPOTWATCH_X86
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace cvb {

void RunImage::reset(int w, int h)
{
    width = w;
    height = h;
    edges.clear();
    rowStart.assign(size_t(h) + 1, 0);
    bitWords = size_t(w > 0 ? w : 0) / 64 + 2;
    bits.resize(bitWords * size_t(h > 0 ? h : 0));
    hasBits = false;
}

uint64_t RunImage::pixelCount() const
{
    uint64_t n = 0;
    for (size_t i = 0; i + 1 < edges.size(); i += 2)
        n += uint64_t(edges[i + 1] - edges[i]);
    return n;
}

void findRuns(const cv::Mat& mask, RunImage& out)
{
    CV_Assert(mask.type() == CV_8UC1);
    out.reset(mask.cols, mask.rows);
    EdgeRows rows(out);
#if SPOTWATCH_X86
    const __m128i zero = _mm_setzero_si128();
#endif
    for (int y = 0; y < mask.rows; ++y) {
        const uint8_t* row = mask.ptr<uint8_t>(y);
        RowEdgeWriter writer(rows.beginRow(), rows.rowBits(y));
        int x = 0;
#if SPOTWATCH_X86
        for (; x + 16 <= mask.cols; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            const uint32_t clear = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
            writer.chunk(~clear & 0xffffu, 16, x);
        }
#else
        for (; x + 64 <= mask.cols; x += 64)
            writer.chunk(maskBytesToBits(row + x, 64), 64, x);
#endif
        if (x < mask.cols) {
            uint64_t bits = 0;
            const int count = mask.cols - x;
            for (int i = 0; i < count; ++i)
                bits |= uint64_t(row[x + i] != 0) << i;
            writer.chunk(bits, count, x);
        }
        rows.endRow(y, writer.endRow(mask.cols));
    }
    rows.finish();
}

namespace {

// Sum of k^2 for k = 0..n (n >= -1).
inline int64_t sumOfSquares(int64_t n)
{
    return n * (n + 1) * (2 * n + 1) / 6;
}

inline uint32_t findRoot(uint32_t* parent, uint32_t x)
{
    while (parent[x] != x) {
        parent[x] = parent[parent[x]]; // path halving
        x = parent[x];
    }
    return x;
}

inline __attribute__((always_inline)) uint32_t popcount(uint64_t word)
{
    return uint32_t(__builtin_popcountll(word));
}

// The bits of `word` below bit n % 64.
inline __attribute__((always_inline)) uint64_t lowBits(uint64_t word, uint32_t n)
{
    return word & ~(~uint64_t(0) << (n & 63));
}

// `a` when `cond` is not 0, else `b`, as a conditional move: a branch here
// would follow the pixels, which on a noisy picture no predictor can guess,
// and the compiler does not always keep such a choice free of branches.
inline __attribute__((always_inline)) uint32_t pickIfNonZero(uint32_t cond, uint32_t a, uint32_t b)
{
#if SPOTWATCH_X86
    asm("test %1, %1\n\tcmovnz %2, %0" : "+r"(b) : "r"(cond), "r"(a) : "cc");
    return b;
#else
    // Without the assembly: a mask select, branch-free on every processor.
    const uint32_t all = 0u - uint32_t(cond != 0);
    return (a & all) | (b & ~all);
#endif
}

// Writes `label` into [begin, end) of a zeroed row of `width` pixels. Runs
// are short: four labels are stored whatever the length, and four zeros
// right after the run put back the pixels stored past its end (the next run
// is written after this one). Only runs longer than four pixels loop, and
// only runs near the row's end take the pixel-by-pixel path.
inline __attribute__((always_inline)) void fillRun(int32_t* row, int32_t begin, int32_t end, int32_t width,
                                                   int32_t label)
{
    if (__builtin_expect(end + 4 <= width, 1)) {
        // Four labels at a time, as one 16-byte store where the processor
        // has one (the compiler turns each memcpy into it).
        const int32_t four[4] = {label, label, label, label};
        const int32_t zeros[4] = {0, 0, 0, 0};
        std::memcpy(row + begin, four, sizeof four);
        for (int32_t x = begin + 4; x < end; x += 4)
            std::memcpy(row + x, four, sizeof four);
        std::memcpy(row + end, zeros, sizeof zeros);
    } else {
        for (int32_t x = begin; x < end; ++x)
            row[x] = label;
    }
}

// What the joining pass works on; all of it belongs to the RunLabeller.
struct JoinBuffers {
    uint32_t* provisional; // per run
    uint32_t* parent; // per provisional label
    uint32_t* area; // per provisional label
    RowEdgeWord* begins; // per word of the row above, and one to spare
    RowEdgeWord* ends;
    uint64_t* joins; // per run of a row, and one to spare
};

// The joining pass. Every run gets a provisional label: a run that touches
// no run of the row above starts a new one, any other run takes the label of
// the first run above that it touches. Provisional labels are numbered in
// scan order, so the smallest label of an area is the one its first run
// started. A run that touches several runs above records them as pairs;
// after the row, the pairs whose labels differ are joined in a union-find in
// which the smaller label always becomes the root. The pixels of every
// provisional label are counted on the way. Returns the number of labels.
//
// The runs above that touch run [begin, end) at a side or a corner are those
// that end (exclusively) at or after `begin` and begin at or before `end`:
// counting run edges in bit masks of the row above gives them as one range
// of run indices, without walking the row and without a branch that depends
// on the pixels.
inline __attribute__((always_inline)) uint32_t joinRunsImpl(const RunImage& image, const uint64_t* bits,
                                                            size_t bitWords, const JoinBuffers& buf)
{
    const int32_t* edges = image.edges.data();
    const size_t wordCount = size_t(image.width + 1) / 64 + 1;
    const size_t pixelWords = size_t(image.width + 63) / 64;
    const uint64_t lastWordMask = image.width % 64 ? (uint64_t(1) << (image.width % 64)) - 1 : ~uint64_t(0);
    uint32_t* const provisional = buf.provisional;
    uint32_t* const parent = buf.parent;
    uint32_t* const area = buf.area;
    RowEdgeWord* const aboveBegins = buf.begins;
    RowEdgeWord* const aboveEnds = buf.ends;
    uint64_t* const joins = buf.joins;
    uint32_t labels = 0;
    for (int y = 0; y < image.height; ++y) {
        const uint32_t c0 = image.rowStart[size_t(y)], c1 = image.rowStart[size_t(y) + 1];
        if (c0 == c1)
            continue;
        const uint32_t a0 = y > 0 ? image.rowStart[size_t(y) - 1] : c0; // first run of the row above
        if (a0 == c0) {
            // Nothing above: every run starts an area.
            for (uint32_t c = c0; c < c1; ++c) {
                provisional[c] = labels;
                parent[labels] = labels;
                area[labels] = uint32_t(edges[2 * c + 1] - edges[2 * c]);
                ++labels;
            }
            continue;
        }

        // Edges of the row above: a run begins where a set pixel follows a
        // clear one and ends where a clear one follows a set one.
        const uint64_t* pixels = bits + size_t(y - 1) * bitWords;
        uint64_t carry = 0;
        uint32_t beginsBefore = a0, endsBefore = a0;
        for (size_t w = 0; w < wordCount; ++w) {
            const uint64_t m = w + 1 < pixelWords ? pixels[w] : w + 1 == pixelWords ? pixels[w] & lastWordMask : 0;
            const uint64_t shifted = (m << 1) | carry;
            carry = m >> 63;
            const uint64_t begins = m & ~shifted, ends = ~m & shifted;
            aboveBegins[w] = RowEdgeWord{begins, beginsBefore, 0};
            aboveEnds[w] = RowEdgeWord{ends, endsBefore, 0};
            beginsBefore += popcount(begins);
            endsBefore += popcount(ends);
        }

        // A run that touches nothing gets first == c0, whose label is read
        // (and not used) before the row writes it.
        provisional[c0] = 0;
        const uint32_t rowLabels = labels;
        uint32_t pairs = 0;
        const int32_t* run = edges + 2 * size_t(c0);
        for (uint32_t c = c0; c < c1; ++c, run += 2) {
            const uint32_t begin = uint32_t(run[0]), afterEnd = uint32_t(run[1]) + 1;
            const RowEdgeWord& wb = aboveEnds[begin >> 6];
            const RowEdgeWord& we = aboveBegins[afterEnd >> 6];
            // The runs above that this one touches: [first, afterLast).
            const uint32_t first = wb.before + popcount(lowBits(wb.bits, begin));
            const uint32_t afterLast = we.before + popcount(lowBits(we.bits, afterEnd));
            const uint32_t touching = afterLast - first;
            const uint32_t label = pickIfNonZero(touching, provisional[first], labels);
            provisional[c] = label;
            labels += touching == 0;
            // A new label's count starts at 0, an old one's goes on.
            area[label] = pickIfNonZero(touching, area[label], 0) + (afterEnd - 1 - begin);
            // Stored for every run, counted for a run that touches two.
            joins[pairs] = first | uint64_t(afterLast - 1) << 32;
            pairs += touching > 1;
            if (__builtin_expect(touching > 2, 0)) {
                --pairs;
                for (uint32_t q = first; q + 1 < afterLast; ++q)
                    joins[pairs++] = q | uint64_t(afterLast - 1) << 32;
            }
        }
        for (uint32_t l = rowLabels; l < labels; ++l)
            parent[l] = l;
        for (uint32_t i = 0; i < pairs; ++i) {
            const uint32_t la = provisional[uint32_t(joins[i])], lb = provisional[uint32_t(joins[i] >> 32)];
            if (la == lb)
                continue; // already one label through the rows above
            const uint32_t ra = findRoot(parent, la), rb = findRoot(parent, lb);
            parent[ra < rb ? rb : ra] = ra < rb ? ra : rb;
        }
    }
    return labels;
}

#if SPOTWATCH_X86
__attribute__((target("popcnt,bmi,bmi2"))) uint32_t joinRunsBmi2(const RunImage& image, const uint64_t* bits,
                                                                 size_t bitWords, const JoinBuffers& buf)
{
    return joinRunsImpl(image, bits, bitWords, buf);
}
#endif

uint32_t joinRunsPlain(const RunImage& image, const uint64_t* bits, size_t bitWords, const JoinBuffers& buf)
{
    return joinRunsImpl(image, bits, bitWords, buf);
}

// The joining pass with the machine's bit instructions where it has them.
uint32_t joinRuns(const RunImage& image, const uint64_t* bits, size_t bitWords, const JoinBuffers& buf)
{
#if SPOTWATCH_X86
    static const bool bmi2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    if (bmi2)
        return joinRunsBmi2(image, bits, bitWords, buf);
#endif
    return joinRunsPlain(image, bits, bitWords, buf);
}

} // namespace

uint64_t RunLabeller::label(const RunImage& image, cv::Mat& labelImg, CvBlobs& blobs, unsigned int minArea,
                            unsigned int maxArea, const RunImage* previous)
{
    CV_Assert(labelImg.type() == CV_32SC1 && labelImg.cols == image.width && labelImg.rows == image.height);
    CV_Assert(image.rowStart.size() == size_t(image.height) + 1 && image.edges.size() % 2 == 0);

    const int32_t* edges = image.edges.data();
    const uint32_t runCount = uint32_t(image.runCount());
    if (provisional_.size() < runCount) {
        // At most one label per run; a spare entry for the stores made
        // whatever the outcome.
        provisional_.resize(runCount);
        parent_.resize(size_t(runCount) + 1);
        provisionalArea_.resize(size_t(runCount) + 1);
        finalOf_.resize(size_t(runCount) + 1);
        area_.resize(size_t(runCount) + 2);
        slot_.resize(size_t(runCount) + 2);
        keptRuns_.resize(size_t(runCount) + 1);
    }
    const size_t wordCount = size_t(image.width + 1) / 64 + 1;
    aboveBegins_.resize(wordCount);
    aboveEnds_.resize(wordCount);
    joins_.resize(size_t(image.width) + 2);

    // The pixel bits come with the runs from the scanners; runs filled in
    // by hand get them here.
    const uint64_t* bits = image.bits.data();
    size_t bitWords = image.bitWords;
    if (!image.hasBits) {
        bitWords = size_t(image.width + 63) / 64 + 1;
        ownBits_.assign(bitWords * size_t(image.height), 0);
        for (int y = 0; y < image.height; ++y) {
            uint64_t* row = ownBits_.data() + size_t(y) * bitWords;
            for (uint32_t c = image.rowStart[size_t(y)]; c < image.rowStart[size_t(y) + 1]; ++c)
                for (int32_t x = edges[2 * c]; x < edges[2 * c + 1]; ++x)
                    row[x >> 6] |= uint64_t(1) << (x & 63);
        }
        bits = ownBits_.data();
    }

    uint32_t* provisional = provisional_.data();
    uint32_t* parent = parent_.data();
    const JoinBuffers buffers{provisional,       parent,       provisionalArea_.data(), aboveBegins_.data(),
                              aboveEnds_.data(), joins_.data()};
    const uint32_t provisionalCount = joinRuns(image, bits, bitWords, buffers);

    // Final labels 1, 2, ... in the order of the roots, which is the order of
    // the areas' first runs. A label's parent is a smaller label, which has
    // its final label already, so the parents are overwritten with the final
    // labels on the way.
    uint32_t* area = area_.data();
    const uint32_t* provisionalArea = provisionalArea_.data();
    uint32_t labels = 0;
    for (uint32_t i = 0; i < provisionalCount; ++i) {
        const uint32_t p = parent[i];
        const uint32_t notRoot = p != i;
        labels += !notRoot;
        const uint32_t lab = pickIfNonZero(notRoot, parent[p], labels);
        parent[i] = lab;
        area[lab] = pickIfNonZero(notRoot, area[lab], 0) + provisionalArea[i];
    }

    // Kept areas get a slot for their bounding box and moments.
    int32_t* slot = slot_.data();
    uint64_t pixels = 0;
    moments_.clear();
    for (uint32_t lab = 1; lab <= labels; ++lab) {
        pixels += area[lab];
        const bool keep = (area[lab] >= minArea) & (area[lab] <= maxArea);
        slot[lab] = keep ? int32_t(moments_.size()) : -1;
        if (keep)
            moments_.push_back(Moments{lab, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, 0, 0, 0, 0, 0});
    }
    // Per provisional label, the final label and its slot + 1 (0 for areas
    // that are not kept): one look-up per run serves both.
    uint64_t* finalOf = finalOf_.data();
    for (uint32_t i = 0; i < provisionalCount; ++i)
        finalOf[i] = parent[i] | uint64_t(uint32_t(slot[parent[i]] + 1)) << 32;

    // The label image, and the runs of the kept areas. A row is cleared when
    // it gets runs now or had some in the last call: whole rows, as a row of
    // many short runs clears faster that way.
    const bool partialClear = previous && previous->width == image.width && previous->height == image.height &&
        previous->rowStart.size() == image.rowStart.size();
    KeptRun* kept = keptRuns_.data();
    uint32_t keptCount = 0;
    const int32_t width = image.width;
    const size_t rowBytes = size_t(width) * sizeof(int32_t);
    for (int y = 0; y < image.height; ++y) {
        int32_t* row = labelImg.ptr<int32_t>(y);
        const uint32_t c0 = image.rowStart[size_t(y)], c1 = image.rowStart[size_t(y) + 1];
        if (c0 == c1) {
            if (!partialClear || previous->rowStart[size_t(y)] != previous->rowStart[size_t(y) + 1])
                std::memset(row, 0, rowBytes);
            continue;
        }
        std::memset(row, 0, rowBytes);
        const int32_t* run = edges + 2 * size_t(c0);
        for (uint32_t c = c0; c < c1; ++c, run += 2) {
            const uint64_t f = finalOf[provisional[c]];
            const int32_t begin = run[0], end = run[1];
            fillRun(row, begin, end, width, int32_t(uint32_t(f)));
            // Stored for every run, counted for the runs of kept areas.
            std::memcpy(&kept[keptCount].edges, run, sizeof(uint64_t));
            kept[keptCount].rowSlot = uint64_t(uint32_t(y)) | (f & ~uint64_t(UINT32_MAX));
            keptCount += (f >> 32) != 0;
        }
    }

    // Bounding boxes and moments of the kept areas.
    for (uint32_t i = 0; i < keptCount; ++i) {
        int32_t runEdges[2];
        std::memcpy(runEdges, &kept[i].edges, sizeof runEdges);
        const int32_t begin = runEdges[0], end = runEdges[1], y = int32_t(uint32_t(kept[i].rowSlot));
        Moments& m = moments_[uint32_t(kept[i].rowSlot >> 32) - 1];
        const int64_t n = end - begin, yy = y;
        const int64_t sx = (int64_t(begin) + end - 1) * n / 2;
        m.minx = std::min(m.minx, begin);
        m.maxx = std::max(m.maxx, end - 1);
        m.miny = std::min(m.miny, y);
        m.maxy = y;
        m.sx += sx;
        m.sy += n * yy;
        m.sxx += sumOfSquares(end - 1) - sumOfSquares(int64_t(begin) - 1);
        m.syy += n * yy * yy;
        m.sxy += sx * yy;
    }

    for (const Moments& m : moments_) {
        CvBlob* blob = new CvBlob;
        blob->label = m.label;
        blob->area = area[m.label];
        blob->minx = unsigned(m.minx);
        blob->maxx = unsigned(m.maxx);
        blob->miny = unsigned(m.miny);
        blob->maxy = unsigned(m.maxy);
        blob->m00 = double(blob->area);
        blob->m10 = double(m.sx);
        blob->m01 = double(m.sy);
        blob->m11 = double(m.sxy);
        blob->m20 = double(m.sxx);
        blob->m02 = double(m.syy);
        blob->centroid.x = blob->m10 / blob->m00;
        blob->centroid.y = blob->m01 / blob->m00;
        blob->u11 = blob->m11 - blob->m10 * blob->m01 / blob->m00;
        blob->u20 = blob->m20 - blob->m10 * blob->m10 / blob->m00;
        blob->u02 = blob->m02 - blob->m01 * blob->m01 / blob->m00;
        blobs.emplace_hint(blobs.end(), m.label, blob);
    }
    return pixels;
}

unsigned int cvLabel(const cv::Mat& img, cv::Mat& imgOut, CvBlobs& blobs)
{
    CV_Assert(img.type() == CV_8UC1);
    CV_Assert(imgOut.type() == CV_32SC1 && imgOut.size() == img.size());
    RunImage runs;
    findRuns(img, runs);
    RunLabeller labeller;
    return unsigned(labeller.label(runs, imgOut, blobs, 0, UINT_MAX));
}

void cvFilterByArea(CvBlobs& blobs, unsigned int minArea, unsigned int maxArea)
{
    for (auto it = blobs.begin(); it != blobs.end();) {
        if (it->second->area < minArea || it->second->area > maxArea) {
            delete it->second;
            it = blobs.erase(it);
        } else {
            ++it;
        }
    }
}

void cvReleaseBlobs(CvBlobs& blobs)
{
    for (auto& entry : blobs)
        delete entry.second;
    blobs.clear();
}

double cvAngle(const CvBlob* blob)
{
    return 0.5 * std::atan2(2.0 * blob->u11, blob->u20 - blob->u02);
}

namespace {

// A bright colour of the label's own, spread around the hue circle.
cv::Vec3b labelColour(CvLabel label)
{
    const double hue = std::fmod(double(label) * 0.618033988749895, 1.0) * 6.0; // 0..6
    const int sector = int(hue);
    const double f = hue - sector;
    const uint8_t up = uint8_t(255.0 * f + 0.5), down = uint8_t(255.0 * (1.0 - f) + 0.5);
    uint8_t r = 0, g = 0, b = 0;
    switch (sector % 6) {
    case 0:
        r = 255;
        g = up;
        break;
    case 1:
        r = down;
        g = 255;
        break;
    case 2:
        g = 255;
        b = up;
        break;
    case 3:
        g = down;
        b = 255;
        break;
    case 4:
        r = up;
        b = 255;
        break;
    default:
        r = 255;
        b = down;
        break;
    }
    return cv::Vec3b(b, g, r);
}

} // namespace

void cvRenderBlobs(const cv::Mat& imgLabel, const CvBlobs& blobs, const cv::Mat& imgSource, cv::Mat& imgDest,
                   unsigned short mode, double alpha)
{
    CV_Assert(imgLabel.type() == CV_32SC1);
    CV_Assert(imgSource.type() == CV_8UC3 && imgSource.size() == imgLabel.size());
    CV_Assert(imgDest.type() == CV_8UC3 && imgDest.size() == imgLabel.size());
    if (imgSource.data != imgDest.data)
        imgSource.copyTo(imgDest);
    alpha = std::min(1.0, std::max(0.0, alpha));

    for (const auto& entry : blobs) {
        const CvBlob& blob = *entry.second;
        if (mode & CV_BLOB_RENDER_COLOR) {
            const cv::Vec3b colour = labelColour(blob.label);
            for (unsigned y = blob.miny; y <= blob.maxy; ++y) {
                const int32_t* labels = imgLabel.ptr<int32_t>(int(y));
                cv::Vec3b* dest = imgDest.ptr<cv::Vec3b>(int(y));
                for (unsigned x = blob.minx; x <= blob.maxx; ++x) {
                    if (CvLabel(labels[x]) != blob.label)
                        continue;
                    for (int c = 0; c < 3; ++c)
                        dest[x][c] = cv::saturate_cast<uint8_t>((1.0 - alpha) * dest[x][c] + alpha * colour[c]);
                }
            }
        }
        const cv::Point centre(int(std::lround(blob.centroid.x)), int(std::lround(blob.centroid.y)));
        if (mode & CV_BLOB_RENDER_BOUNDING_BOX)
            cv::rectangle(imgDest, cv::Point(int(blob.minx), int(blob.miny)), cv::Point(int(blob.maxx), int(blob.maxy)),
                          cv::Scalar(0, 255, 0));
        if (mode & CV_BLOB_RENDER_ANGLE) {
            const double angle = cvAngle(&blob);
            const double half = 0.5 * double(std::max(blob.maxx - blob.minx, blob.maxy - blob.miny)) + 4.0;
            const cv::Point d(int(std::lround(half * std::cos(angle))), int(std::lround(half * std::sin(angle))));
            cv::line(imgDest, centre - d, centre + d, cv::Scalar(0, 255, 255));
        }
        if (mode & CV_BLOB_RENDER_CENTROID) {
            cv::line(imgDest, centre - cv::Point(3, 0), centre + cv::Point(3, 0), cv::Scalar(255, 255, 0));
            cv::line(imgDest, centre - cv::Point(0, 3), centre + cv::Point(0, 3), cv::Scalar(255, 255, 0));
        }
    }
}

} // namespace cvb
