// A wall of screens: four players as a 2 x 2 wall (SMILPLAY_WALL,
// SMILPLAY_TILE, SMILPLAY_BEZEL) each show their tile of one canvas; their
// screenshots side by side are one player's screenshot of the same
// presentation on a screen as large as the whole wall, bezels included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr int kWidth = 320, kHeight = 240; // one screen of the wall

struct WallCase {
    const char* name;
    int bezel;
};

class WallE2E : public ::testing::TestWithParam<WallCase> {
protected:
    void SetUp() override
    {
        // A picture of many colours (every pixel of it differs from its
        // neighbours), stretched over a region that crosses both seams, a
        // text that crosses the vertical one, and plain bars along them.
        Image picture;
        picture.width = 48;
        picture.height = 36;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                picture.rgb.insert(
                    picture.rgb.end(),
                    {static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 7), static_cast<uint8_t>((x * y) % 256)});
        ASSERT_TRUE(picture.savePng(dir_.path() + "/grid.png"));
        Image white;
        white.width = white.height = 4;
        white.rgb.assign(4 * 4 * 3, 255);
        ASSERT_TRUE(white.savePng(dir_.path() + "/white.png"));
        const char* opaque = "<animate attributeName='alpha' to='1'/>";
        dir_.write("wall.smil",
                   std::string("<smil><head><layout><root-layout>") +
                       "<regionImage id='grid' left='20' top='15' width='60' height='60'/>"
                       "<regionImage id='bar' left='10' top='80' width='80' height='5'/>"
                       "<regionText id='words' left='30' top='88' width='50' height='10' fontSize='20'/>"
                       "</root-layout></layout></head><body><par>"
                       "<img region='grid' src='grid.png' dur='600'>" +
                       opaque + "</img><img region='bar' src='white.png' dur='600'>" + opaque +
                       "</img><text region='words' dur='600'>ACROSS THE WALL" + opaque + "</text>" + "</par></body></smil>");
        dir_.write("tmp/.keep", "");
    }

    std::unique_ptr<Process> play(VirtualDisplay& display, std::map<std::string, std::string> env)
    {
        ProcessOptions o;
        o.args = {"--file", "wall.smil"};
        o.env = std::move(env);
        o.env["DISPLAY"] = display.name();
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
        o.env["OSG_MULTI_SAMPLES"] = "0";
        o.cwd = dir_.path();
        auto p = std::make_unique<Process>(binary("smilplay"), o);
        EXPECT_TRUE(p->waitForOutput("Starting region flow:", Seconds(60))) << p->out() << p->err();
        return p;
    }

    // A screenshot once the picture on `display` holds still (two shots
    // alike, the text drawn).
    static Image settled(const VirtualDisplay& display)
    {
        Image last;
        Image shot;
        eventually(
            [&] {
                shot = screenshot(display.name());
                const bool same = !last.empty() && shot.rgb == last.rgb && shot.distinctColours() > 8;
                last = shot;
                return same;
            },
            Seconds(30));
        return shot;
    }

    TempDir dir_;
};

TEST_P(WallE2E, FourTilesMakeOnePicture)
{
    const int bezel = GetParam().bezel;
    const int wallWidth = 2 * kWidth + bezel, wallHeight = 2 * kHeight + bezel;

    VirtualDisplay whole(wallWidth, wallHeight);
    ASSERT_TRUE(whole.start());
    auto reference = play(whole, {});
    std::vector<std::unique_ptr<VirtualDisplay>> displays;
    std::vector<std::unique_ptr<Process>> tiles;
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column) {
            displays.push_back(std::make_unique<VirtualDisplay>(kWidth, kHeight));
            ASSERT_TRUE(displays.back()->start());
            tiles.push_back(play(*displays.back(),
                                 {{"SMILPLAY_WALL", "2x2"},
                                  {"SMILPLAY_TILE", std::to_string(column) + "," + std::to_string(row)},
                                  {"SMILPLAY_BEZEL", std::to_string(bezel)}}));
            EXPECT_TRUE(tiles.back()->waitForOutput("wall: tile " + std::to_string(column) + "," + std::to_string(row) +
                                                        " of 2x2, bezel " + std::to_string(bezel) + ", canvas " +
                                                        std::to_string(wallWidth) + " " + std::to_string(wallHeight),
                                                    Seconds(5)))
                << tiles.back()->out();
        }

    const Image full = settled(whole);
    ASSERT_FALSE(full.empty());
    // The stitched picture, the bezels' strips taken from the reference (no
    // screen shows them).
    Image stitched = full;
    const std::string name = GetParam().name;
    for (int t = 0; t < 4; ++t) {
        const Image tile = settled(*displays[t]);
        ASSERT_EQ(tile.width, kWidth);
        const int x0 = (t % 2) * (kWidth + bezel), y0 = (t / 2) * (kHeight + bezel);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const Pixel p = tile.at(x, y);
                uint8_t* out = &stitched.rgb[3 * ((y0 + y) * stitched.width + x0 + x)];
                out[0] = p.r;
                out[1] = p.g;
                out[2] = p.b;
            }
    }

    // Equal, within a pixel of the seams: where a tile's edge cuts a
    // pixel of the picture, filtering may round differently.
    auto nearSeam = [&](int x, int y) {
        for (int edge : {kWidth - 1, kWidth + bezel})
            if (std::abs(x - edge) <= 1)
                return true;
        for (int edge : {kHeight - 1, kHeight + bezel})
            if (std::abs(y - edge) <= 1)
                return true;
        return false;
    };
    long differing = 0, differingAtSeams = 0;
    for (int y = 0; y < wallHeight; ++y)
        for (int x = 0; x < wallWidth; ++x) {
            if (Image::near(stitched.at(x, y), full.at(x, y), 2))
                continue;
            ++(nearSeam(x, y) ? differingAtSeams : differing);
        }
    if (differing > 0 || HasFailure()) {
        full.savePng("wall-" + name + "-reference.png");
        stitched.savePng("wall-" + name + "-stitched.png");
    }
    EXPECT_EQ(differing, 0) << "pixels away from the seams differ (wall-" << name << "-*.png)";
    // Along the seams, most pixels agree too.
    EXPECT_LT(differingAtSeams, (wallWidth + wallHeight) * 3 / 4);
    // The picture does cross the seams: it is on every tile.
    EXPECT_GT(full.distinctColours(), 500u);
    for (auto& p : tiles)
        EXPECT_TRUE(p->running());
}

INSTANTIATE_TEST_SUITE_P(Bezels, WallE2E, ::testing::Values(WallCase{"touching", 0}, WallCase{"bezel", 14}),
                         [](const ::testing::TestParamInfo<WallCase>& info) { return info.param.name; });

} // namespace
