// The check of a presentation document or list: reads it as the player
// would and reports, without playing it, every fault an author can make, one
// per line as FILE:ROW:COLUMN: message (rows and columns from 1, a tab
// counting to the next multiple of 8, as compilers count).
//
// Documents: XML that does not parse, a first node that is not the smil
// element, a missing layout or body, regions without id, of unknown kind,
// with an id used twice, without area, with z beyond the overlay's depth
// range or a fit or fontSize the player does not read; items without a
// region or in a region the layout lacks or of another kind, items that
// never get a duration, numbers that do not read as numbers (clock values
// and units other than seconds included), media that cannot be read or
// that the player would refuse (missing, not a regular file, too large, too
// many pixels, a model the model check refuses, a model part that a
// `select` names but the model lacks), keyframes that go backwards (checked
// on the keys the regions themselves make from the markup), animations the
// player does not read, queries whose src is not well-formed XML or whose
// regions are missing, attributes and elements that nothing reads, and the
// font of the text regions missing. The archive is not asked: the items a
// query brings are not checked.
// Lists: entries without src, elements that are no entries, an empty list,
// and every entry's document as above.
//
// Media are found as the player finds them (the data file search path,
// which the caller sets up as the player does). Threads: one thread at a
// time; the scene graph's and the engine's lines are the caller's to mute.
#pragma once

#include <string>
#include <vector>

struct CheckFault {
    std::string file; // as the check names it: the given path, or a list entry as the player finds it
    int row = 1, column = 1;
    std::string message;
};

struct CheckReport {
    // False when the file given could not be read at all (then `reason`
    // says why and there are no faults).
    bool readable = true;
    std::string reason;
    std::vector<CheckFault> faults; // by file (in the order checked), row, column
    std::vector<std::string> documents; // the presentation documents checked
};

struct CheckOptions {
    // The font the text regions draw with (found as they find it).
    std::string fontFile = "DejaVuSans.ttf";
};

CheckReport checkPresentationFile(const std::string& path, const CheckOptions& options = CheckOptions());

// "FILE:ROW:COLUMN: message".
std::string faultLine(const CheckFault& fault);

// 0 clean, 1 faults found, 2 the file could not be read.
int checkExitStatus(const CheckReport& report);
