// The detection pass without camera or window: the red mask (every mask loop
// this machine runs), the labelling kit against a plain flood-fill reference,
// the area filter, the choice of the position and the drawing of blobs.
#include "blobs.h"
#include "detection.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using spotwatch::DetectionPass;

const cv::Scalar kGrey(128, 128, 128);
const cv::Scalar kRed(0, 0, 255); // blue, green, red

cv::Mat greyFrame(int width = 640, int height = 480)
{
    return cv::Mat(height, width, CV_8UC3, kGrey);
}

// A red square of side `side` whose top-left pixel is (x, y).
void paintSquare(cv::Mat& frame, int x, int y, int side)
{
    frame(cv::Rect(x, y, side, side)).setTo(kRed);
}

// `area` red pixels filled row by row into a block 10 pixels wide.
void paintArea(cv::Mat& frame, int x, int y, int area)
{
    for (int i = 0; i < area; ++i)
        frame.at<cv::Vec3b>(y + i / 10, x + i % 10) = cv::Vec3b(0, 0, 255);
}

std::string positionOf(const DetectionPass& pass)
{
    return std::to_string(pass.px()) + ":" + std::to_string(pass.py());
}

// ---- reference labelling: breadth-first flood fill in scan order ----

struct RefBlob {
    unsigned area = 0;
    int minx = INT32_MAX, maxx = -1, miny = INT32_MAX, maxy = -1;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

struct RefLabels {
    cv::Mat labels; // CV_32SC1
    std::vector<RefBlob> blobs; // index label - 1
};

RefLabels referenceLabels(const cv::Mat& mask)
{
    RefLabels ref;
    ref.labels = cv::Mat::zeros(mask.size(), CV_32SC1);
    std::deque<cv::Point> queue;
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x) {
            if (!mask.at<uint8_t>(y, x) || ref.labels.at<int32_t>(y, x))
                continue;
            ref.blobs.emplace_back();
            const int label = int(ref.blobs.size());
            RefBlob& blob = ref.blobs.back();
            ref.labels.at<int32_t>(y, x) = label;
            queue.push_back({x, y});
            while (!queue.empty()) {
                const cv::Point p = queue.front();
                queue.pop_front();
                ++blob.area;
                blob.minx = std::min(blob.minx, p.x);
                blob.maxx = std::max(blob.maxx, p.x);
                blob.miny = std::min(blob.miny, p.y);
                blob.maxy = std::max(blob.maxy, p.y);
                blob.sx += p.x;
                blob.sy += p.y;
                blob.sxx += double(p.x) * p.x;
                blob.syy += double(p.y) * p.y;
                blob.sxy += double(p.x) * p.y;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = p.x + dx, ny = p.y + dy;
                        if (nx < 0 || ny < 0 || nx >= mask.cols || ny >= mask.rows)
                            continue;
                        if (mask.at<uint8_t>(ny, nx) && !ref.labels.at<int32_t>(ny, nx)) {
                            ref.labels.at<int32_t>(ny, nx) = label;
                            queue.push_back({nx, ny});
                        }
                    }
            }
        }
    return ref;
}

