#include "blobs.h"

#include "runBuilder.h"

#include <opencv2/imgproc.hpp>

#include <emmintrin.h>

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
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < mask.rows; ++y) {
        const uint8_t* row = mask.ptr<uint8_t>(y);
        RowEdgeWriter writer(rows.beginRow());
        int x = 0;
        for (; x + 16 <= mask.cols; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            const uint32_t clear = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
            writer.chunk(~clear & 0xffffu, 16, x);
        }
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

inline uint32_t findRoot(uint32_t* parent, uint32_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]]; // path halving
        i = parent[i];
    }
    return i;
}

// Writes `label` into [begin, end) of a zeroed row of `width` pixels. Runs
// are mostly one or two pixels long, so the first two are written whatever
// the length and the pixel after the run (always a gap) is put back to 0:
// no branch depends on the length of a short run.
inline void fillRun(int32_t* row, int32_t begin, int32_t end, int32_t width, int32_t label)
{
    row[begin] = label;
    if (begin + 1 < width)
        row[begin + 1] = label;
    if (end < width)
        row[end] = 0;
    for (int32_t x = begin + 2; x < end; ++x)
        row[x] = label;
}

} // namespace

uint64_t RunLabeller::label(const RunImage& image, cv::Mat& labelImg, CvBlobs& blobs, unsigned int minArea,
                            unsigned int maxArea, const RunImage* previous)
{
    CV_Assert(labelImg.type() == CV_32SC1 && labelImg.cols == image.width && labelImg.rows == image.height);
    CV_Assert(image.rowStart.size() == size_t(image.height) + 1 && image.edges.size() % 2 == 0);

    // Clear what the last pass wrote: whole rows, as a row of many short runs
    // clears faster that way than run by run.
    const bool partialClear = previous && previous->width == image.width && previous->height == image.height &&
                              previous->rowStart.size() == image.rowStart.size();
    if (partialClear) {
        for (int y = 0; y < image.height; ++y)
            if (previous->rowStart[size_t(y)] != previous->rowStart[size_t(y) + 1])
                std::memset(labelImg.ptr<int32_t>(y), 0, size_t(image.width) * sizeof(int32_t));
    } else {
        labelImg.setTo(cv::Scalar(0));
    }

    const int32_t* edges = image.edges.data();
    const uint32_t runCount = uint32_t(image.runCount());
    if (parent_.size() < runCount) {
        parent_.resize(runCount);
        labelOf_.resize(runCount);
        area_.resize(size_t(runCount) + 1);
        slot_.resize(size_t(runCount) + 1);
    }
    uint32_t* parent = parent_.data();

    // Join every run to the runs of the row above that touch it at a side or
    // at a corner (begin <= other end and other begin <= end, with exclusive
    // ends). The smaller root always wins, so each area's root is its first
    // run in scan order, which holds the area's first pixel, and every parent
    // is an earlier run.
    for (int y = 0; y < image.height; ++y) {
        const uint32_t c0 = image.rowStart[size_t(y)], c1 = image.rowStart[size_t(y) + 1];
        uint32_t p = y > 0 ? image.rowStart[size_t(y) - 1] : c0;
        const uint32_t p1 = c0;
        for (uint32_t c = c0; c < c1; ++c) {
            const int32_t begin = edges[2 * c], end = edges[2 * c + 1];
            while (p < p1 && edges[2 * p + 1] < begin)
                ++p;
            parent[c] = c;
            uint32_t root = c;
            for (uint32_t q = p; q < p1 && edges[2 * q] <= end; ++q) {
                const uint32_t other = findRoot(parent, q);
                const uint32_t low = other < root ? other : root;
                const uint32_t high = other < root ? root : other;
                parent[high] = low; // a no-op when both are the same root
                root = low;
            }
        }
    }

    // Labels in order of the roots, areas, and the label image. A run's
    // parent is an earlier run, which already carries the area's label.
    uint32_t* labelOf = labelOf_.data();
    uint32_t* area = area_.data();
    uint32_t labels = 0;
    for (int y = 0; y < image.height; ++y) {
        int32_t* row = labelImg.ptr<int32_t>(y);
        for (uint32_t c = image.rowStart[size_t(y)]; c < image.rowStart[size_t(y) + 1]; ++c) {
            const bool isRoot = parent[c] == c;
            labels += isRoot;
            const uint32_t lab = isRoot ? labels : labelOf[parent[c]];
            labelOf[c] = lab;
            const int32_t begin = edges[2 * c], end = edges[2 * c + 1];
            area[lab] = (isRoot ? 0 : area[lab]) + uint32_t(end - begin);
            fillRun(row, begin, end, image.width, int32_t(lab));
        }
    }

    // Bounding boxes and moments only for the areas that are kept.
    moments_.clear();
    int32_t* slot = slot_.data();
    uint64_t pixels = 0;
    for (uint32_t lab = 1; lab <= labels; ++lab) {
        pixels += area[lab];
        const bool keep = area[lab] >= minArea && area[lab] <= maxArea;
        slot[lab] = keep ? int32_t(moments_.size()) : -1;
        if (keep)
            moments_.push_back(Moments{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, 0, 0, 0, 0, 0});
    }
    if (!moments_.empty()) {
        for (int y = 0; y < image.height; ++y) {
            const int64_t yy = y;
            for (uint32_t c = image.rowStart[size_t(y)]; c < image.rowStart[size_t(y) + 1]; ++c) {
                const int32_t k = slot[labelOf[c]];
                if (k < 0)
                    continue;
                Moments& m = moments_[size_t(k)];
                const int32_t begin = edges[2 * c], end = edges[2 * c + 1];
                const int64_t n = end - begin;
                const int64_t sx = (int64_t(begin) + end - 1) * n / 2;
                m.minx = std::min(m.minx, begin);
                m.maxx = std::max(m.maxx, end - 1);
                m.miny = std::min(m.miny, int32_t(y));
                m.maxy = int32_t(y);
                m.sx += sx;
                m.sy += n * yy;
                m.sxx += sumOfSquares(end - 1) - sumOfSquares(int64_t(begin) - 1);
                m.syy += n * yy * yy;
                m.sxy += sx * yy;
            }
        }
    }

    for (uint32_t lab = 1; lab <= labels; ++lab) {
        if (slot[lab] < 0)
            continue;
        const Moments& m = moments_[size_t(slot[lab])];
        CvBlob* blob = new CvBlob;
        blob->label = lab;
        blob->area = area[lab];
        blob->minx = unsigned(m.minx);
        blob->maxx = unsigned(m.maxx);
        blob->miny = unsigned(m.miny);
        blob->maxy = unsigned(m.maxy);
        blob->m00 = double(area[lab]);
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
        blobs.emplace_hint(blobs.end(), lab, blob);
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
    case 0: r = 255; g = up; break;
    case 1: r = down; g = 255; break;
    case 2: g = 255; b = up; break;
    case 3: g = down; b = 255; break;
    case 4: r = up; b = 255; break;
    default: r = 255; b = down; break;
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
