// The settings table: one parse rule per type, the bad value line, reading a
// program's settings, and the README's tables and every program's --help
// against the table.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "harness.h"

namespace {

using testing::HasSubstr;

// An environment of its own for readSettings.
struct Environment {
    // The lookup hands out pointers into these strings, so the map must stay unchanged while such
    // a pointer is in use.
    std::map<std::string, std::string> values;
    // The returned function captures this object by its address, so it must not be called after
    // the Environment is gone. Like getenv it gives nullptr for a name that is not set; a name set
    // to "" gives a pointer to an empty string, so the two cases stay distinct for the reader.
    SettingLookup lookup() const
    {
        return [this](const char* name) -> const char* {
            auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    }
};

// Reads settings from the given map instead of the process's environment, so the tests neither see
// nor leave real variables. `program` is a set of bits: kSmilplay | kSpotwatch reads the settings
// of both.
Settings readFrom(unsigned program, std::map<std::string, std::string> values)
{
    // A named local, because the lookup points back into it and it has to live until readSettings
    // returns.
    Environment env{std::move(values)};
    return readSettings(program, env.lookup());
}

// ---------------------------------------------------------------- the rules

// One table of texts per type: what each reads as, or that it is bad. The
// same bad texts (an exponent, a sign, empty, huge, trailing junk, out of
// range) are bad for every number.
TEST(SettingRules, WholeNumbers)
{
    // The range passed below is 1 to 1048576 with both ends included: "0" and "1048577" fail by
    // range alone, the other bad texts by their form. Leading zeros are allowed, so "007" reads as
    // 7, but spaces on either side are not.
    const struct {
        const char* text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"256", true, 256},    {"1", true, 1},     {"1048576", true, 1048576},
        {"007", true, 7},      {"1e3", false, 0},  {"-5", false, 0},
        {"+5", false, 0},      {"", false, 0},     {"99999999999999999999999999", false, 0},
        {"256MB", false, 0},   {" 256", false, 0}, {"256 ", false, 0},
        {"2.5", false, 0},     {"0x10", false, 0}, {"0", false, 0},
        {"1048577", false, 0},
    };
    for (const auto& c : cases) {
        // No row reads as 12345, so finding it afterwards shows that a refused text left the
        // output untouched.
        std::uint64_t value = 12345;
        EXPECT_EQ(parseWholeNumber(c.text, 1, 1048576, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << '"';
    }
}

TEST(SettingRules, DecimalNumbers)
{
    // The range is 0.001 to 86400 with both ends included; "0.0009" and "86400.5" lie just
    // outside. A point needs digits on both sides, so ".5" and "5." are bad, and a comma is no
    // decimal point. The very long text is a 1 followed by hundreds of zeros: its form is right,
    // its size is not.
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"5", true, 5.0},
        {"0.5", true, 0.5},
        {"0.001", true, 0.001},
        {"86400", true, 86400.0},
        {"030.250", true, 30.25},
        {"1e3", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0",
         false, 0},
        {"5s", false, 0},
        {" 5", false, 0},
        {".5", false, 0},
        {"5.", false, 0},
        {"1.2.3", false, 0},
        {"1,5", false, 0},
        {"nan", false, 0},
        {"inf", false, 0},
        {"0x10", false, 0},
        {"0", false, 0},
        {"0.0009", false, 0},
        {"86400.5", false, 0},
    };
    for (const auto& c : cases) {
        // Below the range, so it cannot be mistaken for a value that was read.
        double value = -7.0;
        EXPECT_EQ(parseDecimalNumber(c.text, 0.001, 86400, value), c.ok) << '"' << c.text << '"';
        // The comparison is exact: for "0.001" the parser has to give the very double that the
        // literal 0.001 stands for.
        EXPECT_EQ(value, c.ok ? c.value : -7.0) << '"' << c.text << '"';
    }
}

TEST(SettingRules, ListenAddresses)
{
    const struct {
        const char* text;
        int defaultPort; // 0: a port is needed
        bool ok;
        const char* address;
        int port;
    } cases[] = {
        {"127.0.0.1", 20400, true, "127.0.0.1", 20400},
        {"0.0.0.0", 20400, true, "0.0.0.0", 20400},
        {"192.168.1.20:30000", 20400, true, "192.168.1.20", 30000},
        {"127.0.0.1:1", 20400, true, "127.0.0.1", 1},
        {"127.0.0.1:65535", 0, true, "127.0.0.1", 65535},
        {"8080", 0, true, "127.0.0.1", 8080},
        {"30000", 20400, true, "127.0.0.1", 30000},
        {"127.0.0.1", 0, false, "", 0}, // no default port: one is needed
        {"", 20400, false, "", 0},
        {"1e3", 0, false, "", 0},
        {"-80", 0, false, "", 0},
        {"0", 0, false, "", 0},
        {"65536", 0, false, "", 0},
        {"127.0.0.1:123456", 20400, false, "", 0},
        {"localhost", 20400, false, "", 0},
        {"localhost:8080", 0, false, "", 0},
        {"everywhere:20400", 20400, false, "", 0},
        {"127.0.0.1:", 20400, false, "", 0},
        {":20400", 20400, false, "", 0},
        {"127.0.0.1:http", 20400, false, "", 0},
        {"127.0.0.1:+80", 20400, false, "", 0},
        {"127.0.0.1:80 ", 20400, false, "", 0},
        {"127.0.0.1:1:2", 20400, false, "", 0},
        {" 127.0.0.1", 20400, false, "", 0},
        {"1.2.3", 20400, false, "", 0},
        {"256.0.0.1", 20400, false, "", 0},
        {"::1", 20400, false, "", 0},
    };
    for (const auto& c : cases) {
        ListenAddress a{"unchanged", -1};
        EXPECT_EQ(parseListenAddress(c.text, c.defaultPort, a), c.ok) << '"' << c.text << '"';
        if (c.ok)
            EXPECT_EQ(a, (ListenAddress{c.address, c.port})) << '"' << c.text << '"';
        else
            EXPECT_EQ(a, (ListenAddress{"unchanged", -1})) << '"' << c.text << '"';
    }
}

TEST(SettingRules, Hosts)
{
    // Here names are allowed, unlike in a listen address, and the port is optional, but after a
    // colon it has to be a whole number from 1 to 65535. A scheme or a path makes the text bad.
    // Brackets are what tells the colons of an IPv6 address from the one before the port.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"localhost", true},
        {"archive.example.org", true},
        {"archive-2.local:8080", true},
        {"127.0.0.1:20480", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"my_host:80", true},
        {"", false},
        {"http://archive", false},
        {"archive/path", false},
        {"archive:0", false},
        {"archive:65536", false},
        {"archive:1e3", false},
        {"archive:-80", false},
        {"archive:", false},
        {":80", false},
        {"a b", false},
        {"-archive", false},
        {".archive", false},
        {"archive:80x", false},
        {"::1", false}, // IPv6 only in brackets
        {"[::1", false},
        {"[zz]:80", false},
        {"[::1]80", false},
        {"[::1]:", false},
    };
    for (const auto& c : cases) {
        std::string host = "unchanged";
        EXPECT_EQ(parseHost(c.text, host), c.ok) << '"' << c.text << '"';
        // An accepted text comes back whole, with its port and brackets: "[::1]:8080" stays
        // "[::1]:8080" and is not split.
        EXPECT_EQ(host, c.ok ? std::string(c.text) : "unchanged") << '"' << c.text << '"';
    }
}

