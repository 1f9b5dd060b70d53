#include "blobs.h"

#include "runBuilder.h"

#include <opencv2/imgproc.hpp>

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace cvb {

void RunImage::reset(int w, int h)
{
    width = w;
    height = h;
    runs.clear();
    rowStart.assign(size_t(h) + 1, 0);
}

uint64_t RunImage::pixelCount() const
{
    uint64_t n = 0;
    for (const Run& r : runs)
        n += uint64_t(r.end - r.begin);
    return n;
}

void findRuns(const cv::Mat& mask, RunImage& out)
{
    CV_Assert(mask.type() == CV_8UC1);
    out.reset(mask.cols, mask.rows);
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < mask.rows; ++y) {
        const uint8_t* row = mask.ptr<uint8_t>(y);
        reserveRow(out.runs, mask.cols);
        RowRunBuilder builder(out.runs);
        int x = 0;
        for (; x + 16 <= mask.cols; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            const uint32_t clear = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
            const uint32_t bits = ~clear & 0xffffu;
            if (bits == 0 && !builder.inRunHint())
                continue;
            builder.chunk(bits, 16, x);
        }
        if (x < mask.cols) {
            uint64_t bits = 0;
            const int count = mask.cols - x;
            for (int i = 0; i < count; ++i)
                bits |= uint64_t(row[x + i] != 0) << i;
            builder.chunk(bits, count, x);
        }
        builder.endRow(mask.cols);
        out.rowStart[size_t(y) + 1] = uint32_t(out.runs.size());
    }
}

namespace {

// Sum of k^2 for k = 0..n (n >= -1).
inline int64_t sumOfSquares(int64_t n)
{
    return n * (n + 1) * (2 * n + 1) / 6;
}

inline uint32_t findRoot(std::vector<uint32_t>& parent, uint32_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]]; // path halving
        i = parent[i];
    }
    return i;
}

} // namespace

uint64_t RunLabeller::label(const RunImage& image, cv::Mat& labelImg, CvBlobs& blobs, unsigned int minArea,
                            unsigned int maxArea, const RunImage* previous)
{
    CV_Assert(labelImg.type() == CV_32SC1 && labelImg.cols == image.width && labelImg.rows == image.height);
    CV_Assert(image.rowStart.size() == size_t(image.height) + 1);

    // Clear what the last pass wrote (or everything).
    if (previous && previous->width == image.width && previous->height == image.height) {
        for (int y = 0; y < previous->height; ++y) {
            int32_t* row = labelImg.ptr<int32_t>(y);
            for (uint32_t k = previous->rowStart[size_t(y)]; k < previous->rowStart[size_t(y) + 1]; ++k)
                std::fill(row + previous->runs[k].begin, row + previous->runs[k].end, 0);
        }
    } else {
        labelImg.setTo(cv::Scalar(0));
    }

    const Run* runs = image.runs.data();
    const uint32_t runCount = uint32_t(image.runs.size());
    parent_.resize(runCount);

    // Join every run to the runs of the row above that touch it at a side or
    // at a corner. The smaller root always wins, so each area's root is its
    // first run in scan order, which holds the area's first pixel.
    for (int y = 0; y < image.height; ++y) {
        const uint32_t c0 = image.rowStart[size_t(y)], c1 = image.rowStart[size_t(y) + 1];
        uint32_t p = y > 0 ? image.rowStart[size_t(y) - 1] : c0;
        const uint32_t p1 = c0;
        for (uint32_t c = c0; c < c1; ++c) {
            parent_[c] = c;
            const Run cur = runs[c];
            while (p < p1 && runs[p].end < cur.begin)
                ++p;
            for (uint32_t q = p; q < p1 && runs[q].begin <= cur.end; ++q) {
                const uint32_t a = findRoot(parent_, c);
                const uint32_t b = findRoot(parent_, q);
                if (a < b)
                    parent_[b] = a;
                else if (b < a)
                    parent_[a] = b;
            }
        }
    }

    // Labels in order of the roots. Parents always point to earlier runs, so a
    // run's parent already carries the area's label when the run is reached.
    labelOf_.resize(runCount);
    stats_.clear();
    uint64_t pixels = 0;
    for (int y = 0; y < image.height; ++y) {
        int32_t* row = labelImg.ptr<int32_t>(y);
        const int64_t yy = y;
        for (uint32_t c = image.rowStart[size_t(y)]; c < image.rowStart[size_t(y) + 1]; ++c) {
            uint32_t lab;
            if (parent_[c] == c) {
                stats_.push_back(Stats{0, INT32_MAX, INT32_MIN, y, y, 0, 0, 0, 0, 0});
                lab = uint32_t(stats_.size());
            } else {
                lab = labelOf_[parent_[c]];
            }
            labelOf_[c] = lab;

            const Run r = runs[c];
            const int64_t n = r.end - r.begin;
            Stats& s = stats_[lab - 1];
            const int64_t sx = (int64_t(r.begin) + r.end - 1) * n / 2;
            s.area += uint32_t(n);
            s.minx = std::min(s.minx, r.begin);
            s.maxx = std::max(s.maxx, r.end - 1);
            s.maxy = y;
            s.sx += sx;
            s.sy += n * yy;
            s.sxx += sumOfSquares(r.end - 1) - sumOfSquares(int64_t(r.begin) - 1);
            s.syy += n * yy * yy;
            s.sxy += sx * yy;
            pixels += uint64_t(n);
            std::fill(row + r.begin, row + r.end, int32_t(lab));
        }
    }

    for (size_t i = 0; i < stats_.size(); ++i) {
        const Stats& s = stats_[i];
        if (s.area < minArea || s.area > maxArea)
            continue;
        CvBlob* blob = new CvBlob;
        blob->label = CvLabel(i + 1);
        blob->area = s.area;
        blob->minx = unsigned(s.minx);
        blob->maxx = unsigned(s.maxx);
        blob->miny = unsigned(s.miny);
        blob->maxy = unsigned(s.maxy);
        blob->m00 = double(s.area);
        blob->m10 = double(s.sx);
        blob->m01 = double(s.sy);
        blob->m11 = double(s.sxy);
        blob->m20 = double(s.sxx);
        blob->m02 = double(s.syy);
        blob->centroid.x = blob->m10 / blob->m00;
        blob->centroid.y = blob->m01 / blob->m00;
        blob->u11 = blob->m11 - blob->m10 * blob->m01 / blob->m00;
        blob->u20 = blob->m20 - blob->m10 * blob->m10 / blob->m00;
        blob->u02 = blob->m02 - blob->m01 * blob->m01 / blob->m00;
        blobs.emplace_hint(blobs.end(), blob->label, blob);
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