// Compares a blob set with the reference; `minArea`/`maxArea` select the
// reference blobs that should be in the set.
void expectSameBlobs(const cvb::CvBlobs& blobs, const RefLabels& ref, unsigned minArea, unsigned maxArea,
                     const std::string& what)
{
    size_t expected = 0;
    for (size_t i = 0; i < ref.blobs.size(); ++i) {
        const RefBlob& r = ref.blobs[i];
        if (r.area < minArea || r.area > maxArea)
            continue;
        ++expected;
        const cvb::CvLabel label = cvb::CvLabel(i + 1);
        auto it = blobs.find(label);
        ASSERT_NE(it, blobs.end()) << what << ": label " << label << " missing";
        const cvb::CvBlob& b = *it->second;
        EXPECT_EQ(b.label, label) << what;
        EXPECT_EQ(b.area, r.area) << what << " label " << label;
        EXPECT_EQ(int(b.minx), r.minx) << what << " label " << label;
        EXPECT_EQ(int(b.maxx), r.maxx) << what << " label " << label;
        EXPECT_EQ(int(b.miny), r.miny) << what << " label " << label;
        EXPECT_EQ(int(b.maxy), r.maxy) << what << " label " << label;
        EXPECT_DOUBLE_EQ(b.centroid.x, r.sx / r.area) << what << " label " << label;
        EXPECT_DOUBLE_EQ(b.centroid.y, r.sy / r.area) << what << " label " << label;
        const double u20 = r.sxx - r.sx * r.sx / r.area, u02 = r.syy - r.sy * r.sy / r.area,
                     u11 = r.sxy - r.sx * r.sy / r.area;
        EXPECT_NEAR(b.u20, u20, 1e-6 * (1 + std::abs(u20))) << what << " label " << label;
        EXPECT_NEAR(b.u02, u02, 1e-6 * (1 + std::abs(u02))) << what << " label " << label;
        EXPECT_NEAR(b.u11, u11, 1e-6 * (1 + std::abs(u11))) << what << " label " << label;
    }
    EXPECT_EQ(blobs.size(), expected) << what;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

cv::Mat randomMask(std::mt19937& rng, int width, int height, double density)
{
    std::bernoulli_distribution on(density);
    cv::Mat mask(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            mask.at<uint8_t>(y, x) = on(rng) ? 255 : 0;
    return mask;
}

// A grey frame that is red exactly where `mask` is set.
cv::Mat frameFromMask(const cv::Mat& mask)
{
    cv::Mat frame = greyFrame(mask.cols, mask.rows);
    frame.setTo(kRed, mask);
    return frame;
}

// ---- the mask ----

struct ColourCase {
    const char* name;
    int blue, green, red;
    bool marker;
};

const ColourCase kColourCases[] = {
    {"pure red", 0, 0, 255, true},
    {"red exactly blue + 50", 100, 0, 150, false},
    {"red exactly green + 50", 0, 100, 150, false},
    {"red blue + 51 and green + 51", 100, 100, 151, true},
    {"blue + 50 past 255", 206, 0, 255, false},
    {"blue + 50 is 255", 205, 0, 255, false},
    {"blue + 50 is 254", 204, 0, 255, true},
    {"green + 50 past 255", 0, 230, 255, false},
    {"white", 255, 255, 255, false},
    {"black", 0, 0, 0, false},
    {"dark red", 0, 0, 51, true},
    {"dark red at the margin", 0, 0, 50, false},
    {"orange", 0, 160, 255, true},
    {"magenta", 255, 0, 255, false},
};

TEST(MarkerMask, ColourMarginOnEveryLoopAndEveryColumn)
{
    // 71 columns: whole vector steps plus a tail for each loop.
    for (const std::string& kernel : spotwatch::availableMaskKernels())
        for (const ColourCase& c : kColourCases) {
            SCOPED_TRACE(kernel + ": " + c.name);
            EXPECT_EQ(spotwatch::isMarkerColour(c.blue, c.green, c.red), c.marker);
            const cv::Mat frame(3, 71, CV_8UC3, cv::Scalar(c.blue, c.green, c.red));
            cv::Mat mask;
            cvb::RunImage runs;
            ASSERT_TRUE(spotwatch::buildMaskWith(kernel, frame, mask, &runs));
            ASSERT_EQ(mask.type(), CV_8UC1);
            EXPECT_EQ(cv::countNonZero(mask == (c.marker ? 255 : 0)), 3 * 71);
            EXPECT_EQ(runs.pixelCount(), c.marker ? 3u * 71u : 0u);
        }
}

TEST(MarkerMask, LoopsAgreeWithThePixelTestOnRandomFrames)
{
    // Colours around the margin, odd widths (vector steps and tails), and a
    // frame that is a view into a wider image (row step larger than the row).
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), near(-2, 2);
    const int widths[] = {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 640};
    for (int width : widths)
        for (bool view : {false, true}) {
            cv::Mat big(9, width + 13, CV_8UC3);
            for (int y = 0; y < big.rows; ++y)
                for (int x = 0; x < big.cols; ++x) {
                    const int b = byte(rng), g = byte(rng);
                    const int r = std::clamp(std::max(b, g) + 50 + near(rng), 0, 255);
                    // Every fifth pixel any colour, the others near the margin.
                    const cv::Vec3b any(uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)));
                    big.at<cv::Vec3b>(y, x) = x % 5 == 0 ? any : cv::Vec3b(uint8_t(b), uint8_t(g), uint8_t(r));
                }
            const cv::Mat frame = view ? big(cv::Rect(5, 1, width, 7)) : big(cv::Rect(0, 0, width, 9)).clone();
            cv::Mat expected(frame.size(), CV_8UC1);
            for (int y = 0; y < frame.rows; ++y)
                for (int x = 0; x < frame.cols; ++x) {
                    const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
                    expected.at<uint8_t>(y, x) = spotwatch::isMarkerColour(p[0], p[1], p[2]) ? 255 : 0;
                }
            cvb::RunImage expectedRuns;
            cvb::findRuns(expected, expectedRuns);
            for (const std::string& kernel : spotwatch::availableMaskKernels()) {
                SCOPED_TRACE(kernel + " width " + std::to_string(width) + (view ? " view" : ""));
                cv::Mat mask;
                cvb::RunImage runs;
                ASSERT_TRUE(spotwatch::buildMaskWith(kernel, frame, mask, &runs));
                EXPECT_TRUE(sameImage(mask, expected));
                EXPECT_EQ(runs.rowStart, expectedRuns.rowStart);
                EXPECT_TRUE(std::equal(runs.edges.begin(), runs.edges.end(), expectedRuns.edges.begin(),
                                       expectedRuns.edges.end()));
                cv::Mat maskOnly;
                ASSERT_TRUE(spotwatch::buildMaskWith(kernel, frame, maskOnly));
                EXPECT_TRUE(sameImage(maskOnly, expected));
            }
        }
    cv::Mat unused;
    EXPECT_FALSE(spotwatch::buildMaskWith("no such loop", greyFrame(4, 4), unused));
}

