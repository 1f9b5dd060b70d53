// smilplay: the presentation player. Its entry: command line, settings, then
// the player (control/player.h): start-up, the threads beside the frame loop,
// and the frame loop itself.
#include <string>

#include "authoring/authoringTool.h"
#include "base/commandLine.h"
#include "base/output.h"
#include "base/settings.h"
#include "control/player.h"
#include "engine/archiveClient.h"
#include "media/mediaLoader.h"

namespace {

const char* const kUsage = "usage: smilplay --file PRESENTATION\n"
                           "       smilplay --filelist LIST\n"
                           "       smilplay --render FILE --at SECONDS --out PICTURE.png [--size W×H]\n"
                           "       smilplay --storyboard FILE --out SHEET.png [--size W×H]\n"
                           "       smilplay --check FILE-or-LIST\n"
                           "Plays timed presentations full screen on the display named by DISPLAY until Escape.\n"
                           "  --file PRESENTATION  one presentation document, played again and again\n"
                           "  --filelist LIST      a presentation list; the page number chooses which one plays\n"
                           "  --help               this text\n"
                           "  --version            the program's version\n"
                           "  --render, --storyboard, --check  tools for authors, without a display "
                           "(smilplay --help --render)\n";

// At every end of the program: what is queued is written, unless the reader
// has stalled (then the program ends without it after a moment).
struct OutputFlush {
    ~OutputFlush() { flushOutput(2.0); }
};

} // namespace

int main(int argc, char** argv)
{
    // The authors' tools draw and check without a display: none of the
    // player's start-up.
    if (isAuthoringCommand(argc, argv))
        return runAuthoringTool(argc, argv);
    catchStopSignals();
    const std::string usage = kUsage + settingsHelp(kSmilplay);
    if (printInfoOption(argc, argv, "smilplay", usage.c_str(), {"--file", "--filelist"}))
        return 0;
    const PlayerArguments arguments = playerArguments(argc, argv);
    // Every setting, read here once; a bad value gets its line below.
    const Settings settings = readSettings(kSmilplay);

    // Output never blocks the frame loop: a stalled or closed standard output
    // costs lines, not the show.
    startOutputThreads();
    OutputFlush flushAtEnd;
    for (const std::string& line : settings.problems)
        writeLine(line);
    // The modules' parts, before any thread reads media or asks the archive.
    setMediaSettings(settings.media);
    SmilNet::setSettings(settings.archive);

    // Destroyed before the queued output is written out.
    Player player(settings);
    if (player.start(arguments))
        player.run();
    return 0;
}
