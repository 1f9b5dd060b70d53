/*
 * Formats integers through a string stream.
 */
#include "helpers.h"

#include <locale>
#include <sstream>

namespace spotwatch {

std::string convertToString(int i)
{
    std::ostringstream out;
    // A grouping global locale could otherwise turn 1234 into 1,234.
    out.imbue(std::locale::classic());
    out << i;
    return out.str();
}

} // namespace spotwatch
