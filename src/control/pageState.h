// The page shown, kept across restarts: with the setting SMILPLAY_PAGE_STATE
// (Settings::pageState)
// naming a file, the player writes the page number there whenever it changes
// (a page command, the marker), and at start-up plays that page of its list
// instead of page 0. The file holds the number and a line end; it is written
// to a temporary file that is renamed over it, so it is never half written.
// A file that is missing starts on page 0 silently; one that cannot be read,
// does not hold a number or names a page beyond the list starts on page 0
// with a line. A failed write is reported once, until a write succeeds.
// Threads: the frame loop's thread.
#pragma once

#include <string>

class PageState {
public:
    // `path` empty: does nothing.
    explicit PageState(std::string path);
    // The kept page, when it is one of `pages` (0 .. pages - 1); else 0.
    int restore(int pages);
    // Writes `page` when it differs from the one kept.
    void keep(int page);

private:
    std::string path_;
    int kept_ = -1;
    bool failing_ = false;
};