TEST(SettingRules, FrameStalls)
{
    // Both halves are needed, a whole frame number from 1 and decimal seconds from 0.001 to 3600:
    // "90" lacks the seconds, "9:0" is below their range and "9:3601" above it.
    const struct {
        const char* text;
        bool ok;
        long frame;
        double seconds;
    } cases[] = {
        {"90:3", true, 90, 3.0}, {"1:0.5", true, 1, 0.5}, {"", false, 0, 0},    {"90", false, 0, 0},
        {"0:3", false, 0, 0},    {"-1:3", false, 0, 0},   {"9:x", false, 0, 0}, {"9:3s", false, 0, 0},
        {"x:3", false, 0, 0},    {"9:1e3", false, 0, 0},  {"9:0", false, 0, 0}, {"9:3601", false, 0, 0},
        {"9:3:1", false, 0, 0},  {"1e3:3", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Neither number occurs in a good row. For "9:x" the frame alone would read well, yet it
        // must stay 77: both fields are set or none.
        FrameStall s{77, 7.0};
        EXPECT_EQ(parseFrameStall(c.text, 0.001, 3600, s), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(s.frame, c.ok ? c.frame : 77) << '"' << c.text << '"';
        EXPECT_EQ(s.seconds, c.ok ? c.seconds : 7.0) << '"' << c.text << '"';
    }
}

// ---------------------------------------------------------------- reading

// The same text "1e3" is bad for every number, with one line each that says
// what was wrong and what is used instead; the values keep their defaults.
TEST(ReadSettings, OneRuleAndOneLineForEveryBadValue)
{
    // 1000 would lie in the range of each of the three settings given "1e3", so they are refused
    // for their form and not their size. The zone file is a good value and gives no line; it is
    // there to show that a bad interval does not turn the marker source off.
    const Settings s = readFrom(kSmilplay,
                                {{"SMILPLAY_MAX_FILE_MB", "1e3"},
                                 {"SMILPLAY_ARCHIVE_MAX_ITEMS", "1e3"},
                                 {"SMILPLAY_MARKER_INTERVAL_MS", "1e3"},
                                 {"SMILPLAY_MARKER_ZONES", "zones.xml"},
                                 {"SMILPLAY_ARCHIVE_TIMEOUT", "-1"},
                                 {"SMILPLAY_MAX_FPS", "144fps"},
                                 {"SMILPLAY_ARCHIVE", "http://archive"}});
    // ElementsAre also fixes the order of the lines, which is neither the order given above nor
    // the sorted order of the map. Reading the settings in another order would fail here.
    EXPECT_THAT(
        s.problems,
        testing::ElementsAre(
            "ERROR setting SMILPLAY_MAX_FPS=\"144fps\": not a decimal number from 0 to 1000; using 60",
            "ERROR setting SMILPLAY_MAX_FILE_MB=\"1e3\": not a whole number from 1 to 1048576; using 256",
            "ERROR setting SMILPLAY_ARCHIVE=\"http://archive\": not \"host\" or \"host:port\" (a host name, "
            "an IPv4 address or an [IPv6 address]; a port from 1 to 65535); using localhost",
            "ERROR setting SMILPLAY_ARCHIVE_TIMEOUT=\"-1\": not a decimal number from 0.001 to 86400; using 30",
            "ERROR setting SMILPLAY_ARCHIVE_MAX_ITEMS=\"1e3\": not a whole number from 1 to 1000000; using 1000",
            "ERROR setting SMILPLAY_MARKER_INTERVAL_MS=\"1e3\": not a whole number from 10 to 10000; using 100"));
    const Settings defaults;
    EXPECT_EQ(s.maxFrameRate, 60.0);
    EXPECT_EQ(s.media.maxFileMb, defaults.media.maxFileMb);
    // The default equals what "1e3" would mean as a number, so this value alone cannot tell a
    // refusal from a reading; the line above does.
    EXPECT_EQ(s.archive.maxItems, 1000);
    EXPECT_EQ(s.archive.transferTimeout, 30.0);
    EXPECT_EQ(s.archive.address, "localhost");
    // The marker source stays on, at its default interval.
    EXPECT_EQ(s.marker.zoneFile, "zones.xml");
    EXPECT_EQ(s.marker.interval, std::chrono::milliseconds(100));
    // A bad value that has a default to fall back on does not end the program; a bad
    // SPOTWATCH_LISTEN_PORT does, as the next test shows.
    EXPECT_FALSE(s.endProgram);
}

// What a bad value must not open stays off, whatever else is set; the line
// says so.
TEST(ReadSettings, WhatABadValueMustNotOpenStaysOff)
{
    const struct {
        const char* name;
        unsigned program;
        std::map<std::string, std::string> env;
        std::string line;
        // What counts as off differs by feature: no listen address, an empty zone file, stall
        // frame 0, or endProgram set. In the marker row the zone file is given and good, so the
        // bad reply port has to clear it.
        std::function<bool(const Settings&)> off;
    } cases[] = {
        {"page commands",
         kSmilplay,
         {{"SMILPLAY_PAGE_LISTEN", "everywhere:20400"}},
         "ERROR setting SMILPLAY_PAGE_LISTEN=\"everywhere:20400\": not \"port\", \"address\" or \"address:port\" (an "
         "IPv4 address, a port from 1 to 65535); page commands are off",
         [](const Settings& s) { return !s.pageListen; }},
        {"status page",
         kSmilplay,
         {{"SMILPLAY_STATUS_LISTEN", "127.0.0.1"}},
         "ERROR setting SMILPLAY_STATUS_LISTEN=\"127.0.0.1\": not \"port\" or \"address:port\" (an IPv4 address, a "
         "port from 1 to 65535); the status page is off",
         [](const Settings& s) { return !s.statusListen; }},
        {"marker answers",
         kSmilplay,
         {{"SMILPLAY_MARKER_REPLY_PORT", "70000"}, {"SMILPLAY_MARKER_ZONES", "zones.xml"}},
         "ERROR setting SMILPLAY_MARKER_REPLY_PORT=\"70000\": not a whole number from 1 to 65535; the marker source "
         "is off",
         [](const Settings& s) { return s.marker.zoneFile.empty(); }},
        {"test stall",
         kSmilplay,
         {{"SMILPLAY_TEST_STALL", "90"}},
         "ERROR setting SMILPLAY_TEST_STALL=\"90\": not \"frame:seconds\" (a frame from 1 to 1000000000, seconds from "
         "0.001 to 3600); no stall",
         [](const Settings& s) { return s.stall.frame == 0; }},
        {"spotwatch's service",
         kSpotwatch,
         {{"SPOTWATCH_LISTEN_PORT", "1e3"}},
         "ERROR setting SPOTWATCH_LISTEN_PORT=\"1e3\": not a whole number from 1 to 65535; spotwatch ends",
         [](const Settings& s) { return s.endProgram; }},
    };
    for (const auto& c : cases) {
        const Settings s = readFrom(c.program, c.env);
        // Exactly one line: a second message about the same value would fail too.
        EXPECT_THAT(s.problems, testing::ElementsAre(c.line)) << c.name;
        EXPECT_TRUE(c.off(s)) << c.name;
    }
}

TEST(ReadSettings, GoodValuesReachTheirFields)
{
    // Several values sit on the lower end of their range, where a check that is off by one would
    // show: 0 for the frame rate, 1 for the file size, 10 for the interval. They also differ from
    // the defaults 60, 256 and 100, so a field that was never written cannot pass.
    const Settings s = readFrom(kSmilplay,
                                {{"SMILPLAY_THUMBNAILS", "/srv/thumbs"},
                                 {"SMILPLAY_PAGE_LISTEN", "0.0.0.0"},
                                 {"SMILPLAY_STATUS_LISTEN", "8080"},
                                 {"SMILPLAY_MAX_FPS", "0"},
                                 {"SMILPLAY_PLAYLOG", "play.log"},
                                 {"SMILPLAY_TEST_STALL", "12:0.5"},
                                 {"SMILPLAY_PICTURE_CACHE_MB", "0"},
                                 {"SMILPLAY_MAX_PIXELS", "1000000"},
                                 {"SMILPLAY_MAX_FILE_MB", "1"},
                                 {"SMILPLAY_MAX_DOCUMENT_MB", "2"},
                                 {"SMILPLAY_ARCHIVE", "[::1]:20480"},
                                 {"SMILPLAY_ARCHIVE_CONNECT_TIMEOUT", "0.25"},
                                 {"SMILPLAY_ARCHIVE_TIMEOUT", "2"},
                                 {"SMILPLAY_ARCHIVE_CACHE", "cache"},
                                 {"SMILPLAY_ARCHIVE_MAX_ANSWER_MB", "0.5"},
                                 {"SMILPLAY_ARCHIVE_MAX_RECORDS", "3"},
                                 {"SMILPLAY_ARCHIVE_MAX_ITEMS", "4"},
                                 {"SMILPLAY_MARKER_ZONES", "zones.xml"},
                                 {"SMILPLAY_MARKER_ASK_PORT", "30400"},
                                 {"SMILPLAY_MARKER_REPLY_PORT", "30401"},
                                 {"SMILPLAY_MARKER_INTERVAL_MS", "10"},
                                 // Not smilplay's: not read.
                                 {"SPOTWATCH_LISTEN_PORT", "1e3"}});
    // The part after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    EXPECT_EQ(s.thumbnails, "/srv/thumbs");
    // A bare address gets the default port 20400; in the next line a bare port gets the loopback
    // address.
    EXPECT_EQ(s.pageListen, (ListenAddress{"0.0.0.0", 20400}));
    EXPECT_EQ(s.statusListen, (ListenAddress{"127.0.0.1", 8080}));
    EXPECT_EQ(s.maxFrameRate, 0.0);
    EXPECT_EQ(s.playLog, "play.log");
    EXPECT_EQ(s.stall.frame, 12);
    EXPECT_EQ(s.stall.seconds, 0.5);
    EXPECT_EQ(s.media.pictureCacheMb, 0u);
    EXPECT_EQ(s.media.maxPixels, 1000000u);
    EXPECT_EQ(s.media.maxFileMb, 1u);
    EXPECT_EQ(s.media.maxDocumentMb, 2u);
    EXPECT_EQ(s.archive.address, "[::1]:20480");
    EXPECT_EQ(s.archive.connectTimeout, 0.25);
    EXPECT_EQ(s.archive.transferTimeout, 2.0);
    EXPECT_EQ(s.archive.cacheDirectory, "cache");
    EXPECT_EQ(s.archive.maxAnswerMb, 0.5);
    EXPECT_EQ(s.archive.maxRecords, 3);
    EXPECT_EQ(s.archive.maxItems, 4);
    EXPECT_EQ(s.marker.zoneFile, "zones.xml");
    EXPECT_EQ(s.marker.askPort, 30400);
    EXPECT_EQ(s.marker.replyPort, 30401);
    EXPECT_EQ(s.marker.interval, std::chrono::milliseconds(10));
    EXPECT_FALSE(s.endProgram);
    // The bad "1e3" given above for this port left no problem line, and the field still holds its
    // default.
    EXPECT_EQ(s.spotwatch.listenPort, 20400);

    // The same the other way round: spotwatch does not read SMILPLAY_MAX_FPS, so "fast" gives no
    // line.
    const Settings w = readFrom(kSpotwatch,
                                {{"SPOTWATCH_SOURCE", "clip.avi"},
                                 {"SPOTWATCH_LISTEN_PORT", "30400"},
                                 {"SPOTWATCH_REPLY_PORT", "30401"},
                                 {"SMILPLAY_MAX_FPS", "fast"}});
    EXPECT_TRUE(w.problems.empty()) << w.problems.front();
    EXPECT_EQ(w.spotwatch.source, "clip.avi");
    EXPECT_EQ(w.spotwatch.listenPort, 30400);
    EXPECT_EQ(w.spotwatch.replyPort, 30401);
}

// Unset and empty are the default; a value that is not one line is quoted so
// that its line stays one.
TEST(ReadSettings, EmptyIsTheDefaultAndTheValueIsQuotedOnOneLine)
{
    std::map<std::string, std::string> empty;
    // Filled from the table itself, so a setting added there is covered without a change here.
    for (const SettingInfo& i : settingsTable())
        empty[i.name] = "";
    // The three bits together have the settings of these programs read in one call.
    const Settings s = readFrom(kSmilplay | kLayoutbench | kSpotwatch, empty);
    EXPECT_TRUE(s.problems.empty());
    for (const SettingInfo& i : settingsTable())
        EXPECT_EQ(i.describe(s), i.defaultText) << i.name;

    // The value is 6, a newline, 0, a quote, a backslash, the byte 1 and 200 nines. The nines are
    // a separate string because inside the literal they would be taken as further digits of the \x
    // escape.
    const Settings bad = readFrom(kLayoutbench, {{"SMILPLAY_MAX_FPS", "6\n0\"\\\x01" + std::string(200, '9')}});
    // Stops the test here if the count is wrong, since the next check reads element 0.
    ASSERT_EQ(bad.problems.size(), 1u);
    // The quoted value is cut after 100 characters, counted before escaping: the 6 leading ones
    // and 94 nines, then "...". The newline and the byte 1 appear as \x0a and \x01, and the quote
    // and the backslash get a backslash in front.
    EXPECT_EQ(bad.problems[0],
              "ERROR setting SMILPLAY_MAX_FPS=\"6\\x0a0\\\"\\\\\\x01" + std::string(94, '9') +
                  "...\": not a decimal number from 0 to 1000; using 60");
}

// The table and the typed value agree: every default the table shows is the
// value a default Settings holds, and reads back as itself.
TEST(SettingsTable, DefaultsAreTheValuesDefaults)
{
    const Settings defaults;
    std::set<std::string> names;
    for (const SettingInfo& i : settingsTable()) {
        // insert gives false in `second` when the name is already in the set, so a name listed
        // twice fails here.
        EXPECT_TRUE(names.insert(i.name).second) << "twice: " << i.name;
        // With start position 0, rfind can match at the beginning only, which makes this a test
        // for the prefix.
        const bool spotwatch = std::string(i.name).rfind("SPOTWATCH_", 0) == 0;
        EXPECT_TRUE(spotwatch || std::string(i.name).rfind("SMILPLAY_", 0) == 0) << i.name;
        // Prefix and program bits must agree in both directions: a SPOTWATCH_ setting belongs to
        // spotwatch alone, and no other setting has exactly that bit. The README test relies on
        // such a split for its two tables.
        EXPECT_EQ(spotwatch, i.programs == kSpotwatch) << i.name;
        EXPECT_EQ(i.describe(defaults), i.defaultText) << i.name;
        EXPECT_FALSE(std::string(i.help).empty()) << i.name;
        // The help text goes into one row of the README and one line of --help, and a line break
        // would tear both.
        EXPECT_EQ(std::string(i.help).find('\n'), std::string::npos) << i.name;
        // Defaults shown as "off" and those of paths are not read back. The others must read
        // without a problem line and be described by the same text again.
        if (std::string(i.defaultText) == "off" || i.type == SettingType::Path)
            continue;
        // Read with the setting's own program bits; with those of another program the value would
        // be ignored and the check would show nothing.
        const Settings read = readFrom(i.programs, {{i.name, i.defaultText}});
        EXPECT_TRUE(read.problems.empty()) << i.name;
        EXPECT_EQ(i.describe(read), i.defaultText) << i.name;
    }
}

// ---------------------------------------------------------------- README, --help

struct ReadmeRow {
    // The fourth column, the meaning, is not kept, so the README's wording there is not compared
    // with the help text.
    std::string name, value, defaultText;
};

// Splits one table row into its cells, without the spaces around them: "| a | b |" gives "a" and
// "b". The line must not be empty; readmeTables passes only lines that begin with a bar.
std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out;
    // Without the leading bar, which would otherwise give an empty first cell. The closing bar
    // adds none, because getline finds nothing after it.
    std::stringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) {
        const size_t first = cell.find_first_not_of(' ');
        const size_t last = cell.find_last_not_of(' ');
        // A cell of spaces alone has no first character to cut from and becomes "".
        out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return out;
}

// Backticks and quotes are the README's formatting.
std::string plain(std::string text)
{
    // Applied to the README's cells and to the expected texts alike, so a default written as `off`
    // equals a plain off.
    std::string out;
    for (char c : text)
        if (c != '`' && c != '"')
            out += c;
    return out;
}

// The README's settings tables: those with the columns variable, value,
// default, meaning.
std::vector<std::vector<ReadmeRow>> readmeTables()
{
    // If the README cannot be opened, the loop does not run and the result is empty; the test's
    // check for two tables then fails.
    std::ifstream in(harness::sourceDir() + "/README.md");
    std::vector<std::vector<ReadmeRow>> tables;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        // A line that does not begin with a bar ends the table, so the next one needs its own
        // header.
        if (line.rfind("|", 0) != 0) {
            inTable = false;
            continue;
        }
        const std::vector<std::string> c = cells(line);
        // Rows under any other header are passed over, because inTable is still false for them.
        if (!inTable && c == std::vector<std::string>{"variable", "value", "default", "meaning"}) {
            inTable = true;
            tables.emplace_back();
            continue;
        }
        // Also skips the line of dashes under the header, which has to start with "|---" without a
        // space; "| --- |" would count as a row.
        if (!inTable || line.rfind("|---", 0) == 0)
            continue;
        // A row with too few cells gets empty texts instead of a read past the end, and then fails
        // the comparison by name.
        tables.back().push_back(
            {plain(c.size() > 0 ? c[0] : ""), plain(c.size() > 1 ? c[1] : ""), plain(c.size() > 2 ? c[2] : "")});
    }
    return tables;
}

