// A wall of screens that shows one presentation together: with SMILPLAY_WALL
// (COLUMNSxROWS), SMILPLAY_TILE (COLUMN,ROW, counted from 0 left to right
// and top to bottom) and SMILPLAY_BEZEL (pixels between two screens, default
// 0) the player lays the show out on the wall's virtual canvas and shows
// only its own tile of it.
//
// The canvas is COLUMNS screens wide and ROWS screens high, with a bezel's
// width of pixels between neighbours that no screen shows: a region that
// crosses a bezel goes on behind it and comes out on the next screen, so
// straight lines stay straight across the wall.
//
// Pure values; any thread. The settings are read once, at start-up.
#pragma once

#include <string>

struct WallSettings {
    bool on = false; // SMILPLAY_WALL given
    int columns = 1, rows = 1; // 1..kMaxScreens each
    int column = 0, row = 0; // this screen's tile, from the top-left
    int bezel = 0; // pixels, 0..kMaxBezel

    static constexpr int kMaxScreens = 16;
    static constexpr int kMaxBezel = 10000;
};

// Reads the texts of SMILPLAY_WALL, SMILPLAY_TILE and SMILPLAY_BEZEL (null:
// unset). False, with `why`, when one of them cannot be read or the tile is
// not on the wall (the player then shows the whole layout on its own
// screen). No SMILPLAY_WALL: true, a wall of one screen (`on` false).
bool wallSettingsFrom(const char* wall, const char* tile, const char* bezel, WallSettings& out, std::string& why);

// The canvas and the part of it that this screen shows, in the overlay's
// pixels: origin at the canvas's bottom-left corner, y upwards.
struct WallView {
    unsigned int canvasWidth = 0, canvasHeight = 0;
    double left = 0.0, bottom = 0.0; // the tile's lower-left corner on the canvas
    double width = 0.0, height = 0.0; // the tile: the screen's size
};
// For a screen of `screenWidth` x `screenHeight` pixels.
WallView wallView(const WallSettings& wall, unsigned int screenWidth, unsigned int screenHeight);
