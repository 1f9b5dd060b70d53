// Proof of play: with the setting SMILPLAY_PLAYLOG naming a file, the player
// appends one JSON line for every time a media item was visible, from when it
// became visible (its begin, its fade-in's start) to when it stopped being
// visible (its fade-out's end, the next item, its show stopped), written once
// it is off; an item that was never visible gets no line:
//
//   {"start":"2026-12-21T12:00:00.000Z","end":"2026-12-21T12:00:05.016Z",
//    "presentation":"a.smil","region":"photo","source":"koli.jpg","loaded":true}
//
// (one line; times are wall-clock UTC; texts are valid UTF-8, an invalid
// byte of a name becoming U+FFFD). Each line is written whole with one write
// to a file opened for appending, opened anew for every line so that a
// rotated log is picked up. A line is written whole or not at all: a write
// cut short (a full disk, a file size limit) is cut back to where the line
// began, so that the next line does not continue a partial one. A write that
// fails is reported once on standard output and never stops the show; the
// line is lost.
// Threads: the frame loop's thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "regions/baseRegion.h"

class PresentationParser;

class PlayLog : public BaseRegion::ItemObserver {
public:
    // `presentation`: where the presentation's name is read (not owned).
    PlayLog(std::string path, const PresentationParser* presentation);
    // Writes the lines of the items still on screen.
    ~PlayLog() override;

    void itemShown(const BaseRegion& region, const std::string& source, bool loaded) override;
    void itemHidden(const BaseRegion& region) override;
    // A frame was drawn: the items that became visible since the last one
    // are on screen from now on. (An item hidden again before any frame
    // showed it, as the items of a presentation loaded in passing at a
    // show's end, gets no line.)
    void frameDrawn();

    struct Entry {
        std::chrono::system_clock::time_point start, end;
        std::string presentation, region, source;
        bool loaded = false;
        bool drawn = false; // a frame has shown it; start is set then
    };
    // The line of one entry, with its line end.
    static std::string line(const Entry& entry);
    // Appends `text` (whole lines) to the file, whole or not at all; false
    // when it is not there (the failure is reported once).
    bool append(const std::string& text);

private:
    void finish(const BaseRegion& region);

    std::string path_;
    const PresentationParser* presentation_;
    std::map<const BaseRegion*, Entry> onScreen_;
    bool failing_ = false; // a failure has been reported; cleared by a good write
};