// A README row as the table would have it.
std::string readmeRow(const SettingInfo& i)
{
    // Used for the failure message only: a complete line with its line break, ready to be put into
    // the README.
    return std::string("| `") + i.name + "` | " + settingValueText(i) + " | `" + i.defaultText + "` | " + i.help +
        " |\n";
}

// The README has one table for the player and the bench and one for
// spotwatch, each listing exactly its programs' settings in the table's
// order, with the table's type, range and default.
TEST(SettingsTable, TheReadmeListsEverySettingWithItsDefault)
{
    const std::vector<std::vector<ReadmeRow>> tables = readmeTables();
    // An assertion, because the loop below indexes tables 0 and 1.
    ASSERT_EQ(tables.size(), 2u) << "the README's settings tables (| variable | value | default | meaning |)";
    // Table 1 takes a setting that has either of the first two bits, so one shared by the player
    // and the bench is expected once.
    const unsigned groups[] = {kSmilplay | kLayoutbench, kSpotwatch};
    for (size_t t = 0; t < 2; ++t) {
        std::vector<const SettingInfo*> expected;
        std::string rows;
        for (const SettingInfo& i : settingsTable())
            if (i.programs & groups[t]) {
                // The pointers are used after this loop, so settingsTable() has to refer to a
                // table that lasts and not to a temporary one.
                expected.push_back(&i);
                rows += readmeRow(i);
            }
        // Adds the expected rows to each failure reported until the end of this round of the loop.
        SCOPED_TRACE("README settings table " + std::to_string(t + 1) + "; the table has these rows:\n" + rows);
        // Equal sizes are needed before the loop, which uses one index for both lists. It compares
        // place by place, so a row in the wrong order fails too.
        ASSERT_EQ(tables[t].size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            const SettingInfo& i = *expected[k];
            EXPECT_EQ(tables[t][k].name, i.name);
            EXPECT_EQ(tables[t][k].value, plain(settingValueText(i))) << i.name;
            EXPECT_EQ(tables[t][k].defaultText, plain(i.defaultText)) << i.name;
        }
    }
}

