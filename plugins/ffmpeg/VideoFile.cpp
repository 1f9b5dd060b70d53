#include "VideoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace smilvideo {

namespace {

// Opening probes the file and may decode a few frames to learn the stream's
// parameters; a local file takes milliseconds, so this is only a guard.
constexpr std::chrono::milliseconds kOpenLimit(10000);
// One next() call: reading and decoding up to one picture.
constexpr std::chrono::milliseconds kFrameLimit(5000);
// Packets fed to the decoder without a picture coming out before next() gives
// up on a stream (a corrupt file that never yields a picture).
constexpr int kMaxPacketsWithoutPicture = 2000;

std::string errorText(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

} // namespace

bool YuvToRgb::operator==(const YuvToRgb& o) const
{
    return std::equal(matrix, matrix + 9, o.matrix) && std::equal(offset, offset + 3, o.offset);
}

void interleaveChroma(const AVFrame* planes, int width, int height, uint8_t* uv)
{
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int row = 0; row < ch; ++row) {
        const uint8_t* u = planes->data[1] + ptrdiff_t(row) * planes->linesize[1];
        const uint8_t* v = planes->data[2] + ptrdiff_t(row) * planes->linesize[2];
        uint8_t* out = uv + ptrdiff_t(row) * cw * 2;
        int x = 0;
#if defined(__SSE2__)
        // 16 pairs at a time (the byte loop does not vectorise).
        for (; x + 16 <= cw; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(a, b));
        }
#endif
        for (; x < cw; ++x) {
            out[2 * x] = u[x];
            out[2 * x + 1] = v[x];
        }
    }
}

YuvToRgb yuvToRgb(int swsColorspace, bool fullRange)
{
    // libswscale's own coefficients (crv, cbu, cgu, cgv in 1/65536, already
    // scaled for the limited chroma range), turned into its RGB tables'
    // weights the way it does: limited range stretches luma by 255/219 from
    // 16, full range narrows the chroma weights by 224/255.
    const int* c = sws_getCoefficients(swsColorspace);
    double crv = c[0], cbu = c[1], cgu = -c[2], cgv = -c[3];
    double cy = 65536.0, oy = 0.0;
    if (fullRange) {
        crv = crv * 224.0 / 255.0;
        cbu = cbu * 224.0 / 255.0;
        cgu = cgu * 224.0 / 255.0;
        cgv = cgv * 224.0 / 255.0;
    } else {
        cy = cy * 255.0 / 219.0;
        oy = 16.0;
    }
    const double s = 1.0 / 65536.0;
    YuvToRgb t = {{float(cy * s), float(cy * s), float(cy * s), // from y
                   0.0f, float(cgu * s), float(cbu * s), // from u
                   float(crv * s), float(cgv * s), 0.0f}, // from v
                  {float(oy / 255.0), float(128.0 / 255.0), float(128.0 / 255.0)}};
    return t;
}

VideoFile::VideoFile(const std::atomic<bool>* stop) : stop_(stop)
{
    deadline_ = std::chrono::steady_clock::time_point::max();
}

VideoFile::~VideoFile()
{
    close();
    if (fd_ >= 0)
        ::close(fd_);
}