TEST(MarkerMask, EveryLoopKeepsThePixelBitsOfItsRuns)
{
    // The labeller reads the rows as bits beside the runs: bit x % 64 of
    // word x / 64 of the row is pixel x, for every loop and for plain masks.
    std::mt19937 rng(5);
    for (int width : {1, 31, 33, 63, 64, 65, 127, 128, 129, 200}) {
        const cv::Mat mask = randomMask(rng, width, 5, 0.5);
        const cv::Mat frame = frameFromMask(mask);
        std::vector<std::pair<std::string, cvb::RunImage>> scans;
        for (const std::string& kernel : spotwatch::availableMaskKernels()) {
            cv::Mat unused;
            cvb::RunImage runs;
            ASSERT_TRUE(spotwatch::buildMaskWith(kernel, frame, unused, &runs));
            scans.emplace_back(kernel, std::move(runs));
        }
        cvb::RunImage plain;
        cvb::findRuns(mask, plain);
        scans.emplace_back("findRuns", std::move(plain));
        for (const auto& [name, runs] : scans) {
            SCOPED_TRACE(name + " width " + std::to_string(width));
            ASSERT_TRUE(runs.hasBits);
            ASSERT_GE(runs.bitWords, size_t(width + 63) / 64);
            for (int y = 0; y < mask.rows; ++y)
                for (int x = 0; x < width; ++x) {
                    const uint64_t word = runs.bits[size_t(y) * runs.bitWords + size_t(x / 64)];
                    ASSERT_EQ((word >> (x % 64)) & 1, mask.at<uint8_t>(y, x) ? 1u : 0u) << x << "," << y;
                }
        }
    }
}

