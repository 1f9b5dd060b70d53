// The player's tools for authors, on its command line, without a display:
//
//   smilplay --render FILE --at SECONDS --out PICTURE.png [--size W×H] [--page N]
//   smilplay --storyboard FILE --out SHEET.png [--size W×H]
//   smilplay --check FILE-or-LIST
//
// --render draws the presentation as it stands at that show time and writes
// a PNG; --storyboard draws one frame per item switch into a contact sheet
// (a list gives one sheet per presentation: SHEET-NN-NAME.png, NN its index
// in the list, NAME its file name without extension); --check reports every
// fault as FILE:ROW:COLUMN: message. The size is W×H or WxH pixels, 1920×1080
// by default; --page chooses the presentation of a list to render (0 by
// default, as the player starts).
//
// The player's settings (base/settings.h) are read once, as the player reads
// them, and handed to the media and archive modules.
//
// Exit status: --render and --storyboard 0 when written, 1 when the
// presentation could not be drawn or the picture not written, 2 for a wrong
// command line; --check 0 when clean, 1 when faults were found, 2 when the
// file could not be read (or a wrong command line).
#pragma once

#include <string>

// True when the arguments ask for one of the tools (--render, --storyboard
// or --check).
bool isAuthoringCommand(int argc, char** argv);

// Runs the tool the arguments ask for and returns the exit status.
int runAuthoringTool(int argc, char** argv);

// The player's look-up of media and documents for `file`, set up as the
// player sets it up for --file (a document) or --filelist (a list): the
// thumbnails directory (the setting SMILPLAY_THUMBNAILS; empty: the sample
// archive's), our plugins and fonts, a document's own directory, the
// programs' data.
void setupAuthoringSearchPath(const std::string& file, const std::string& thumbnails = std::string());

// Parses "W×H" or "WxH" (whole pixels, 1 to 16384 a side, at most
// kMaxFramePixels in all); false otherwise.
bool parseFrameSize(const char* text, int& width, int& height);
constexpr long long kMaxFramePixels = 8192ll * 8192ll;