// Every program's --help lists its settings, with type, range and default,
// and no other program's; a bad value gives its line at start.
TEST(SettingsTable, EveryProgramsHelpListsItsSettings)
{
    struct Program {
        const char* name;
        unsigned bit;
    };
    // The bit picks the settings the help must list. The archive server gets 0, which matches no
    // setting, so none may appear in its help.
    std::vector<Program> programs{{"smilplay", kSmilplay}, {"layoutbench", kLayoutbench}};
    // Programs that this build does not have are left out, as there would be no binary to run.
    if (SMIL_HAVE_SPOTWATCH)
        programs.push_back({"spotwatch", kSpotwatch});
    if (SMIL_HAVE_ARCHIVE_SERVER)
        programs.push_back({"archive_server", 0}); // reads none
    for (const Program& p : programs) {
        harness::ProcessOptions o;
        o.args = {"--help"};
        // No display answers under this name, so --help has to work without one.
        o.env["DISPLAY"] = ":64999";
        const harness::RunResult r = harness::run(harness::binary(p.name), o, harness::Seconds(30));
        ASSERT_EQ(r.status, 0) << p.name;
        for (const SettingInfo& i : settingsTable()) {
            // The head line as --help must print it; below, the help text follows on a line of its
            // own, indented by six spaces.
            const std::string line =
                std::string("  ") + i.name + ": " + settingValueText(i) + "; default: " + i.defaultText + "\n";
            // For another program's setting the name with its colon is looked for. The colon keeps
            // SMILPLAY_ARCHIVE from matching inside SMILPLAY_ARCHIVE_TIMEOUT.
            if (i.programs & p.bit)
                EXPECT_THAT(r.out, HasSubstr(line + "      " + i.help + "\n")) << p.name;
            else
                EXPECT_THAT(r.out, testing::Not(HasSubstr(std::string(i.name) + ":"))) << p.name;
        }
    }
}

