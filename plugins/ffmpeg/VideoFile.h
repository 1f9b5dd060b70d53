// VideoFile: one video file opened through libavformat/libavcodec, giving its
// first video stream frame by frame as 8-bit 4:2:0 planes (Y, U, V) with the
// colour conversion that turns them into RGB.
//
// Only the video stream is read; every other stream (audio, subtitles, data)
// is discarded by the demuxer. Times are seconds from the first frame of the
// file. Every blocking FFmpeg call is bounded: it gives up when the deadline of
// the current operation passes or when the stop flag handed to the
// constructor becomes true.
//
// Threads: an object is used by one thread at a time (the reader during
// open(), then the stream's decoder thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwsContext;

namespace smilvideo {

// The colour conversion of a picture's planes, as libswscale does it for the
// picture's matrix and range: with y, u, v the plane samples as fractions of
// 255, channel j of (r, g, b) = sum over i of matrix[3 * i + j] * (input i -
// offset[i]), inputs i = (y, u, v), then clamped to 0..1. As a GLSL mat3 from
// those nine floats in order: rgb = matrix * (yuv - offset).
struct YuvToRgb {
    float matrix[9];
    float offset[3];
    bool operator==(const YuvToRgb& o) const;
    bool operator!=(const YuvToRgb& o) const { return !(*this == o); }
};

// Interleaves the chroma planes of a yuv420p picture of `width` x `height`
// pixels (data[1], data[2]) into `uv`: rows of (width + 1) / 2 pairs (U, V),
// top row first, (height + 1) / 2 rows, no padding.
void interleaveChroma(const AVFrame* planes, int width, int height, uint8_t* uv);

// The conversion for a libswscale colour space (SWS_CS_*) and range (full:
// 0..255, else 16..235 luma and 16..240 chroma).
YuvToRgb yuvToRgb(int swsColorspace, bool fullRange);

class VideoFile {
public:
    enum class OpenStatus {
        Ok,
        NotAVideo, // unreadable, not a media file, or no video stream in it
        NoDecoder, // a video stream in a codec this FFmpeg cannot decode
        NoFrame, // opened, but no picture could be decoded (truncated, corrupt)
    };

    // `stop` (may be null) aborts any blocking call once it becomes true.
    explicit VideoFile(const std::atomic<bool>* stop = nullptr);
    ~VideoFile();
    VideoFile(const VideoFile&) = delete;
    VideoFile& operator=(const VideoFile&) = delete;

    // Opens `path`, picks its video stream and decodes the first picture
    // (available through takePlanes() afterwards). `error` gets a one-line reason
    // on failure. Only a regular file opens: the name is opened once without
    // blocking, checked on the opened descriptor, and FFmpeg reads from that
    // descriptor (a FIFO or a device named like a video fails at once).
    OpenStatus open(const std::string& path, std::string& error);

    // Pictures of more pixels than this are refused, by the stream's size
    // before anything is decoded and by the decoder (0: no limit). Set it
    // before open().
    void setMaxPixels(uint64_t pixels) { maxPixels_ = pixels; }

    // Picture size in pixels (that of the first frame; later frames of another
    // size are scaled to it).
    int width() const { return width_; }
    int height() const { return height_; }
    // Width of a pixel over its height (1 for square pixels).
    double pixelAspectRatio() const { return pixelAspect_; }
    // Nominal frames per second (0 when unknown) and length in seconds (0
    // when unknown).
    double frameRate() const { return frameRate_; }
    double length() const { return length_; }

    // Decodes the next picture. False at the end of the stream (or when a
    // read failed, timed out or was stopped); the stream then stays at its end
    // until seek().
    bool next();
    // Time and display duration of the picture decoded last, in seconds.
    double framePts() const { return framePts_; }
    double frameDuration() const { return frameDuration_; }

    // Puts the picture decoded last into `planes` (an allocated, empty frame)
    // as yuv420p (or yuvj420p) of width() x height() pixels, top row first,
    // and its colour conversion into `colours`. A picture that the decoder
    // gives in that layout and size is a new reference to the decoder's own
    // buffers (no copy: the decoder takes new ones for the next pictures);
    // any other pixel format or size is converted by libswscale to yuv420p,
    // keeping the source's matrix and range (RGB sources become BT.601
    // limited range). False when it cannot be converted. The caller unrefs
    // `planes` when done with it.
    bool takePlanes(AVFrame* planes, YuvToRgb& colours);

    // Moves to the key frame at or before `seconds` so that next() goes on
    // from there (frames before `seconds` still come out; the caller skips
    // them). Reopens the file when the container cannot seek. False when the
    // file can no longer be read.
    bool seek(double seconds);

    // Size of the chroma planes of width() x height() pixels.
    int chromaWidth() const { return (width_ + 1) / 2; }
    int chromaHeight() const { return (height_ + 1) / 2; }

private:
    static int interruptCallback(void* self);
    static int readPacket(void* self, uint8_t* buf, int size);
    static int64_t seekFile(void* self, int64_t offset, int whence);
    bool tooManyPixels(int width, int height, std::string& error) const;
    void close();
    OpenStatus openContainer(std::string& error);
    bool reopen();
    bool nextPicture();
    void armDeadline(std::chrono::milliseconds limit);
    bool timedOut() const;
    double toSeconds(int64_t ts) const;
    bool convertFrame(const AVFrame* frame, AVFrame* planes, bool fullRange);

    const std::atomic<bool>* stop_;
    std::chrono::steady_clock::time_point deadline_;
    std::string path_;
    int fd_ = -1; // the opened file; FFmpeg reads it through io_
    AVIOContext* io_ = nullptr;
    uint64_t maxPixels_ = 0;

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr; // for pictures not in 4:2:0 at width_ x height_
    int streamIndex_ = -1;
    bool draining_ = false;
    bool checkStart_ = false; // next picture must be the first one (after a seek to 0)

    int width_ = 0, height_ = 0;
    double pixelAspect_ = 1.0;
    double frameRate_ = 0.0;
    double length_ = 0.0;
    double timeBase_ = 0.0; // seconds per stream tick
    int64_t firstTs_ = INT64_MIN; // stream time of the first picture
    double framePts_ = 0.0, frameDuration_ = 0.0;
    double syntheticPts_ = 0.0; // time of the next picture when it has no stamp
};

} // namespace smilvideo
