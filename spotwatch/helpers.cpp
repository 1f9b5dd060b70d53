#include "helpers.h"

#include <locale>
#include <sstream>

namespace spotwatch {

namespace {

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

std::string convertToString(int i)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << i;
    return out.str();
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

} // namespace spotwatch
