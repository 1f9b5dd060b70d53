// The tracker's own text helpers (it links nothing of the player). Numbers are
// read and written with formatted stream operations in the classic locale.
#pragma once

#include <string>
#include <vector>

namespace spotwatch {

// Integer reading: leading white space, an optional sign and decimal digits;
// the rest is ignored. The integer comes back as a float.
//   Pointer form: null, no digit or a value outside 32-bit int gives 0.
//   Text form: the empty text throws the int 2; no digit, blanks only or
//   overflow throws the int 1.
float convertToInt(const char* s);
float convertToInt(const std::string& s);

// Decimal text of an integer (leading minus sign for negatives).
std::string convertToString(int i);

// Appends the pieces of `s` cut at `delim` to `elems` and returns a copy of it.
// A trailing delimiter gives no empty last piece; `elems` is not emptied first.
std::vector<std::string> split(const std::string& s, char delim, std::vector<std::string>& elems);
// split() into a new list.
std::vector<std::string> split2(const std::string& s, char delim);

} // namespace spotwatch
