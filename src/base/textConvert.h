// Text helpers shared by every module of the player: number reading and
// writing, splitting, path parts.
//
// Numbers are read with formatted stream extraction and written with formatted
// stream insertion in the classic locale: "." is the decimal point, there are
// no thousands separators. Each call builds a string stream, so these are for
// loading documents and parsing commands, not for per-frame work.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Integer reading. Leading white space is skipped, an optional sign and
// decimal digits are read, the rest is ignored. The integer is returned as a
// float (magnitudes above 2^24 come back rounded).
//   Pointer form: null, no digit or a value outside 32-bit int gives 0.
//   Text form: the empty text throws the int 2; no digit, blanks only or
//   overflow throws the int 1. Callers catch `int&`.
float convertToInt(const char* s);
float convertToInt(const std::string& s);

// Float reading: optional sign, digits, optional point and exponent; the rest
// is ignored. Null, empty or unreadable gives 0.
float convertToFloat(const char* s);
float convertToFloat(std::string& s);

// Number writing with default stream flags (6 significant digits, no trailing
// zeros, exponent form below 1e-4 or from 1e6). A failed stream gives "".
std::string convertToString(float s);
// Copy of a C string; null gives "" (how optional XML attributes are read).
std::string convertToString(const char* s);

// Appends the pieces of `s` cut at `delim` to `elems` and returns a copy of it.
// A trailing delimiter gives no empty last piece; `elems` is not emptied first.
std::vector<std::string> split(const std::string& s, char delim, std::vector<std::string>& elems);
// split() into a new list.
std::vector<std::string> split2(const std::string& s, char delim);

// Directory part of a path: everything before the last "/", "" without one.
std::string getPathName(const std::string& s);

// `text` as valid UTF-8: every byte that is not part of a well-formed UTF-8
// sequence (a Latin-1 letter, a cut sequence, an overlong form, a surrogate,
// a code point above U+10FFFF) becomes U+FFFD; the rest is kept as it is.
std::string validUtf8(const std::string& text);
// `text` as a JSON string, quotes included: validUtf8, then ", \ and control
// characters escaped; other characters as they are.
std::string jsonQuoted(const std::string& text);
// A wall-clock time in milliseconds since 1970 as "2026-12-21T12:34:56.789Z".
std::string isoUtcTime(long long msSinceEpoch);
