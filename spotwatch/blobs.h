// Blob labelling kit of the marker tracker: connected areas of a binary mask
// with their area, bounding box, centroid and moments, filtering by area and
// drawing onto a colour picture.
//
// Usage, one pass per frame:
//   cvb::CvBlobs blobs;
//   cvb::cvLabel(mask, labelImg, blobs);      // mask 8UC1, labelImg 32SC1 of the same size
//   cvb::cvFilterByArea(blobs, 50, 100);
//   cvb::cvRenderBlobs(labelImg, blobs, frame, frame, CV_BLOB_RENDER_ALL, 1.0);
//   cvb::cvReleaseBlobs(blobs);
//
// Connectivity is 8 (pixels touching at a side or at a corner belong to one
// area). Labels are 1, 2, 3, ... in the order in which a row-by-row,
// left-to-right scan first meets each area; 0 is the background.
//
// Labelling works on runs (horizontal stretches of set pixels): each run
// takes the provisional label of the first run above that it touches (or a
// new one), runs that bridge several runs above join their labels in a
// union-find, and a second pass writes the final labels. The cost grows with
// the number of runs, not of pixels, and no branch depends on the pixels
// where a noisy picture would make it a coin toss. RunImage and RunLabeller
// expose that core so that a caller that already knows the runs (the
// tracker's fused mask loop) can skip a second scan of the mask.
//
// Nothing here is shared between threads; each caller uses its own objects.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace cvb {

typedef unsigned int CvLabel;

struct CvPoint2D64f {
    double x = 0.0;
    double y = 0.0;
};

// One connected area. Coordinates are in pixels of the labelled image, column
// x from the left, row y from the top.
struct CvBlob {
    CvLabel label = 0;
    unsigned int area = 0; // number of pixels (= m00)
    unsigned int minx = 0, maxx = 0; // bounding box, both ends included
    unsigned int miny = 0, maxy = 0;
    CvPoint2D64f centroid; // mean column, mean row
    double m00 = 0, m10 = 0, m01 = 0; // raw moments: sums of 1, x, y
    double m11 = 0, m20 = 0, m02 = 0; //   and of xy, x^2, y^2
    double u11 = 0, u20 = 0, u02 = 0; // central moments
};

// Blobs by label, ascending. The set owns its blobs: release them with
// cvReleaseBlobs (or erase them with cvFilterByArea), never with delete.
typedef std::map<CvLabel, CvBlob*> CvBlobs;

// Drawing modes of cvRenderBlobs (bits, combined with |).
enum : unsigned short {
    CV_BLOB_RENDER_COLOR = 0x0001, // paint the blob's pixels in a colour of its own
    CV_BLOB_RENDER_CENTROID = 0x0002, // a cross at the centroid
    CV_BLOB_RENDER_BOUNDING_BOX = 0x0004, // the bounding box
    CV_BLOB_RENDER_ANGLE = 0x0008, // a line through the centroid along the orientation
    CV_BLOB_RENDER_ALL = 0x000f
};

// Labels every 8-connected area of non-zero pixels of `img` (CV_8UC1) into
// `imgOut` (CV_32SC1, same size; cleared first) and adds one blob per area to
// `blobs`, which should be empty. Returns the number of labelled pixels.
// Wrong image types or sizes raise a cv::Exception.
unsigned int cvLabel(const cv::Mat& img, cv::Mat& imgOut, CvBlobs& blobs);

// Removes and releases every blob whose area is below `minArea` or above
// `maxArea`; blobs of minArea..maxArea pixels stay.
void cvFilterByArea(CvBlobs& blobs, unsigned int minArea, unsigned int maxArea);

// Draws the blobs of `blobs` onto `imgDest` (CV_8UC3) after copying
// `imgSource` (CV_8UC3, same size) into it when they are different images.
// `imgLabel` is the label image the blobs came from; `alpha` (0..1) is the
// opacity of the painted pixels. Wrong types or sizes raise a cv::Exception.
void cvRenderBlobs(const cv::Mat& imgLabel, const CvBlobs& blobs, const cv::Mat& imgSource, cv::Mat& imgDest,
                   unsigned short mode = CV_BLOB_RENDER_ALL, double alpha = 1.0);

// Releases every blob of the set and empties it.
void cvReleaseBlobs(CvBlobs& blobs);

