// The tree under test and temporary directories (see paths.h).
#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace harness {

// Finds the source and program directories, fixed at compile time by macros with the current
// directory as fallback, and manages temporary directories that last as long as their object. When
// creation fails the path stays empty, which tells the destructor to remove nothing.
std::string sourceDir()
{
#ifdef SMIL_SOURCE_DIR
    return SMIL_SOURCE_DIR;
#else
    return ".";
#endif
}

std::string binDir()
{
#ifdef SMIL_BIN_DIR
    return SMIL_BIN_DIR;
#else
    return ".";
#endif
}

std::string binary(const std::string& name)
{
    return binDir() + "/" + name;
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/smiltest-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp needs a writable, null-terminated buffer because it replaces the X characters in
    // place.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        path_ = buffer.data();
    else
        std::fprintf(stderr, "harness: mkdtemp(%s) failed: %s\n", pattern.c_str(), std::strerror(errno));
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    std::filesystem::path full = std::filesystem::path(path_) / name;
    std::error_code ec;
    // A name such as "a/b.txt" gets its folder first, since ofstream creates no directories.
    if (full.has_parent_path())
        std::filesystem::create_directories(full.parent_path(), ec);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        std::fprintf(stderr, "harness: could not write %s\n", full.c_str());
    return full.string();
}

} // namespace harness