// The whole pass with the portable mask loop against the fastest one on this
// machine, frame after frame (the label image is cleared only where the last
// frame had labels): same mask, labels, blobs and position. (A build with
// SPOTWATCH_PORTABLE has only the portable loop; there the tests against the
// flood fill below check it.)
TEST(DetectionPass, PortableAndFastPathsAgreeOnRandomFrames)
{
    const std::string fast = spotwatch::availableMaskKernels().front();
    DetectionPass portable, fastest;
    ASSERT_TRUE(portable.useMaskKernel("portable"));
    ASSERT_TRUE(fastest.useMaskKernel(fast));
    EXPECT_FALSE(portable.useMaskKernel("no such loop"));
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coord(0, 1 << 20);
    int frames = 0;
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(333, 201), cv::Size(1920, 1080)})
        for (double density : {0.0, 0.02, 0.3, 0.6}) {
            cv::Mat mask = randomMask(rng, size.width, size.height, density);
            // Markers of 81 pixels with a clear margin, so that some blobs are kept.
            for (int m = 0; m < 5; ++m) {
                const int x = coord(rng) % (size.width - 14), y = coord(rng) % (size.height - 14);
                mask(cv::Rect(x, y, 13, 13)).setTo(0);
                mask(cv::Rect(x + 2, y + 2, 9, 9)).setTo(255);
            }
            const cv::Mat frame = frameFromMask(mask);
            SCOPED_TRACE(fast + " " + std::to_string(size.width) + "x" + std::to_string(size.height) + " density " +
                         std::to_string(density));
            ASSERT_EQ(portable.process(frame), fastest.process(frame));
            ++frames;
            EXPECT_TRUE(sameImage(portable.mask(), fastest.mask()));
            EXPECT_TRUE(sameImage(portable.labels(), fastest.labels()));
            EXPECT_EQ(portable.px(), fastest.px());
            EXPECT_EQ(portable.py(), fastest.py());
            ASSERT_EQ(portable.blobs().size(), fastest.blobs().size());
            for (auto a = portable.blobs().begin(), b = fastest.blobs().begin(); a != portable.blobs().end();
                 ++a, ++b) {
                EXPECT_EQ(a->first, b->first);
                EXPECT_EQ(a->second->area, b->second->area);
                EXPECT_EQ(a->second->centroid.x, b->second->centroid.x);
                EXPECT_EQ(a->second->centroid.y, b->second->centroid.y);
                EXPECT_EQ(std::make_tuple(a->second->minx, a->second->miny, a->second->maxx, a->second->maxy),
                          std::make_tuple(b->second->minx, b->second->miny, b->second->maxx, b->second->maxy));
            }
        }
    EXPECT_GT(portable.blobs().size(), 0u) << "the last frame keeps its markers";
    EXPECT_EQ(frames, 12);
}

// ---- labelling against the reference ----

TEST(BlobLabelling, MatchesFloodFillOnRandomMasks)
{
    // Sparse masks give many small areas, dense ones few large winding areas
    // whose first pixels are far from where their runs first meet.
    struct Shape {
        int width, height;
        double density;
    };
    const Shape shapes[] = {{1, 1, 1.0},   {1, 40, 0.5},  {40, 1, 0.5},    {17, 13, 0.2},    {64, 48, 0.4},
                            {64, 48, 0.6}, {97, 61, 0.5}, {200, 150, 0.3}, {200, 150, 0.55}, {33, 200, 0.7}};
    for (unsigned seed = 0; seed < 6; ++seed)
        for (const Shape& s : shapes) {
            const std::string what = "seed " + std::to_string(seed) + " " + std::to_string(s.width) + "x" +
                std::to_string(s.height) + " density " + std::to_string(s.density);
            std::mt19937 rng(seed * 1000 + unsigned(s.width));
            const cv::Mat mask = randomMask(rng, s.width, s.height, s.density);
            const RefLabels ref = referenceLabels(mask);

            cv::Mat labels(mask.size(), CV_32SC1, cv::Scalar(-7)); // must be cleared by cvLabel
            cvb::CvBlobs blobs;
            const unsigned pixels = cvb::cvLabel(mask, labels, blobs);
            EXPECT_EQ(pixels, unsigned(cv::countNonZero(mask))) << what;
            EXPECT_TRUE(sameImage(labels, ref.labels)) << what;
            expectSameBlobs(blobs, ref, 0, UINT32_MAX, what);
            cvb::cvFilterByArea(blobs, 3, 8);
            expectSameBlobs(blobs, ref, 3, 8, what + " filtered 3..8");
            cvb::cvReleaseBlobs(blobs);
            EXPECT_TRUE(blobs.empty());
        }
}

