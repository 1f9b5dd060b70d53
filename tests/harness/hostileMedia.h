// Hostile media files, made by the tests: pictures whose header promises a
// memory bomb, model files that crash, nest or loop the scene graph's
// readers, and names that are no regular files. Each maker writes into a
// directory and returns the file's full path.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <osg/Image>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include "harness.h"

namespace hostile {

inline std::uint32_t crc32(const std::string& bytes, std::size_t from, std::size_t to)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= std::uint8_t(bytes[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void putBe32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (24 - 8 * i)) & 0xff);
}
inline void putBe16(std::string& b, std::size_t at, std::uint32_t v)
{
    b[at] = char((v >> 8) & 0xff);
    b[at + 1] = char(v & 0xff);
}
inline void putLe16(std::string& b, std::size_t at, std::uint32_t v)
{
    b[at] = char(v & 0xff);
    b[at + 1] = char((v >> 8) & 0xff);
}
inline void putLe32(std::string& b, std::size_t at, std::uint32_t v)
{
    putLe16(b, at, v & 0xffff);
    putLe16(b, at + 2, v >> 16);
}

// A real picture of w x h pixels in one colour, written by the scene graph's
// writer for `ext` (png, jpg, bmp, tga).
inline std::string pictureBytes(const std::string& ext, int w, int h, unsigned char r, unsigned char g, unsigned char b)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(w, h, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int i = 0; i < w * h; ++i) {
        image->data()[3 * i] = r;
        image->data()[3 * i + 1] = g;
        image->data()[3 * i + 2] = b;
    }
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension(ext);
    if (!rw)
        return std::string();
    std::ostringstream out;
    rw->writeImage(*image, out);
    return out.str();
}

// The same picture with a header that claims w x h pixels (the PNG's header
// checksum made right, so that a decoder believes it).
inline std::string claimSize(std::string bytes, const std::string& ext, std::uint32_t w, std::uint32_t h)
{
    if (ext == "png") {
        putBe32(bytes, 16, w);
        putBe32(bytes, 20, h);
        putBe32(bytes, 29, crc32(bytes, 12, 29));
    } else if (ext == "jpg") {
        for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
            const std::uint8_t m = std::uint8_t(bytes[i + 1]);
            if (std::uint8_t(bytes[i]) == 0xff && (m == 0xc0 || m == 0xc2)) {
                putBe16(bytes, i + 5, h);
                putBe16(bytes, i + 7, w);
                break;
            }
        }
    } else if (ext == "bmp") {
        putLe32(bytes, 18, w);
        putLe32(bytes, 22, h);
    } else if (ext == "tga") {
        putLe16(bytes, 12, w);
        putLe16(bytes, 14, h);
    }
    return bytes;
}

// An animated GIF of `frames` pictures of w x h (each picture one pixel of
// data; the reader keeps every frame at the full size).
inline std::string gifBytes(std::uint32_t w, std::uint32_t h, int frames)
{
    std::string b = "GIF89a";
    b += std::string("\0\0\0\0", 4);
    putLe16(b, 6, w);
    putLe16(b, 8, h);
    b += std::string("\x80\x00\x00\xff\xff\xff\x00\x00\x00", 9); // 2-colour table
    for (int i = 0; i < frames; ++i) {
        b += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8); // 0.1 s per frame
        b += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
    }
    b += ";";
    return b;
}

// The example model cut in half: its arrays end before its primitive sets.
inline std::string truncatedModel()
{
    std::ifstream in(std::string(SMIL_SOURCE_DIR) + "/examples/models/color_bars.osg", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.substr(0, all.size() / 2);
}

// An .osg file of groups nested `levels` deep.
inline std::string deepModel(int levels)
{
    std::string s;
    s.reserve(std::size_t(levels) * 20);
    for (int i = 0; i < levels; ++i)
        s += "Group {\n";
    for (int i = 0; i < levels; ++i)
        s += "}\n";
    return s;
}

// About 52 KB of an .obj whose faces name vertices far beyond the file's
// (the scene graph's OBJ reader indexes its vertex list with them).
inline std::string malformedObj()
{
    std::string s;
    for (int i = 0; i < 2000; ++i)
        s += "v " + std::to_string(i) + " 0.5 1.5\n";
    for (int i = 0; i < 1500; ++i)
        s += "f 1 2 " + std::to_string(900000 + i) + "\n";
    s += "f -70000000 2 3\n";
    return s;
}

// A FIFO at dir/name.
inline std::string fifo(const harness::TempDir& dir, const std::string& name)
{
    const std::string path = dir.path() + "/" + name;
    mkfifo(path.c_str(), 0600);
    return path;
}

// A symbolic link dir/name to `target` (a device such as /dev/zero).
inline std::string link(const harness::TempDir& dir, const std::string& name, const std::string& target)
{
    const std::string path = dir.path() + "/" + name;
    symlink(target.c_str(), path.c_str());
    return path;
}

} // namespace hostile
