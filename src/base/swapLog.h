// A test hook: with SMILPLAY_TEST_SWAP_LOG naming a file, the player appends
// one line for every frame it draws, right after the buffers were swapped:
//
//   <wall-clock microseconds since 1970> <presentation index> <show seconds>
//
// so that the swaps of several players can be laid side by side (screens in
// step switch in the same frame). Not meant for production use: it costs a
// write per drawn frame.
//
// Threads: the frame loop's thread only.
#pragma once

#include <cstdio>
#include <string>

class SwapLog {
public:
    // Opens `path` for appending; a file that cannot be opened is reported
    // once and nothing is written.
    explicit SwapLog(const std::string& path);
    ~SwapLog();
    SwapLog(const SwapLog&) = delete;
    SwapLog& operator=(const SwapLog&) = delete;

    bool open() const { return file_ != nullptr; }
    // A frame was drawn and swapped just now.
    void swapped(int presentation, double showSeconds);

private:
    std::FILE* file_ = nullptr;
};