TEST(BlobLabelling, MatchesFloodFillAtWordBoundariesWithAndWithoutPixelBits)
{
    // Widths around multiples of 64 (the pixel bits are kept in 64-bit
    // words), dense masks with long runs and runs that reach the row's end.
    // Each mask goes through the tracker's pass (runs and bits from its mask
    // loop) and through the labeller with runs filled in by hand, which come
    // without pixel bits.
    std::mt19937 rng(99);
    cvb::RunLabeller labeller;
    for (int width : {63, 64, 65, 127, 128, 129, 191, 192, 193})
        for (double density : {0.3, 0.6, 0.85}) {
            const std::string what = "width " + std::to_string(width) + " density " + std::to_string(density);
            const cv::Mat mask = randomMask(rng, width, 23, density);
            const RefLabels ref = referenceLabels(mask);

            DetectionPass pass;
            pass.process(frameFromMask(mask));
            EXPECT_TRUE(sameImage(pass.labels(), ref.labels)) << what;
            expectSameBlobs(pass.blobs(), ref, spotwatch::kMinBlobArea, spotwatch::kMaxBlobArea, what);

            cvb::RunImage scanned, byHand;
            cvb::findRuns(mask, scanned);
            byHand.reset(width, mask.rows);
            byHand.edges = scanned.edges;
            byHand.rowStart = scanned.rowStart;
            ASSERT_FALSE(byHand.hasBits);
            cv::Mat labels(mask.size(), CV_32SC1, cv::Scalar(-1));
            cvb::CvBlobs blobs;
            EXPECT_EQ(labeller.label(byHand, labels, blobs, 0, UINT32_MAX), uint64_t(cv::countNonZero(mask))) << what;
            EXPECT_TRUE(sameImage(labels, ref.labels)) << what << " (runs by hand)";
            expectSameBlobs(blobs, ref, 0, UINT32_MAX, what + " (runs by hand)");
            cvb::cvReleaseBlobs(blobs);
        }
}

TEST(BlobLabelling, ARunBridgingSeveralAreasJoinsThemAll)
{
    // Four bars that start on row 0 as four areas, a dot right of them, and
    // on row 5 a run under all the bars: the bars become one area, the first
    // in scan order (label 1), and the dot keeps the next label.
    cv::Mat mask = cv::Mat::zeros(8, 20, CV_8UC1);
    for (int x : {0, 3, 6, 9})
        mask(cv::Rect(x, 0, 1, 5)).setTo(255);
    mask(cv::Rect(0, 5, 11, 1)).setTo(255); // right under all four bars
    mask.at<uint8_t>(0, 15) = 255;
    cv::Mat labels(mask.size(), CV_32SC1);
    cvb::CvBlobs blobs;
    cvb::cvLabel(mask, labels, blobs);
    ASSERT_EQ(blobs.size(), 2u);
    EXPECT_EQ(blobs.at(1)->area, 4u * 5u + 11u);
    EXPECT_EQ(blobs.at(2)->area, 1u);
    for (int x : {0, 3, 6, 9})
        EXPECT_EQ(labels.at<int32_t>(0, x), 1) << x;
    EXPECT_EQ(labels.at<int32_t>(0, 15), 2);
    EXPECT_TRUE(sameImage(labels, referenceLabels(mask).labels));
    cvb::cvReleaseBlobs(blobs);
}

