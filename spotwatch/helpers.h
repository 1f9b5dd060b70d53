// The tracker's text helpers: the player's number reading and splitting
// (textConvert.h, compiled into the tracker; it needs nothing else of the
// player), and a writer of whole numbers of its own, since the player's
// writer takes floats and would give 1234567 as "1.23457e+06".
#pragma once

#include "base/textConvert.h"

#include <string>

namespace spotwatch {

using ::convertToInt;
using ::split;
using ::split2;

// Decimal text of an integer (leading minus sign for negatives), written in
// the classic locale.
std::string convertToString(int i);

} // namespace spotwatch
