// The options every program answers the same way: --help and --version.
#pragma once

#include <initializer_list>

// --help (or -h) and --version anywhere among the arguments: writes `usage`,
// resp. "<program> <version>", to standard output and returns true. The
// values of the options named in `optionsWithValue` are skipped, so that
// "--file --help" still names a file.
bool printInfoOption(int argc, char** argv, const char* program, const char* usage,
                     std::initializer_list<const char*> optionsWithValue);