TEST(BlobLabelling, PassReusesItsLabelImageAcrossFramesAndSizes)
{
    // One pass over a sequence of unrelated frames (and a change of size):
    // the label image must be exactly the reference every time, though the
    // pass clears only what it labelled the frame before.
    std::mt19937 rng(42);
    DetectionPass pass;
    const cv::Size sizes[] = {{160, 120}, {160, 120}, {160, 120}, {97, 80}, {97, 80}, {160, 120}, {160, 120}};
    const double densities[] = {0.55, 0.1, 0.6, 0.5, 0.0, 0.58, 0.3};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string what = "frame " + std::to_string(i);
        const cv::Mat mask = randomMask(rng, sizes[i].width, sizes[i].height, densities[i]);
        const RefLabels ref = referenceLabels(mask);
        const size_t kept = pass.process(frameFromMask(mask));
        EXPECT_TRUE(sameImage(pass.mask(), mask)) << what;
        EXPECT_TRUE(sameImage(pass.labels(), ref.labels)) << what;
        EXPECT_EQ(kept, pass.blobs().size()) << what;
        expectSameBlobs(pass.blobs(), ref, spotwatch::kMinBlobArea, spotwatch::kMaxBlobArea, what);
    }
}

TEST(BlobLabelling, LabelsFollowTheFirstPixelInScanOrder)
{
    // A "U": its right arm starts on the same row as its left arm, and an
    // area whose first pixel lies between the arms starts one row lower.
    // Scan order: left arm (1), right arm joins it; the dot (2) comes next.
    cv::Mat mask = cv::Mat::zeros(10, 12, CV_8UC1);
    mask(cv::Rect(1, 1, 1, 8)).setTo(255);
    mask(cv::Rect(9, 1, 1, 8)).setTo(255);
    mask(cv::Rect(1, 8, 9, 1)).setTo(255);
    mask.at<uint8_t>(2, 5) = 255;
    mask.at<uint8_t>(0, 11) = 255; // first met on row 0, so label 1
    cv::Mat labels(mask.size(), CV_32SC1);
    cvb::CvBlobs blobs;
    cvb::cvLabel(mask, labels, blobs);
    ASSERT_EQ(blobs.size(), 3u);
    EXPECT_EQ(labels.at<int32_t>(0, 11), 1);
    EXPECT_EQ(labels.at<int32_t>(1, 1), 2);
    EXPECT_EQ(labels.at<int32_t>(1, 9), 2);
    EXPECT_EQ(labels.at<int32_t>(2, 5), 3);
    EXPECT_EQ(blobs.at(2)->area, 8u + 8u + 7u);
    cvb::cvReleaseBlobs(blobs);
}

TEST(BlobLabelling, RejectsWrongImageTypes)
{
    const cv::Mat mask = cv::Mat::zeros(8, 8, CV_8UC1);
    cvb::CvBlobs blobs;
    cv::Mat wrongDepth(8, 8, CV_16UC1), wrongSize(8, 9, CV_32SC1), labels(8, 8, CV_32SC1);
    EXPECT_THROW(cvb::cvLabel(mask, wrongDepth, blobs), cv::Exception);
    EXPECT_THROW(cvb::cvLabel(mask, wrongSize, blobs), cv::Exception);
    EXPECT_THROW(cvb::cvLabel(cv::Mat::zeros(8, 8, CV_8UC3), labels, blobs), cv::Exception);
    EXPECT_THROW(DetectionPass().process(cv::Mat::zeros(8, 8, CV_8UC1)), cv::Exception);
}

TEST(BlobLabelling, OrientationFromMoments)
{
    struct Case {
        const char* name;
        std::vector<cv::Point> pixels;
        double angle;
    };
    std::vector<cv::Point> row, column, diagonal;
    for (int i = 0; i < 9; ++i) {
        row.push_back({i, 4});
        column.push_back({4, i});
        diagonal.push_back({i, i});
    }
    const Case cases[] = {{"along the row", row, 0.0},
                          {"along the column", column, M_PI / 2},
                          {"diagonal", diagonal, M_PI / 4}};
    for (const Case& c : cases) {
        cv::Mat mask = cv::Mat::zeros(9, 9, CV_8UC1);
        for (const cv::Point& p : c.pixels)
            mask.at<uint8_t>(p) = 255;
        cv::Mat labels(mask.size(), CV_32SC1);
        cvb::CvBlobs blobs;
        cvb::cvLabel(mask, labels, blobs);
        ASSERT_EQ(blobs.size(), 1u) << c.name;
        EXPECT_NEAR(std::abs(cvb::cvAngle(blobs.at(1))), c.angle, 1e-9) << c.name;
        cvb::cvReleaseBlobs(blobs);
    }
}

