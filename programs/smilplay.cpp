// smilplay: the presentation player. Its entry: command line, settings, then
// the player (control/player.h): start-up, the threads beside the frame loop,
// and the frame loop itself.
#include <cstdlib>

#include "base/commandLine.h"
#include "base/frameLoop.h"
#include "base/output.h"
#include "base/serviceNotify.h"
#include "control/player.h"

namespace {

const char* const kUsage =
    "usage: smilplay --file PRESENTATION\n"
    "       smilplay --filelist LIST\n"
    "Plays timed presentations full screen on the display named by DISPLAY until Escape.\n"
    "  --file PRESENTATION  one presentation document, played again and again\n"
    "  --filelist LIST      a presentation list; the page number chooses which one plays\n"
    "  --help               this text\n"
    "  --version            the program's version\n"
    "Settings (environment): SMILPLAY_THUMBNAILS, SMILPLAY_PAGE_LISTEN, SMILPLAY_MAX_FPS,\n"
    "SMILPLAY_ARCHIVE, SMILPLAY_ARCHIVE_CONNECT_TIMEOUT, SMILPLAY_ARCHIVE_TIMEOUT,\n"
    "SMILPLAY_STATUS_LISTEN, SMILPLAY_PLAYLOG, SMILPLAY_MARKER_ZONES, SMILPLAY_MARKER_ASK_PORT,\n"
    "SMILPLAY_MARKER_REPLY_PORT, SMILPLAY_MARKER_INTERVAL_MS.\n";

// At every end of the program: what is queued is written, unless the reader
// has stalled (then the program ends without it after a moment).
struct OutputFlush {
    ~OutputFlush() { flushOutput(2.0); }
};

} // namespace

int main(int argc, char** argv)
{
    if (printInfoOption(argc, argv, "smilplay", kUsage, {"--file", "--filelist"}))
        return 0;
    const PlayerArguments arguments = playerArguments(argc, argv);

    // The player's settings of the environment, all read here. (The page
    // listen address, the marker source and the archive read theirs in their
    // modules.)
    PlayerSettings settings;
    settings.thumbnails = std::getenv("SMILPLAY_THUMBNAILS");
    settings.statusListen = std::getenv("SMILPLAY_STATUS_LISTEN");
    settings.playLog = std::getenv("SMILPLAY_PLAYLOG");
    settings.maxFrameRate = maxFrameRate(std::getenv("SMILPLAY_MAX_FPS"));
    settings.stall = frameStallFrom(std::getenv("SMILPLAY_TEST_STALL"));

    // Output never blocks the frame loop: a stalled or closed standard output
    // costs lines, not the show.
    startOutputThreads();
    OutputFlush flushAtEnd;

    // Destroyed before the queued output is written out.
    Player player(settings);
    if (player.start(arguments))
        player.run();
    return 0;
}
