/*
 * Reads one screen's place in a wall of equal screens from three texts, then works out which part
 * of the whole canvas that screen shows. wallSettingsFrom checks wall, tile and bezel in that
 * order, because the tile's range depends on the wall's size. It stops at the first problem with a
 * reason in `why`, and writes `out` only on success. wallView does plain arithmetic on such a
 * result and checks nothing itself.
 */
#include "base/videoWall.h"

#include <cstdlib>

namespace {

// A whole number of at most 5 digits in [low, high].
bool readInt(const std::string& text, int low, int high, int& out)
{
    // Five digits at most keep the value within int for atoi, which reports no overflow; signs and
    // blanks are refused too.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::atoi(text.c_str());
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

// "AsepB" with both whole numbers in [low, high].
bool readPair(const std::string& text, char sep, int low, int high, int& a, int& b)
{
    // Cuts at the first separator, so "2x3x4" fails on the digits of "3x4". `a` may already be set
    // when `b` fails, which is why the caller parses into a local result.
    const size_t at = text.find(sep);
    return at != std::string::npos && readInt(text.substr(0, at), low, high, a) &&
        readInt(text.substr(at + 1), low, high, b);
}

} // namespace

bool wallSettingsFrom(const char* wall, const char* tile, const char* bezel, WallSettings& out, std::string& why)
{
    WallSettings result;
    const std::string wallText = wall ? wall : "";
    const std::string tileText = tile ? tile : "";
    const std::string bezelText = bezel ? bezel : "";
    if (wallText.empty()) {
        if (!tileText.empty() || !bezelText.empty()) {
            why = "SMILPLAY_TILE and SMILPLAY_BEZEL need SMILPLAY_WALL";
            return false;
        }
        out = result;
        return true;
    }
    std::string wallLower = wallText;
    for (char& c : wallLower)
        if (c == 'X')
            c = 'x';
    if (!readPair(wallLower, 'x', 1, WallSettings::kMaxScreens, result.columns, result.rows)) {
        why = "SMILPLAY_WALL is not COLUMNSxROWS (1.." + std::to_string(WallSettings::kMaxScreens) +
            " each): " + wallText;
        return false;
    }
    if (tileText.empty()) {
        why = "SMILPLAY_WALL needs SMILPLAY_TILE (COLUMN,ROW)";
        return false;
    }
    // The fixed limit is checked first, then the wall's own size: a 2x2 wall takes "1,1" but
    // refuses "2,0".
    if (!readPair(tileText, ',', 0, WallSettings::kMaxScreens - 1, result.column, result.row) ||
        result.column >= result.columns || result.row >= result.rows) {
        why = "SMILPLAY_TILE is not COLUMN,ROW of the wall (0.." + std::to_string(result.columns - 1) + ",0.." +
            std::to_string(result.rows - 1) + "): " + tileText;
        return false;
    }
    if (!bezelText.empty() && !readInt(bezelText, 0, WallSettings::kMaxBezel, result.bezel)) {
        why = "SMILPLAY_BEZEL is not a number of pixels (0.." + std::to_string(WallSettings::kMaxBezel) +
            "): " + bezelText;
        return false;
    }
    result.on = true;
    out = result;
    return true;
}

WallView wallView(const WallSettings& wall, unsigned int screenWidth, unsigned int screenHeight)
{
    WallView view;
    const unsigned int bezel = static_cast<unsigned int>(wall.bezel);
    // Bezels count only between screens: three columns of 1920 with a bezel of 20 make 3 * 1920 +
    // 2 * 20 = 5800, and column 1 starts at 1940.
    view.canvasWidth = screenWidth * wall.columns + bezel * (wall.columns - 1);
    view.canvasHeight = screenHeight * wall.rows + bezel * (wall.rows - 1);
    view.width = screenWidth;
    view.height = screenHeight;
    view.left = static_cast<double>(wall.column) * (screenWidth + bezel);
    // Rows count from the top; the overlay's y from the bottom.
    view.bottom = static_cast<double>(wall.rows - 1 - wall.row) * (screenHeight + bezel);
    return view;
}