// Orientation of the blob's main axis in radians, from its central moments
// (0 along the rows, positive turning towards larger row numbers).
double cvAngle(const CvBlob* blob);

// One horizontal stretch of set pixels of a row: columns [begin, end).
struct Run {
    int32_t begin;
    int32_t end;
};

// A std::allocator that leaves new elements uninitialised (for int buffers
// that are written before they are read), so that growing a buffer does not
// clear it.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U> UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T> using Buffer = std::vector<T, UninitialisedAllocator<T>>;

// The set pixels of a binary image as runs, rows from the top, each row's runs
// from the left. The runs are kept as their edges: begin and end of run i are
// edges[2 i] and edges[2 i + 1].
struct RunImage {
    int width = 0;
    int height = 0;
    Buffer<int32_t> edges;
    // height + 1 entries: the runs of row y are runs rowStart[y] .. rowStart[y + 1] - 1.
    std::vector<uint32_t> rowStart;
    // The same pixels as bits, `bitWords` words per row: bit x % 64 of word
    // y * bitWords + x / 64 is pixel (x, y); bits past the width are
    // undefined. The scanners fill them beside the runs and set hasBits;
    // runs filled in by hand come without them (reset() clears hasBits), and
    // the labeller then derives them itself.
    Buffer<uint64_t> bits;
    size_t bitWords = 0;
    bool hasBits = false;

    // Empties the image and gives it a new size.
    void reset(int w, int h);
    size_t runCount() const { return edges.size() / 2; }
    Run run(size_t i) const { return Run{edges[2 * i], edges[2 * i + 1]}; }
    // Number of set pixels.
    uint64_t pixelCount() const;
};

// Runs of the non-zero pixels of `mask` (CV_8UC1).
void findRuns(const cv::Mat& mask, RunImage& out);

// 64 columns of one row's run edges, as the labeller counts them: bit x of
// `bits` is set where a run begins (or, in the other set of words, ends
// exclusively) at column 64 w + x; `before` is the index of the first run
// whose edge lies in this word or a later one.
struct RowEdgeWord {
    uint64_t bits;
    uint32_t before;
    uint32_t unused; // pads the word to 16 bytes
};

// Labels RunImages. Keeps its scratch buffers from one call to the next, so a
// labeller used for every frame allocates nothing once it has seen the
// busiest frame.
class RunLabeller {
public:
    // Labels the runs, writes the labels into `labelImg` (CV_32SC1 of the
    // runs' size) and adds to `blobs` one blob per area whose pixel count lies
    // in minArea..maxArea (labels count every area, kept or not, so they are
    // the same as without bounds).
    //
    // `previous`: null to clear the whole label image first; otherwise the
    // caller guarantees that the label image is zero everywhere except on
    // these runs (the ones of its previous call), and only their rows are
    // cleared.
    //
    // Returns the number of labelled pixels.
    uint64_t label(const RunImage& image, cv::Mat& labelImg, CvBlobs& blobs, unsigned int minArea, unsigned int maxArea,
                   const RunImage* previous = nullptr);

private:
    struct Moments {
        CvLabel label;
        int32_t minx, maxx, miny, maxy;
        int64_t sx, sy, sxx, syy, sxy;
    };
    struct KeptRun {
        uint64_t edges; // begin and end, as in RunImage::edges
        uint64_t rowSlot; // row | (index into moments_ + 1) << 32
    };
    Buffer<uint32_t> provisional_; // per run: its provisional label
    Buffer<uint32_t> parent_; // per provisional label: union-find parent, then final label
    Buffer<uint32_t> provisionalArea_; // per provisional label: pixels
    Buffer<uint64_t> finalOf_; // per provisional label: final label | (slot + 1) << 32
    Buffer<uint32_t> area_; // pixels per final label (index = label)
    Buffer<int32_t> slot_; // per final label: index into moments_ for kept areas, -1 otherwise
    Buffer<KeptRun> keptRuns_; // runs of kept areas in scan order
    Buffer<uint64_t> joins_; // one row's pairs of runs above to join: first | last << 32
    std::vector<RowEdgeWord> aboveBegins_; // run edges of the row above
    std::vector<RowEdgeWord> aboveEnds_;
    Buffer<uint64_t> ownBits_; // pixel bits of runs that came without them
    std::vector<Moments> moments_;
};

} // namespace cvb