// ---- the pass: area bounds, position ----

TEST(DetectionPass, AreaBoundsKeepFiftyToHundredPixels)
{
    struct Case {
        int area;
        size_t kept;
    };
    const Case cases[] = {{1, 0}, {49, 0}, {50, 1}, {81, 1}, {100, 1}, {101, 0}, {400, 0}};
    for (const Case& c : cases) {
        cv::Mat frame = greyFrame();
        paintArea(frame, 200, 100, c.area);
        DetectionPass pass;
        EXPECT_EQ(pass.process(frame), c.kept) << c.area << " pixels";
        if (c.kept) {
            EXPECT_EQ(pass.blobs().begin()->second->area, unsigned(c.area));
        }
    }
}

TEST(DetectionPass, SquaresTouchingAtACornerAreOneBlob)
{
    // Two 6x6 squares (36 pixels each): alone each is too small, together
    // (72 pixels) they are a marker, but only when they touch.
    cv::Mat touching = greyFrame();
    paintSquare(touching, 100, 100, 6);
    paintSquare(touching, 106, 106, 6);
    cv::Mat apart = greyFrame();
    paintSquare(apart, 100, 100, 6);
    paintSquare(apart, 107, 106, 6);

    DetectionPass pass;
    ASSERT_EQ(pass.process(touching), 1u);
    EXPECT_EQ(pass.blobs().begin()->second->area, 72u);
    EXPECT_EQ(pass.process(apart), 0u);
}

TEST(DetectionPass, PositionOfASingleMarker)
{
    struct Case {
        const char* name;
        int width, height;
        int x, y, side; // top-left pixel and side of the red square
        const char* position;
    };
    const Case cases[] = {
        {"centred at 320, 240", 640, 480, 316, 236, 9, "500:375"},
        {"both coordinates by the width", 640, 480, 6, 466, 9, "15:734"},
        {"bottom-right corner", 640, 480, 631, 471, 9, "992:742"},
        {"centroid 319.5 truncates", 640, 480, 316, 236, 8, "499:374"},
        {"wide frame", 1920, 1080, 956, 536, 9, "500:281"},
    };
    for (const Case& c : cases) {
        cv::Mat frame = greyFrame(c.width, c.height);
        paintSquare(frame, c.x, c.y, c.side);
        DetectionPass pass;
        ASSERT_EQ(pass.process(frame), 1u) << c.name;
        EXPECT_EQ(positionOf(pass), c.position) << c.name;
    }
}

TEST(DetectionPass, LaterBlobInScanOrderDecides)
{
    struct Case {
        const char* name;
        cv::Point first, second; // top-left pixels of two 9x9 squares; `second` comes later in scan order
    };
    const Case cases[] = {
        {"lower top row", {400, 100}, {100, 300}},
        {"same top row, further right", {100, 200}, {500, 200}},
        {"one row lower, far left", {500, 200}, {20, 201}},
    };
    for (const Case& c : cases) {
        cv::Mat frame = greyFrame();
        paintSquare(frame, c.first.x, c.first.y, 9);
        paintSquare(frame, c.second.x, c.second.y, 9);
        DetectionPass pass;
        ASSERT_EQ(pass.process(frame), 2u) << c.name;
        const cvb::CvBlob& last = *pass.blobs().rbegin()->second;
        EXPECT_EQ(last.label, 2u) << c.name;
        EXPECT_EQ(int(last.minx), c.second.x) << c.name;
        EXPECT_EQ(pass.px(), int((c.second.x + 4) / 640.0 * 1000)) << c.name;
        EXPECT_EQ(pass.py(), int((c.second.y + 4) / 640.0 * 1000)) << c.name;
    }
}

