#include "func.h"

#include <climits>
#include <cstdio>
#include <locale>
#include <sstream>

namespace {

// One int extracted the way `std::istringstream >> int` does it, in the
// classic locale. Returns false for no digit or overflow.
bool extractInt(const std::string& s, int& out)
{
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
    return s.substr(0, slash);
}

void writeLine(const std::string& line)
{
    // std::cout shares stdout's buffer (synchronised with stdio), so one
    // locked write keeps this line whole against every other writer that
    // also writes whole lines.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position just past `end` at or after `from`; the text's size when missing.
size_t skipPast(const std::string& text, size_t from, const char* end)
{
    size_t at = text.find(end, from);
    return at == std::string::npos ? text.size() : at + std::char_traits<char>::length(end);
}

// Scans a tag's attributes from `i` to the closing ">" the way the reader
// does: a quote opens a value only after "=", and that value runs to the
// matching quote. Sets `empty` for "/>". Returns the position past the tag.
size_t scanTag(const std::string& text, size_t i, bool& empty)
{
    const size_t n = text.size();
    empty = false;
    bool afterEquals = false;
    while (i < n) {
        const char c = text[i];
        if (c == '>')
            return i + 1;
        if (c == '/' && i + 1 < n && text[i + 1] == '>') {
            empty = true;
            return i + 2;
        }
        if (afterEquals && (c == '"' || c == '\'')) {
            size_t close = text.find(c, i + 1);
            i = close == std::string::npos ? n : close + 1;
            afterEquals = false;
            continue;
        }
        if (c == '=')
            afterEquals = true;
        else if (!isSpace(c))
            afterEquals = false;
        ++i;
    }
    return n;
}

// "<?xml", in any case.
bool isDeclaration(const std::string& text, size_t i)
{
    if (text.compare(i, 2, "<?") != 0 || i + 5 > text.size())
        return false;
    return (text[i + 2] | 0x20) == 'x' && (text[i + 3] | 0x20) == 'm' && (text[i + 4] | 0x20) == 'l';
}

// An element name starts with a letter or "_"; the reader takes every byte
// from 0x7f up for a letter.
bool startsName(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x7f || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

size_t xmlNestingDepth(const std::string& text)
{
    const size_t n = text.size();
    size_t depth = 0, deepest = 0;
    size_t i = 0;
    while ((i = text.find('<', i)) != std::string::npos) {
        if (text.compare(i, 4, "<!--") == 0) {
            i = skipPast(text, i + 4, "-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            i = skipPast(text, i + 9, "]]>");
        } else if (i + 1 < n && text[i + 1] == '/') {
            if (depth > 0)
                --depth;
            i = skipPast(text, i + 2, ">");
        } else if (isDeclaration(text, i)) {
            // A declaration has quoted attributes like a tag.
            bool empty = false;
            i = scanTag(text, i + 5, empty);
        } else if (i + 1 < n && startsName(text[i + 1])) {
            bool empty = false;
            i = scanTag(text, i + 1, empty);
            // An empty element is a level of its own, just not a parent.
            if (depth + 1 > deepest)
                deepest = depth + 1;
            if (!empty)
                ++depth;
        } else {
            // Anything else after "<" ("<!DOCTYPE", "<?pi", "< x") is read
            // as unknown markup up to the next ">".
            i = skipPast(text, i + 1, ">");
        }
    }
    return deepest;
}

size_t xmlFileNestingDepth(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    std::string text;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    return xmlNestingDepth(text);
}
