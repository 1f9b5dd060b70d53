// Shared set-up of the fuzz targets: a private working directory, quiet
// output, and a file written from the input bytes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace fuzzing {

inline std::string& workDirectory()
{
    static std::string dir;
    return dir;
}

// At a normal end the files of the last input go, and so does the directory
// unless something else was left there (libFuzzer's job logs); after a crash
// everything stays for inspection.
inline void removeWorkDirectory()
{
    const std::string& dir = workDirectory();
    if (dir.empty())
        return;
    for (const char* name : {"input.smil", "list.xml", "tmp_query_result.xml", "tmp/tmp.smil"})
        unlink((dir + "/" + name).c_str());
    rmdir((dir + "/tmp").c_str());
    rmdir(dir.c_str());
}

// Moves the process into a fresh directory below $TMPDIR (or /tmp) with an
// empty tmp/ folder, where the player writes its working copy and the result
// file of the archive.
inline std::string enterWorkDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/smil-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0]) || chdir(pattern.c_str()) != 0) {
        std::perror("fuzz: cannot make a working directory");
        std::abort();
    }
    mkdir("tmp", 0755);
    workDirectory() = pattern;
    std::atexit(removeWorkDirectory);
    return pattern;
}

// The player writes a line per event to standard output; at fuzzing speed
// that is most of the run time. Standard output goes to /dev/null unless
// SMIL_FUZZ_VERBOSE is set (libFuzzer itself reports on standard error).
inline void silenceStdout()
{
    const char* verbose = std::getenv("SMIL_FUZZ_VERBOSE");
    if (verbose && *verbose)
        return;
    std::fflush(stdout);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace fuzzing
