// Marker zones: the zone file and the look-up from a position to a page.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/markerZones.h"
#include "harness.h"

namespace {

// Two zones side by side and a third that overlaps the first; noMarker 9.
const char* const kZones = R"(<zones noMarker="9">
  <!-- left and right halves of a 4:3 picture -->
  <zone left="0" top="0" width="500" height="750" page="1"/>
  <zone left="500" top="0" width="500" height="750" page="2"/>
  <zone left="100" top="100" width="100" height="100" page="3"/>
</zones>
)";

// A zone covers its left and top edge but not the far ones: left 0 with width 500 covers the
// columns 0 to 499, and 500 belongs to the neighbour. That way zones side by side neither overlap
// nor leave a gap.
TEST(MarkerZones, LookUp)
{
    harness::TempDir dir;
    MarkerZones zones;
    std::string why;
    ASSERT_TRUE(readMarkerZones(dir.write("z.xml", kZones), zones, why)) << why;
    // Must hold before the zones are picked by index further down.
    ASSERT_EQ(zones.zones.size(), 3u);
    // Accepted although the file has no page 9 among its zones: without a count of presentations,
    // pages are not checked against a list.
    EXPECT_EQ(zones.noMarkerPage, std::optional<int>(9));

    const struct {
        const char* name;
        int x, y;
        std::optional<int> page;
    } cases[] = {
        {"top-left corner", 0, 0, 1},
        {"last column of the left zone", 499, 10, 1},
        {"first column of the right zone", 500, 10, 2},
        {"last pixel of the right zone", 999, 749, 2},
        {"below every zone", 999, 750, std::nullopt},
        {"right of every zone", 1000, 0, std::nullopt},
        {"overlap: the first listed wins", 150, 150, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zones.pageAt(c.x, c.y), c.page) << c.name;

    // Listed first, the small zone wins inside itself.
    MarkerZones reordered;
    // Index 2 is the small zone, now put before the two large ones. The same position gave page 1
    // in the file's order.
    reordered.zones = {zones.zones[2], zones.zones[0], zones.zones[1]};
    EXPECT_EQ(reordered.pageAt(150, 150), std::optional<int>(3));
    // The small zone starts at 100 and is 100 wide, so 199 is its last column and 200 falls to the
    // large zone beneath.
    EXPECT_EQ(reordered.pageAt(200, 150), std::optional<int>(1)); // just past its right edge
}

TEST(MarkerZones, TheExampleReads)
{
    MarkerZones zones;
    std::string why;
    ASSERT_TRUE(readMarkerZones(harness::sourceDir() + "/examples/marker/zones.xml", zones, why)) << why;
    // 500 is the first column of the right half, so this also notices if the border between the
    // zones of the example moves.
    EXPECT_EQ(zones.pageAt(500, 375), std::optional<int>(2));
    // Page 0 is a real page here and not the same as having no such page, which is why the value
    // is optional.
    EXPECT_EQ(zones.noMarkerPage, std::optional<int>(0));
}

TEST(MarkerZones, WithoutNoMarkerThePageStays)
{
    harness::TempDir dir;
    MarkerZones zones;
    std::string why;
    // The blank in left=" 0" is intended: blanks before a number are accepted.
    ASSERT_TRUE(readMarkerZones(
        dir.write("z.xml", R"(<zones><zone left=" 0" top="0" width="10" height="10" page="0"/></zones>)"), zones, why))
        << why;
    // Left out of the file, the value stays empty and does not fall back to page 0.
    EXPECT_FALSE(zones.noMarkerPage);
    EXPECT_EQ(zones.pageAt(9, 9), std::optional<int>(0));
}

TEST(MarkerZones, BadFilesSayWhereAndWhat)
{
    harness::TempDir dir;
    const struct {
        const char* name;
        std::string content;
        // The message starts with the path. A problem at a known place goes on with the line, one
        // of the whole file with a colon.
        std::string why; // after the file's path
    } cases[] = {
        {"not XML", "<zones>\n<zone", " line 2: not XML ("},
        {"other root", "<zone/>", ": the root element is not \"zones\""},
        {"no zone", "<zones noMarker=\"1\"/>", ": no zone"},
        {"missing page", "<zones>\n\n<zone left=\"0\" top=\"0\" width=\"5\" height=\"5\"/></zones>",
         " line 3: zone without \"page\""},
        {"negative", "<zones><zone left=\"-5\" top=\"0\" width=\"5\" height=\"5\" page=\"1\"/></zones>",
         " line 1: \"left\" is not a whole number of 0 or more: -5"},
        {"fraction", "<zones><zone left=\"0\" top=\"0\" width=\"5.5\" height=\"5\" page=\"1\"/></zones>",
         " line 1: \"width\" is not a whole number of 0 or more: 5.5"},
        {"too large", "<zones><zone left=\"0\" top=\"0\" width=\"5\" height=\"5\" page=\"99999999999\"/></zones>",
         " line 1: \"page\" is not a whole number of 0 or more: 99999999999"},
        {"empty zone", "<zones><zone left=\"0\" top=\"0\" width=\"0\" height=\"5\" page=\"1\"/></zones>",
         " line 1: zone of width or height 0"},
        {"bad noMarker",
         "<zones noMarker=\"none\"><zone left=\"0\" top=\"0\" width=\"5\" height=\"5\" page=\"1\"/></zones>",
         " line 1: \"noMarker\" is not a page number: none"},
        {"typo in an element", "<zones>\n<zoen left=\"0\"/></zones>",
         " line 2: only \"zone\" elements belong in \"zones\" (found \"zoen\")"},
        // The list of the player holds 3 presentations: pages 0 to 2.
        {"page beyond the list",
         "<zones>\n<zone left=\"0\" top=\"0\" width=\"5\" height=\"5\" page=\"2\"/>\n"
         "<zone left=\"5\" top=\"0\" width=\"5\" height=\"5\" page=\"3\"/></zones>",
         " line 3: page 3 is not in the presentation list (3 presentations)"},
        {"noMarker beyond the list",
         "<zones noMarker=\"7\"><zone left=\"0\" top=\"0\" width=\"5\" height=\"5\" page=\"1\"/></zones>",
         " line 1: page 7 is not in the presentation list (3 presentations)"},
    };
    for (const auto& c : cases) {
        // The same file is written anew for each case, so the path in the messages stays the same.
        const std::string path = dir.write("bad.xml", c.content);
        MarkerZones zones;
        std::string why;
        // The 3 is the number of presentations, which makes 2 the highest page allowed, for the
        // zones and for noMarker alike.
        EXPECT_FALSE(readMarkerZones(path, zones, why, 3)) << c.name;
        // Compares only as much as the case gives, because the text after "not XML (" comes from
        // the XML parser.
        EXPECT_EQ(why.substr(0, path.size() + c.why.size()), path + c.why) << c.name;
    }
    MarkerZones zones;
    std::string why;
    // A file that cannot be opened is reported without a line, and here the whole message is
    // compared.
    EXPECT_FALSE(readMarkerZones(dir.path() + "/missing.xml", zones, why));
    EXPECT_EQ(why, dir.path() + "/missing.xml: cannot be read");
}

} // namespace