int VideoFile::readPacket(void* self, uint8_t* buf, int size)
{
    const VideoFile* file = static_cast<const VideoFile*>(self);
    for (;;) {
        ssize_t n = ::read(file->fd_, buf, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        return n == 0 ? AVERROR_EOF : int(n);
    }
}

int64_t VideoFile::seekFile(void* self, int64_t offset, int whence)
{
    const VideoFile* file = static_cast<const VideoFile*>(self);
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(file->fd_, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(file->fd_, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

bool VideoFile::tooManyPixels(int width, int height, std::string& error) const
{
    if (maxPixels_ == 0 || width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) <= maxPixels_)
        return false;
    error = std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the limit of " +
        std::to_string(maxPixels_) + " (SMILPLAY_MAX_PIXELS)";
    return true;
}

void VideoFile::close()
{
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    streamIndex_ = -1;
    draining_ = false;
}

int VideoFile::interruptCallback(void* self)
{
    const VideoFile* file = static_cast<const VideoFile*>(self);
    return file->timedOut() ? 1 : 0;
}

bool VideoFile::timedOut() const
{
    if (stop_ && stop_->load(std::memory_order_relaxed))
        return true;
    return std::chrono::steady_clock::now() > deadline_;
}

void VideoFile::armDeadline(std::chrono::milliseconds limit)
{
    deadline_ = std::chrono::steady_clock::now() + limit;
}

double VideoFile::toSeconds(int64_t ts) const
{
    return double(ts - firstTs_) * timeBase_;
}

VideoFile::OpenStatus VideoFile::open(const std::string& path, std::string& error)
{
    path_ = path;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        error = std::string("cannot open it (") + std::strerror(errno) + ")";
        return OpenStatus::NotAVideo;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return OpenStatus::NotAVideo;
    }
    if (st.st_size == 0) {
        error = "the file is empty";
        return OpenStatus::NotAVideo;
    }
    firstTs_ = INT64_MIN;
    syntheticPts_ = 0.0;
    OpenStatus status = openContainer(error);
    if (status != OpenStatus::Ok)
        return status;

    // The picture size is that of the first frame, which is what the caller
    // gets with the read.
    if (!next()) {
        error = "no picture could be decoded";
        close();
        return OpenStatus::NoFrame;
    }
    width_ = frame_->width;
    height_ = frame_->height;
    if (tooManyPixels(width_, height_, error)) {
        close();
        return OpenStatus::NotAVideo;
    }
    if (width_ <= 0 || height_ <= 0 || av_image_check_size(unsigned(width_), unsigned(height_), 0, nullptr) < 0) {
        error = "invalid picture size";
        close();
        return OpenStatus::NoFrame;
    }
    AVRational sar = av_guess_sample_aspect_ratio(format_, format_->streams[streamIndex_], frame_);
    pixelAspect_ = (sar.num > 0 && sar.den > 0) ? av_q2d(sar) : 1.0;
    return OpenStatus::Ok;
}

VideoFile::OpenStatus VideoFile::openContainer(std::string& error)
{
    close();
    armDeadline(kOpenLimit);

    format_ = avformat_alloc_context();
    if (!format_) {
        error = "out of memory";
        return OpenStatus::NotAVideo;
    }
    format_->interrupt_callback.callback = &VideoFile::interruptCallback;
    format_->interrupt_callback.opaque = this;
    // FFmpeg reads the descriptor opened and checked in open(), from its
    // start; the name only helps it guess the format.
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
        error = std::string("cannot read it (") + std::strerror(errno) + ")";
        close();
        return OpenStatus::NotAVideo;
    }
    const int ioSize = 65536;
    uint8_t* ioBuffer = static_cast<uint8_t*>(av_malloc(ioSize));
    io_ = ioBuffer
        ? avio_alloc_context(ioBuffer, ioSize, 0, this, &VideoFile::readPacket, nullptr, &VideoFile::seekFile)
        : nullptr;
    if (!io_) {
        av_free(ioBuffer);
        error = "out of memory";
        close();
        return OpenStatus::NotAVideo;
    }
    format_->pb = io_;
    int r = avformat_open_input(&format_, path_.c_str(), nullptr, nullptr);
    if (r < 0) {
        // avformat_open_input frees the context on failure.
        format_ = nullptr;
        error = errorText(r);
        return OpenStatus::NotAVideo;
    }
    r = avformat_find_stream_info(format_, nullptr);
    if (r < 0) {
        error = errorText(r);
        close();
        return OpenStatus::NotAVideo;
    }

    const AVCodec* decoder = nullptr;
    r = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (r < 0 || !decoder) {
        OpenStatus status = r == AVERROR_DECODER_NOT_FOUND ? OpenStatus::NoDecoder : OpenStatus::NotAVideo;
        error = r == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video codec" : "no video stream";
        close();
        return status;
    }
    streamIndex_ = r;
    AVStream* stream = format_->streams[streamIndex_];
    if (tooManyPixels(stream->codecpar->width, stream->codecpar->height, error)) {
        close();
        return OpenStatus::NotAVideo;
    }
    // The demuxer drops the packets of every other stream (the system has no
    // sound output).
    for (unsigned i = 0; i < format_->nb_streams; ++i)
        if (int(i) != streamIndex_)
            format_->streams[i]->discard = AVDISCARD_ALL;

    codec_ = avcodec_alloc_context3(decoder);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!codec_ || !packet_ || !frame_) {
        error = "out of memory";
        close();
        return OpenStatus::NotAVideo;
    }
    r = avcodec_parameters_to_context(codec_, stream->codecpar);
    if (r >= 0) {
        // One decoding thread per video: a kiosk shows one or two videos at a
        // time, and single-threaded decoding keeps 1080p H.264 in real time.
        codec_->thread_count = 1;
        if (maxPixels_ > 0)
            codec_->max_pixels = int64_t(maxPixels_);
        codec_->pkt_timebase = stream->time_base;
        r = avcodec_open2(codec_, decoder, nullptr);
    }
    if (r < 0) {
        error = std::string("cannot open the ") + decoder->name + " decoder: " + errorText(r);
        close();
        return OpenStatus::NoDecoder;
    }

    timeBase_ = av_q2d(stream->time_base);
    AVRational rate = av_guess_frame_rate(format_, stream, nullptr);
    frameRate_ = (rate.num > 0 && rate.den > 0) ? av_q2d(rate) : 0.0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        length_ = double(stream->duration) * timeBase_;
    else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        length_ = double(format_->duration) / AV_TIME_BASE;
    return OpenStatus::Ok;
}

bool VideoFile::next()
{
    bool got = nextPicture();
    if (checkStart_) {
        // The first picture after going back to the start must be the
        // video's first: otherwise the seek missed it, and the file is read
        // again from its beginning.
        checkStart_ = false;
        if (!got || framePts_ > 1.5 * frameDuration_)
            got = reopen() && nextPicture();
    }
    return got;
}

