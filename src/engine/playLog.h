// Proof of play: with the setting SMILPLAY_PLAYLOG naming a file, the player
// appends one JSON line for every media item it has shown, once the item is
// off the screen (replaced by the next one, or its show stopped):
//
//   {"start":"2026-12-21T12:00:00.000Z","end":"2026-12-21T12:00:05.016Z",
//    "presentation":"a.smil","region":"photo","source":"koli.jpg","loaded":true}
//
// (one line; times are wall-clock UTC). Each line is written whole with one
// write to a file opened for appending, opened anew for every line so that a
// rotated log is picked up. A write that fails is reported once on standard
// output and never stops the show; the line is lost.
// Threads: the frame loop's thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "regions/baseRegion.h"

class PresentationParser;

class PlayLog : public BaseRegion::ItemObserver {
public:
    // Gets every line as well, without its line end (the proof of play sent
    // over the network). Called on the frame loop's thread; must not block.
    class LineSink {
    public:
        virtual ~LineSink() = default;
        virtual void playLogLine(const std::string& line) = 0;
    };

    // `path`: the file, "" for none (only the sink gets the lines).
    // `presentation`: where the presentation's name is read (not owned).
    PlayLog(std::string path, const PresentationParser* presentation);
    // Not owned; null for none. Set before the show starts.
    void setLineSink(LineSink* sink) { sink_ = sink; }
    // Writes the lines of the items still on screen.
    ~PlayLog() override;

    void itemShown(const BaseRegion& region, const std::string& source, bool loaded) override;
    void regionStopped(const BaseRegion& region) override;

    struct Entry {
        std::chrono::system_clock::time_point start, end;
        std::string presentation, region, source;
        bool loaded = false;
    };
    // The line of one entry, with its line end.
    static std::string line(const Entry& entry);

private:
    void finish(const BaseRegion& region);
    void write(const std::string& text);

    std::string path_;
    const PresentationParser* presentation_;
    std::map<const BaseRegion*, Entry> onScreen_;
    LineSink* sink_ = nullptr;
    bool failing_ = false; // a failure has been reported; cleared by a good write
};
