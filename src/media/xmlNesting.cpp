#include "media/xmlNesting.h"

#include <algorithm>
#include <cctype>
#include <string>

// The count follows the XML reader's own parse step by step (which
// constructs it takes apart, where it steps over whole UTF-8 sequences, where
// it gives up), so that its count of levels is the depth of recursion the
// reader reaches on the same text, and its count of attributes the most the
// reader reads into one element.

namespace {

bool isSpaceByte(unsigned char c)
{
    return std::isspace(c) || c == '\n' || c == '\r';
}
bool isNameStart(unsigned char c)
{
    return c >= 127 || std::isalpha(c) || c == '_';
}
bool isNameByte(unsigned char c)
{
    return c >= 127 || std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
}

// Bytes the reader takes as one character in UTF-8 mode.
size_t utf8Length(unsigned char c)
{
    if (c >= 0xc2 && c <= 0xdf)
        return 2;
    if (c >= 0xe0 && c <= 0xef)
        return 3;
    if (c >= 0xf0 && c <= 0xf4)
        return 4;
    return 1;
}

class NestingScan {
public:
    NestingScan(const std::string& text, XmlEncoding encoding) : s_(text), n_(std::min(text.size(), text.find('\0')))
    {
        if (encoding == XmlEncoding::Utf8)
            utf8_ = encodingKnown_ = true;
    }

    XmlShape run()
    {
        // A byte order mark fixes UTF-8; otherwise the first declaration at
        // the top decides.
        if (startsWith(0, "\xef\xbb\xbf", false))
            utf8_ = encodingKnown_ = true;
        while (pos_ < n_) {
            skipSpace();
            if (pos_ >= n_)
                break;
            if (at(pos_) != '<') {
                // The reader stops at text outside every element.
                if (depth_ == 0)
                    break;
                pos_ += utf8_ ? utf8Length(at(pos_)) : 1;
                continue;
            }
            if (startsWith(pos_, "<?xml", true)) {
                if (!declaration())
                    break;
            } else if (startsWith(pos_, "<!--", false)) {
                skipPast("-->", 4);
            } else if (startsWith(pos_, "<![CDATA[", false)) {
                skipPast("]]>", 9);
            } else if (depth_ > 0 && startsWith(pos_, "</", false)) {
                --depth_;
                skipPast(">");
            } else if (isNameStart(at(pos_ + 1))) {
                if (!element())
                    break;
            } else {
                skipPast(">");
            }
        }
        return shape_;
    }

private:
    unsigned char at(size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : 0; }
    bool startsWith(size_t i, const char* word, bool ignoreCase) const
    {
        for (; *word; ++word, ++i) {
            unsigned char c = at(i), w = static_cast<unsigned char>(*word);
            if (ignoreCase ? std::tolower(c) != std::tolower(w) : c != w)
                return false;
        }
        return true;
    }
    void skipSpace()
    {
        while (pos_ < n_) {
            if (utf8_ &&
                (startsWith(pos_, "\xef\xbb\xbf", false) || startsWith(pos_, "\xef\xbf\xbe", false) ||
                 startsWith(pos_, "\xef\xbf\xbf", false)))
                pos_ += 3;
            else if (isSpaceByte(at(pos_)))
                ++pos_;
            else
                break;
        }
    }
    // Moves past the first `end` from `skip` bytes on.
    void skipPast(const char* end, size_t skip = 1)
    {
        size_t found = s_.find(end, pos_ + skip);
        pos_ = (found == std::string::npos || found >= n_) ? n_ : found + std::char_traits<char>::length(end);
    }
    bool name()
    {
        if (!isNameStart(at(pos_)))
            return false;
        while (pos_ < n_ && isNameByte(at(pos_)))
            ++pos_;
        return pos_ < n_;
    }
    // name = value, the value quoted or bare; `value` receives it.
    bool attribute(std::string* value)
    {
        skipSpace();
        if (!name())
            return false;
        skipSpace();
        if (at(pos_) != '=')
            return false;
        ++pos_;
        skipSpace();
        const unsigned char quote = at(pos_);
        const size_t begin = pos_ + 1;
        if (quote == '"' || quote == '\'') {
            ++pos_;
            while (pos_ < n_ && at(pos_) != quote)
                pos_ += utf8_ ? utf8Length(at(pos_)) : 1;
            if (value)
                value->assign(s_, begin, std::min(pos_, n_) - begin);
            if (pos_ >= n_)
                return false;
            ++pos_;
            return true;
        }
        const size_t bare = pos_;
        while (pos_ < n_ && !isSpaceByte(at(pos_)) && at(pos_) != '/' && at(pos_) != '>') {
            if (at(pos_) == '"' || at(pos_) == '\'')
                return false;
            ++pos_;
        }
        if (value)
            value->assign(s_, bare, pos_ - bare);
        return true;
    }
    bool element()
    {
        // An element is a level of its own from its "<" on (also when it
        // turns out empty or broken), a parent only after its ">".
        shape_.depth = std::max(shape_.depth, depth_ + 1);
        shape_.levels += depth_ + 1;
        ++pos_;
        if (!name())
            return false;
        // The reader looks every attribute up among those before it.
        size_t attributes = 0;
        for (;;) {
            skipSpace();
            if (pos_ >= n_)
                return false;
            if (at(pos_) == '/') {
                if (at(pos_ + 1) != '>')
                    return false;
                pos_ += 2;
                return true;
            }
            if (at(pos_) == '>') {
                ++pos_;
                ++depth_;
                return true;
            }
            if (!attribute(nullptr))
                return false;
            shape_.attributes = std::max(shape_.attributes, ++attributes);
            if (pos_ >= n_)
                return false;
        }
    }
    // Only version, encoding and standalone are read as attributes; anything
    // else is stepped over up to a blank or ">".
    bool declaration()
    {
        pos_ += 5;
        std::string encoding;
        for (;;) {
            if (pos_ >= n_)
                return false;
            if (at(pos_) == '>') {
                ++pos_;
                break;
            }
            skipSpace();
            if (startsWith(pos_, "version", true) || startsWith(pos_, "standalone", true)) {
                if (!attribute(nullptr))
                    return false;
            } else if (startsWith(pos_, "encoding", true)) {
                if (!attribute(&encoding))
                    return false;
            } else {
                while (pos_ < n_ && at(pos_) != '>' && !isSpaceByte(at(pos_)))
                    ++pos_;
            }
        }
        if (depth_ == 0 && !encodingKnown_) {
            NestingScan probe(encoding, XmlEncoding::Detect);
            utf8_ = encoding.empty() || probe.startsWith(0, "UTF-8", true) || probe.startsWith(0, "UTF8", true);
            encodingKnown_ = true;
        }
        return true;
    }

    const std::string& s_;
    const size_t n_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    XmlShape shape_;
    bool utf8_ = false;
    bool encodingKnown_ = false;
};

} // namespace

XmlShape xmlShape(const std::string& text, XmlEncoding encoding)
{
    return NestingScan(text, encoding).run();
}

size_t xmlNestingDepth(const std::string& text)
{
    return xmlShape(text).depth;
}
