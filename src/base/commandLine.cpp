/*
 * Scans the arguments from left to right and answers the first information option found; the
 * returned true leaves it to the caller to stop.
 */
#include "base/commandLine.h"

#include <iostream>
#include <string>

#include "base/installPaths.h"

bool printInfoOption(int argc, char** argv, const char* program, const char* usage,
                     std::initializer_list<const char*> optionsWithValue)
{
    for (int k = 1; k < argc && argv; ++k) {
        const std::string arg = argv[k] ? argv[k] : "";
        if (arg == "--help" || arg == "-h") {
            std::cout << usage << std::flush;
            return true;
        }
        if (arg == "--version") {
            std::cout << program << " " << programVersion() << std::endl;
            return true;
        }
        for (const char* option : optionsWithValue)
            if (arg == option) {
                // Steps over the value. Only an exact match does so: "--file=x" has no separate
                // value to skip.
                ++k;
                break;
            }
    }
    return false;
}
