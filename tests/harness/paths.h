// Files of the tests: where the tree under test is, and temporary
// directories that clean up after themselves.
//
// Paths are plain strings; nothing here keeps shared state, so any thread
// may call it (one TempDir belongs to the thread that made it).
#pragma once

#include <string>

namespace harness {

// Paths of the tree under test (compile definitions of the harness).
std::string sourceDir(); // the repository root
std::string binDir(); // build/bin: smilplay, layoutbench, spotwatch, archive server
std::string binary(const std::string& name); // binDir() + "/" + name

// A fresh, empty temporary directory, removed (recursively) by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `content` to path()/name (creating subdirectories) and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

} // namespace harness
