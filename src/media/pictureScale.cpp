#include "media/pictureScale.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <vector>

#include <jpeglib.h>

// ---------------------------------------------------------------------------
// The shown size

PictureSize shownPictureSize(int s, int t, const PictureView& v)
{
    PictureSize size{s, t, false};
    if (s <= 0 || t <= 0 || !(v.width > 0.0) || !(v.height > 0.0))
        return size;
    const double PW = v.width, PH = v.height;
    // The quad on screen, and screen pixels per picture pixel on each axis
    // as the fit frames the whole picture: "meet" shrinks the quad to the
    // picture's aspect, "slice" crops the overhang, anything else stretches.
    double quadW = PW, quadH = PH;
    double kx = PW / s, ky = PH / t;
    if (v.fit == "meet") {
        const double k = std::min(PW / s, PH / t);
        quadW = s * k;
        quadH = t * k;
        kx = ky = k;
    } else if (v.fit == "slice") {
        kx = ky = std::max(PW / s, PH / t);
    }
    double kxMax = kx, kxMin = kx, kyMax = ky, kyMin = ky;
    if (v.panZoom) {
        // The pan-and-zoom window replaces the crop: the quad shows `window`
        // of the picture across its width (height).
        const auto zoom = [](double quad, int n, double window) {
            return window > 1e-9 ? quad / (n * window) : std::numeric_limits<double>::infinity();
        };
        kxMax = zoom(quadW, s, v.minWindowX);
        kxMin = zoom(quadW, s, v.maxWindowX);
        kyMax = zoom(quadH, t, v.minWindowY);
        kyMin = zoom(quadH, t, v.maxWindowY);
    }
    // Never enlarged; a hair of slack keeps 1:1 at 1:1 despite rounding.
    const auto axis = [](int n, double k) {
        if (!(k < 1.0))
            return n;
        return std::clamp(static_cast<int>(std::ceil(n * k - 1e-3)), 1, n);
    };
    size.width = axis(s, kxMax);
    size.height = axis(t, kyMax);
    // Texels per screen pixel at the smallest the picture is drawn; a little
    // over 1 (a quad rounded to whole pixels) needs no mipmaps.
    const double over = 1.02;
    size.mipmaps = size.width / (s * kxMin) > over || size.height / (t * kyMin) > over;
    return size;
}

// ---------------------------------------------------------------------------
// JPEG at a reduced scale

