/*
 * Turns text into numbers and back, cuts strings and paths, and prepares text for JSON. Both
 * integer readers go through extractInt and differ in how they report failure: the pointer form
 * gives 0, the text form throws. jsonQuoted runs on the result of validUtf8, so its escaping loop
 * meets only well-formed sequences. No function keeps state between calls.
 */
#include "base/textConvert.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>

namespace {

// One int extracted the way `std::istringstream >> int` does it, in the
// classic locale. Returns false for no digit or overflow.
bool extractInt(const std::string& s, int& out)
{
    // Extraction stops at the first character that does not fit, so "12px" gives 12. "3000000000"
    // overflows int and sets the fail state, and `out` stays untouched.
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    int v = 0;
    if (!(in >> v))
        return false;
    out = v;
    return true;
}

} // namespace

float convertToInt(const char* s)
{
    if (!s)
        return 0.0f;
    int v = 0;
    return extractInt(s, v) ? static_cast<float>(v) : 0.0f;
}

float convertToInt(const std::string& s)
{
    if (s.empty())
        throw 2;
    int v = 0;
    if (!extractInt(s, v))
        throw 1;
    return static_cast<float>(v);
}

float convertToFloat(const char* s)
{
    if (!s)
        return 0.0f;
    // The named copy selects the string overload, whose non-const reference cannot bind to a
    // temporary; passing `s` itself would call this function again without end.
    std::string text(s);
    return convertToFloat(text);
}

float convertToFloat(std::string& s)
{
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    float v = 0.0f;
    if (!(in >> v))
        return 0.0f;
    return v;
}

std::string convertToString(float s)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << s;
    if (out.fail())
        return std::string();
    return out.str();
}

std::string convertToString(const char* s)
{
    return s ? std::string(s) : std::string();
}

std::vector<std::string> split(const std::string& s, char delim, std::vector<std::string>& elems)
{
    std::stringstream ss(s);
    std::string item;
    // Empty pieces inside the text are kept: "a,,b" gives "a", "" and "b", while "a," gives just
    // "a" and an empty text gives nothing.
    while (std::getline(ss, item, delim))
        elems.push_back(item);
    return elems;
}

std::vector<std::string> split2(const std::string& s, char delim)
{
    std::vector<std::string> elems;
    return split(s, delim, elems);
}

std::string getPathName(const std::string& s)
{
    std::string::size_type slash = s.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // A path directly under the root, such as "/a", gives "", the same as a name without a slash.
    return s.substr(0, slash);
}

std::string validUtf8(const std::string& text)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t k = 0;
    while (k < n) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        // Stays 0 for bytes that cannot begin a sequence (0x80 to 0xC1, 0xF5 and up), which then
        // fail the check below.
        size_t length = 0;
        unsigned long code = 0, least = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++k;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2, code = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, code = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, code = c & 0x07, least = 0x10000;
        }
        // The length test comes first so that the loop never reads past the end when a sequence is
        // cut off.
        bool good = length > 0 && k + length <= n;
        for (size_t j = 1; good && j < length; ++j) {
            const unsigned char next = static_cast<unsigned char>(text[k + j]);
            good = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // `least` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes
        // must reach.
        good = good && code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (good) {
            out.append(text, k, length);
            k += length;
        } else {
            out += kReplacement;
            // Advances a single byte, so a good character after a broken sequence survives: E2 82
            // 41 gives two replacements and then "A".
            ++k;
        }
    }
    return out;
}

std::string jsonQuoted(const std::string& text)
{
    std::string out = "\"";
    // Unsigned matters here: as a negative plain char, a byte from 0x80 up would pass the control
    // character test below and be escaped.
    for (unsigned char c : validUtf8(text)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string isoUtcTime(long long ms)
{
    // The quotient gives the calendar fields and the remainder the three decimals: 1500 becomes
    // 1970-01-01T00:00:01.500Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}