TEST(DetectionPass, FrameWithoutMarkerKeepsThePreviousPosition)
{
    DetectionPass pass;
    EXPECT_EQ(positionOf(pass), "0:0");
    cv::Mat marker = greyFrame();
    paintSquare(marker, 316, 236, 9);
    ASSERT_EQ(pass.process(marker), 1u);
    EXPECT_EQ(positionOf(pass), "500:375");

    EXPECT_EQ(pass.process(greyFrame()), 0u);
    EXPECT_EQ(positionOf(pass), "500:375");
    EXPECT_EQ(cv::countNonZero(pass.labels()), 0);

    cv::Mat tooBig = greyFrame();
    paintSquare(tooBig, 10, 10, 20);
    EXPECT_EQ(pass.process(tooBig), 0u);
    EXPECT_EQ(positionOf(pass), "500:375");
    // The passes without a kept blob are counted, and the next marker ends
    // the count.
    EXPECT_EQ(pass.missedPasses(), 2);
    ASSERT_EQ(pass.process(marker), 1u);
    EXPECT_EQ(pass.missedPasses(), 0);
}

// ---- drawing ----

TEST(RenderBlobs, PaintsExactlyTheBlobPixelsAndTheMarks)
{
    cv::Mat frame = greyFrame(120, 90);
    paintSquare(frame, 40, 30, 9);
    paintSquare(frame, 80, 60, 9); // labelled, but filtered out below: must stay red
    DetectionPass pass;
    ASSERT_EQ(pass.process(frame), 2u);
    cvb::CvBlobs kept = pass.blobs();
    // Drop the second blob from a copy of the set (the pass owns the blobs).
    kept.erase(2);

    cv::Mat painted = frame.clone();
    cvb::cvRenderBlobs(pass.labels(), kept, painted, painted, cvb::CV_BLOB_RENDER_COLOR, 1.0);
    const cv::Vec3b colour = painted.at<cv::Vec3b>(30, 40);
    EXPECT_NE(colour, cv::Vec3b(0, 0, 255));
    EXPECT_FALSE(spotwatch::isMarkerColour(colour[0], colour[1], colour[2]));
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) {
            const bool inBlob = pass.labels().at<int32_t>(y, x) == 1;
            ASSERT_EQ(painted.at<cv::Vec3b>(y, x), inBlob ? colour : frame.at<cv::Vec3b>(y, x)) << x << "," << y;
        }

    // Half opacity over a separate target; the source stays as it was.
    cv::Mat target;
    target.create(frame.size(), CV_8UC3);
    cvb::cvRenderBlobs(pass.labels(), kept, frame, target, cvb::CV_BLOB_RENDER_COLOR, 0.5);
    const cv::Vec3b half = target.at<cv::Vec3b>(34, 44);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(half[c], 0.5 * frame.at<cv::Vec3b>(34, 44)[c] + 0.5 * colour[c], 1.0);
    EXPECT_EQ(frame.at<cv::Vec3b>(34, 44), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(target.at<cv::Vec3b>(5, 5), frame.at<cv::Vec3b>(5, 5));

    // The box runs along the blob's outer pixels; the centroid gets a cross.
    cv::Mat marks = frame.clone();
    cvb::cvRenderBlobs(pass.labels(), kept, marks, marks,
                       cvb::CV_BLOB_RENDER_BOUNDING_BOX | cvb::CV_BLOB_RENDER_CENTROID, 1.0);
    EXPECT_EQ(marks.at<cv::Vec3b>(30, 40), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(marks.at<cv::Vec3b>(38, 48), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(marks.at<cv::Vec3b>(34, 44), cv::Vec3b(255, 255, 0));
    EXPECT_EQ(marks.at<cv::Vec3b>(29, 39), frame.at<cv::Vec3b>(29, 39));
    EXPECT_EQ(marks.at<cv::Vec3b>(64, 84), cv::Vec3b(0, 0, 255)); // the dropped blob

    cv::Mat grey(frame.size(), CV_8UC1);
    EXPECT_THROW(cvb::cvRenderBlobs(pass.labels(), kept, frame, grey, cvb::CV_BLOB_RENDER_ALL, 1.0), cv::Exception);
}

} // namespace
