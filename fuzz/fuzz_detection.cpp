// Fuzz target: the tracker's detection pass over a few frames of arbitrary
// sizes and pixels, all through one pass object (it keeps its label image and
// runs from frame to frame). Input: per frame a header of three bytes (width
// 1..256, height 1..256, and whether the frame is a region of a larger,
// non-continuous picture), then the pixels, blue-green-red; missing pixel
// bytes are zero.
#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>

#include "detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    spotwatch::DetectionPass pass;
    size_t pos = 0;
    for (int frameNo = 0; frameNo < 4 && pos + 3 <= size; ++frameNo) {
        const int width = data[pos] + 1;
        const int height = data[pos + 1] + 1;
        const bool roi = data[pos + 2] & 1;
        pos += 3;

        cv::Mat picture(height + (roi ? 2 : 0), width + (roi ? 3 : 0), CV_8UC3, cv::Scalar(0, 0, 0));
        cv::Mat frame = roi ? picture(cv::Rect(1, 1, width, height)) : picture;
        for (int y = 0; y < height && pos < size; ++y) {
            const size_t rowBytes = static_cast<size_t>(width) * 3;
            const size_t n = std::min(rowBytes, size - pos);
            std::memcpy(frame.ptr<uint8_t>(y), data + pos, n);
            pos += n;
        }

        const size_t kept = pass.process(frame);
        if (kept != pass.blobs().size())
            __builtin_trap();
        // The mask is exactly the marker colour test of every pixel.
        for (int y = 0; y < height; ++y) {
            const uint8_t* px = frame.ptr<uint8_t>(y);
            const uint8_t* m = pass.mask().ptr<uint8_t>(y);
            for (int x = 0; x < width; ++x) {
                const bool marker = spotwatch::isMarkerColour(px[3 * x], px[3 * x + 1], px[3 * x + 2]);
                if ((m[x] == 255) != marker || (m[x] != 0 && m[x] != 255))
                    __builtin_trap();
            }
        }
    }
    return 0;
}