TEST(SettingsTable, ABadValueIsReportedAtStart)
{
    struct Case {
        const char* program;
        const char* name;
        const char* value;
        // spotwatch reports on standard error, the other two on standard output.
        bool onStderr;
        std::string line;
    };
    std::vector<Case> cases{
        {"smilplay", "SMILPLAY_MAX_FILE_MB", "1e3", false,
         "ERROR setting SMILPLAY_MAX_FILE_MB=\"1e3\": not a whole number from 1 to 1048576; using 256\n"},
        {"layoutbench", "SMILPLAY_MAX_FPS", "fast", false,
         "ERROR setting SMILPLAY_MAX_FPS=\"fast\": not a decimal number from 0 to 1000; using 60\n"},
    };
    if (SMIL_HAVE_SPOTWATCH)
        cases.push_back({"spotwatch", "SPOTWATCH_LISTEN_PORT", "70000", true,
                         "ERROR setting SPOTWATCH_LISTEN_PORT=\"70000\": not a whole number from 1 to 65535; "
                         "spotwatch ends\n"});
    for (const Case& c : cases) {
        // A display that is not there: each program ends right after its start.
        harness::ProcessOptions o;
        o.env["DISPLAY"] = ":64999";
        o.env[c.name] = c.value;
        const harness::RunResult r = harness::run(harness::binary(c.program), o, harness::Seconds(30));
        // The status is 0 for spotwatch as well, although the bad port makes it end.
        ASSERT_EQ(r.status, 0) << c.program;
        const std::string& stream = c.onStderr ? r.err : r.out;
        // The line has to be the very first thing in the stream, before any other message.
        EXPECT_EQ(stream.rfind(c.line, 0), 0u) << c.program << ":\n" << stream;
        // The search starts at 1 to pass over the copy at the beginning, so whatever it finds is a
        // second one.
        EXPECT_EQ(stream.find(c.line, 1), std::string::npos) << c.program << ": once";
    }
}

} // namespace
