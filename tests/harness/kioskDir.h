// A working directory as the player has in a kiosk: a fresh temporary
// directory with a tmp/ folder (where the engine keeps its working copy).
// The process works there while the object lives, then returns to where it
// was, and the directory is removed.
#pragma once

#include <filesystem>
#include <system_error>

#include "harness.h"

namespace harness {

class KioskDir {
public:
    KioskDir() : old_(std::filesystem::current_path()), path_(dir_.path())
    {
        std::filesystem::create_directory(path_ / "tmp");
        std::filesystem::current_path(path_);
    }
    ~KioskDir()
    {
        std::error_code ignored;
        std::filesystem::current_path(old_, ignored);
    }
    KioskDir(const KioskDir&) = delete;
    KioskDir& operator=(const KioskDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    TempDir dir_;
    std::filesystem::path old_, path_;
};

} // namespace harness