bool VideoFile::nextPicture()
{
    if (!codec_)
        return false;
    armDeadline(kFrameLimit);
    int packetsWithoutPicture = 0;
    for (;;) {
        int r = avcodec_receive_frame(codec_, frame_);
        if (r == 0)
            break;
        if (r != AVERROR(EAGAIN) || draining_)
            return false; // drained, or the decoder failed for good
        if (timedOut() || packetsWithoutPicture > kMaxPacketsWithoutPicture)
            return false;

        r = av_read_frame(format_, packet_);
        if (r < 0) {
            // End of file (or a read error): let the decoder give out the
            // pictures it still holds.
            draining_ = true;
            avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (packet_->stream_index == streamIndex_) {
            // A packet the decoder rejects (corrupt data) is skipped.
            avcodec_send_packet(codec_, packet_);
            ++packetsWithoutPicture;
        }
        av_packet_unref(packet_);
    }

    int64_t ts = frame_->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE)
        ts = frame_->pts;
    double nominal = frameRate_ > 0.0 ? 1.0 / frameRate_ : 1.0 / 25.0;
    double duration = frame_->pkt_duration > 0 ? double(frame_->pkt_duration) * timeBase_ : nominal;
    if (ts == AV_NOPTS_VALUE) {
        // No time stamps: pictures follow each other by their durations.
        framePts_ = syntheticPts_;
    } else {
        if (firstTs_ == INT64_MIN)
            firstTs_ = ts;
        framePts_ = toSeconds(ts);
    }
    frameDuration_ = duration;
    syntheticPts_ = framePts_ + duration;
    return true;
}

static int swsColorspaceOf(const AVFrame* frame)
{
    // The stream's own matrix; untagged streams get BT.601, as FFmpeg's own
    // tools assume.
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        return SWS_CS_DEFAULT;
    }
}

bool VideoFile::takePlanes(AVFrame* planes, YuvToRgb& colours)
{
    const AVFrame* frame = frame_;
    if (!frame || frame->width <= 0 || frame->height <= 0)
        return false;
    const AVPixelFormat format = AVPixelFormat(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc)
        return false;
    const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
    // The JPEG formats are full range whatever their tag says.
    const bool fullRange = !rgb &&
        (frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
         format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P);
    colours = yuvToRgb(rgb ? SWS_CS_DEFAULT : swsColorspaceOf(frame), fullRange);

    av_frame_unref(planes);
    if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) && frame->width == width_ &&
        frame->height == height_)
        return av_frame_ref(planes, frame) >= 0;
    return convertFrame(frame, planes, fullRange);
}

bool VideoFile::convertFrame(const AVFrame* frame, AVFrame* planes, bool fullRange)
{
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, AVPixelFormat(frame->format), width_, height_,
                                AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_)
        return false;
    // Same matrix and range in and out: only the layout and size change, and
    // the shader converts by the source's tags.
    int* inv = nullptr;
    int srcRange = 0, *table = nullptr, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(sws_, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) >= 0 &&
        (srcRange != int(fullRange) || dstRange != int(fullRange))) {
        sws_setColorspaceDetails(sws_, inv, int(fullRange), table, int(fullRange), brightness, contrast, saturation);
    }
    planes->format = AV_PIX_FMT_YUV420P;
    planes->width = width_;
    planes->height = height_;
    if (av_frame_get_buffer(planes, 0) < 0)
        return false;
    int rows = sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, planes->data, planes->linesize);
    if (rows != height_) {
        av_frame_unref(planes);
        return false;
    }
    return true;
}

bool VideoFile::seek(double seconds)
{
    if (!format_)
        return false;
    armDeadline(kOpenLimit);
    avcodec_flush_buffers(codec_);
    draining_ = false;
    if (seconds <= 0.0) {
        // Back to the start. Time stamp seeking in MPEG program and transport
        // streams lands after the first group of pictures (or nowhere), so
        // those go back to byte 0; next() checks that the start was found.
        bool bytes = format_->iformat->flags & AVFMT_TS_DISCONT;
        int r = bytes
            ? av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BYTE)
            : av_seek_frame(format_, streamIndex_, firstTs_ == INT64_MIN ? 0 : firstTs_, AVSEEK_FLAG_BACKWARD);
        if (r >= 0) {
            syntheticPts_ = 0.0;
            checkStart_ = true;
            return true;
        }
        return reopen();
    }
    int64_t target = (firstTs_ == INT64_MIN ? 0 : firstTs_) + int64_t(std::llround(seconds / timeBase_));
    if (av_seek_frame(format_, streamIndex_, target, AVSEEK_FLAG_BACKWARD) >= 0) {
        syntheticPts_ = seconds;
        return true;
    }
    // From the start then; the caller skips the pictures before `seconds`.
    return reopen();
}

bool VideoFile::reopen()
{
    // Read again from the start; times stay counted from the first picture
    // of the first opening.
    std::string error;
    syntheticPts_ = 0.0;
    return openContainer(error) == OpenStatus::Ok;
}

} // namespace smilvideo