namespace {

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

void jpegFailed(j_common_ptr info)
{
    JpegError* e = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings (a file cut short decodes with grey rows) are not printed: the
// picture is shown as the decoder gives it, as with the general reader.
void jpegQuiet(j_common_ptr, int) {}

} // namespace

osg::ref_ptr<osg::Image> decodeJpegScaled(const std::string& bytes,
                                          const std::function<PictureSize(int width, int height)>& wanted,
                                          std::uint64_t maxPixels, int& fileWidth, int& fileHeight,
                                          std::string& error)
{
    fileWidth = fileHeight = 0;
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xff ||
        static_cast<unsigned char>(bytes[1]) != 0xd8) {
        error = "not a JPEG";
        return nullptr;
    }
    // Nothing with a destructor lives between setjmp and the last libjpeg
    // call: a failure jumps back over it.
    jpeg_decompress_struct info;
    JpegError failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegFailed;
    failure.manager.emit_message = jpegQuiet;
    unsigned char* volatile pixels = nullptr;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        delete[] pixels;
        error = failure.message;
        return nullptr;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    fileWidth = static_cast<int>(info.image_width);
    fileHeight = static_cast<int>(info.image_height);
    const bool plain = info.data_precision == 8 &&
        (info.jpeg_color_space == JCS_GRAYSCALE || info.jpeg_color_space == JCS_YCbCr ||
         info.jpeg_color_space == JCS_RGB);
    if (!plain || std::uint64_t(info.image_width) * std::uint64_t(info.image_height) > maxPixels) {
        jpeg_destroy_decompress(&info);
        error = "left to the general reader";
        return nullptr;
    }
    const PictureSize want = wanted(fileWidth, fileHeight);
    info.out_color_space = JCS_EXT_RGBA;
    // The smallest of 1/8 .. 8/8 that still covers the wanted size.
    for (unsigned int m = 1; m <= 8; ++m) {
        info.scale_num = m;
        info.scale_denom = 8;
        jpeg_calc_output_dimensions(&info);
        if (static_cast<int>(info.output_width) >= want.width && static_cast<int>(info.output_height) >= want.height)
            break;
    }
    jpeg_start_decompress(&info);
    const unsigned int w = info.output_width, h = info.output_height;
    const size_t row = static_cast<size_t>(w) * 4;
    pixels = new unsigned char[row * h];
    while (info.output_scanline < h) {
        // Bottom row first, like the scene graph's readers.
        JSAMPROW out = pixels + row * (h - 1 - info.output_scanline);
        jpeg_read_scanlines(&info, &out, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);

    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->setImage(static_cast<int>(w), static_cast<int>(h), 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, pixels,
                    osg::Image::USE_NEW_DELETE);
    return image;
}

// ---------------------------------------------------------------------------
// Conversion, reduction, mipmaps

osg::ref_ptr<osg::Image> toRgba(const osg::Image* image)
{
    if (!image || image->getDataType() != GL_UNSIGNED_BYTE || image->r() != 1 || image->s() <= 0 ||
        image->t() <= 0)
        return nullptr;
    int channels = 0;
    switch (image->getPixelFormat()) {
    case GL_LUMINANCE:
        channels = 1;
        break;
    case GL_LUMINANCE_ALPHA:
        channels = 2;
        break;
    case GL_RGB:
        channels = 3;
        break;
    case GL_RGBA:
        channels = 4;
        break;
    default:
        return nullptr;
    }
    const int s = image->s(), t = image->t();
    if (channels == 4 && image->getPacking() == 1 && !image->isMipmap())
        return const_cast<osg::Image*>(image);

    unsigned char* data = new unsigned char[static_cast<size_t>(s) * t * 4];
    for (int y = 0; y < t; ++y) {
        const unsigned char* in = image->data(0, y);
        unsigned char* out = data + static_cast<size_t>(y) * s * 4;
        for (int x = 0; x < s; ++x, in += channels, out += 4) {
            switch (channels) {
            case 1:
                out[0] = out[1] = out[2] = in[0];
                out[3] = 255;
                break;
            case 2:
                out[0] = out[1] = out[2] = in[0];
                out[3] = in[1];
                break;
            default:
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = channels == 4 ? in[3] : 255;
            }
        }
    }
    osg::ref_ptr<osg::Image> rgba = new osg::Image;
    rgba->setImage(s, t, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, data, osg::Image::USE_NEW_DELETE);
    rgba->setOrigin(image->getOrigin());
    rgba->setFileName(image->getFileName());
    return rgba;
}

namespace {

// For each of `out` output pixels over `in` input pixels: the input pixels
// it covers with their share of it (the shares of one output pixel sum to 1).
struct Tap {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Tap> areaTaps(int in, int out)
{
    std::vector<Tap> taps(out);
    const double step = static_cast<double>(in) / out;
    for (int o = 0; o < out; ++o) {
        const double from = o * step, to = (o + 1) * step;
        Tap& tap = taps[o];
        tap.first = static_cast<int>(std::floor(from));
        const int last = std::min(in - 1, static_cast<int>(std::ceil(to)) - 1);
        for (int i = tap.first; i <= last; ++i) {
            const double cover = std::min<double>(to, i + 1) - std::max<double>(from, i);
            tap.weights.push_back(static_cast<float>(cover / step));
        }
    }
    return taps;
}

} // namespace

osg::ref_ptr<osg::Image> reduceArea(osg::Image* image, int w, int h)
{
    const int s = image->s(), t = image->t();
    w = std::clamp(w, 1, s);
    h = std::clamp(h, 1, t);
    if (w == s && h == t)
        return image;
    const std::vector<Tap> across = areaTaps(s, w), down = areaTaps(t, h);
    // Rows first (into floats), then columns.
    std::vector<float> rows(static_cast<size_t>(w) * t * 4);
    for (int y = 0; y < t; ++y) {
        const unsigned char* in = image->data(0, y);
        float* out = rows.data() + static_cast<size_t>(y) * w * 4;
        for (int x = 0; x < w; ++x, out += 4) {
            const Tap& tap = across[x];
            float acc[4] = {0, 0, 0, 0};
            const unsigned char* p = in + static_cast<size_t>(tap.first) * 4;
            for (float weight : tap.weights) {
                for (int c = 0; c < 4; ++c)
                    acc[c] += weight * p[c];
                p += 4;
            }
            for (int c = 0; c < 4; ++c)
                out[c] = acc[c];
        }
    }
    unsigned char* data = new unsigned char[static_cast<size_t>(w) * h * 4];
    std::vector<float> acc(static_cast<size_t>(w) * 4);
    for (int y = 0; y < h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const Tap& tap = down[y];
        for (size_t k = 0; k < tap.weights.size(); ++k) {
            const float weight = tap.weights[k];
            const float* in = rows.data() + static_cast<size_t>(tap.first + static_cast<int>(k)) * w * 4;
            for (size_t i = 0; i < acc.size(); ++i)
                acc[i] += weight * in[i];
        }
        unsigned char* out = data + static_cast<size_t>(y) * w * 4;
        for (size_t i = 0; i < acc.size(); ++i)
            out[i] = static_cast<unsigned char>(std::clamp(acc[i] + 0.5f, 0.0f, 255.0f));
    }
    osg::ref_ptr<osg::Image> reduced = new osg::Image;
    reduced->setImage(w, h, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, data, osg::Image::USE_NEW_DELETE);
    reduced->setOrigin(image->getOrigin());
    reduced->setFileName(image->getFileName());
    return reduced;
}

osg::ref_ptr<osg::Image> withMipmaps(const osg::Image* image)
{
    const int s = image->s(), t = image->t();
    // Level sizes, halved (rounded down, at least 1) down to 1 x 1.
    std::vector<std::pair<int, int>> sizes{{s, t}};
    while (sizes.back().first > 1 || sizes.back().second > 1)
        sizes.push_back({std::max(1, sizes.back().first / 2), std::max(1, sizes.back().second / 2)});
    osg::Image::MipmapDataType offsets;
    size_t total = 0;
    for (size_t level = 0; level < sizes.size(); ++level) {
        if (level > 0)
            offsets.push_back(static_cast<unsigned int>(total));
        total += static_cast<size_t>(sizes[level].first) * static_cast<size_t>(sizes[level].second) * 4;
    }
    unsigned char* data = new unsigned char[total];
    for (int y = 0; y < t; ++y)
        std::copy_n(image->data(0, y), static_cast<size_t>(s) * 4, data + static_cast<size_t>(y) * s * 4);
    // Each level is the 2 x 2 box average of the one above it (the last row
    // or column of an odd size is used twice).
    unsigned char* above = data;
    for (size_t level = 1; level < sizes.size(); ++level) {
        const int pw = sizes[level - 1].first, ph = sizes[level - 1].second;
        const int w = sizes[level].first, h = sizes[level].second;
        unsigned char* out = data + offsets[level - 1];
        for (int y = 0; y < h; ++y) {
            const unsigned char* r0 = above + static_cast<size_t>(std::min(2 * y, ph - 1)) * pw * 4;
            const unsigned char* r1 = above + static_cast<size_t>(std::min(2 * y + 1, ph - 1)) * pw * 4;
            for (int x = 0; x < w; ++x) {
                const int x0 = std::min(2 * x, pw - 1) * 4, x1 = std::min(2 * x + 1, pw - 1) * 4;
                for (int c = 0; c < 4; ++c)
                    out[(static_cast<size_t>(y) * w + x) * 4 + c] =
                        static_cast<unsigned char>((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) / 4);
            }
        }
        above = out;
    }
    osg::ref_ptr<osg::Image> mipmapped = new osg::Image;
    mipmapped->setImage(s, t, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, data, osg::Image::USE_NEW_DELETE);
    mipmapped->setMipmapLevels(offsets);
    mipmapped->setOrigin(image->getOrigin());
    mipmapped->setFileName(image->getFileName());
    return mipmapped;
}
