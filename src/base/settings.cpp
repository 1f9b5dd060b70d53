/*
 * Turns environment variables into one Settings object, driven by a single table in which a row
 * holds a variable's name, type, range, help text and the functions that store and describe its
 * field. readSettings walks the table in order, parses a value by its row's type and hands the
 * result to the row's store function. A refused value becomes a problem line, and its row decides
 * whether the default stays, a feature is turned off or the program is to end. The help and the
 * problem lines are made from the same rows, so a setting is added by adding a row. The parse
 * functions write their result only on success, and the table is built once and then only read.
 */
#include "base/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace {

// Bit masks for a row's programs field. settingsHelp and readSettings test them with &, so a row
// counts for a program as soon as they share one bit.
constexpr unsigned kPlayer = kSmilplay;
constexpr unsigned kPlayerAndBench = kSmilplay | kLayoutbench;
// The frames of a stall: the first up to about a year of frames at 30 per second.
constexpr double kMostStallFrame = 1000000000.0;
// Bad value lines show at most this many bytes of the value.
constexpr size_t kMostShown = 100;

// Refuses the empty text, signs, spaces and points, so the parsers below need no checks of their
// own for these.
bool digitsOnly(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The shortest text in plain decimal notation that reads back as `value`:
// "30", "0.5", "0.001", "1000000".
std::string numberText(double value)
{
    // A finite double in fixed notation takes at most 309 digits before the point or some 325
    // characters when it is tiny, so 400 bytes hold every one and the error code is not looked at.
    char buffer[400];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // to_chars writes no terminating zero, so the end has to come from r.ptr.
    return std::string(buffer, r.ptr);
}

// Keeps whole numbers out of double, which would round them above 2^53. An int or long argument
// fits both overloads equally well and does not compile, which is why rows with such fields call
// std::to_string.
std::string numberText(std::uint64_t value)
{
    return std::to_string(value);
}

// The port is always shown, also when the setting gave only an address and the port came from the
// row's default.
std::string listenText(const std::optional<ListenAddress>& a)
{
    return a ? a->address + ":" + std::to_string(a->port) : "off";
}

// For text fields where the empty string means that the feature is not in use.
std::string orOff(const std::string& text)
{
    return text.empty() ? "off" : text;
}

// inet_pton takes only the full form of four decimal parts, so "127.1" is refused although other
// address functions accept it. The parsed address is thrown away; only the verdict counts.
bool ipv4(const std::string& text)
{
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Leaves port as it was on failure. 0 and 65536 are refused; the cast to int cannot lose anything
// because the range ends at 65535.
bool portFrom(const std::string& text, int& port)
{
    std::uint64_t n = 0;
    if (!parseWholeNumber(text, 1, 65535, n))
        return false;
    port = int(n);
    return true;
}

// The value as the bad value line quotes it: printable ASCII as it is, `"`
// and `\` with a backslash, other bytes as \xNN, so that the line stays one
// line; cut after kMostShown bytes.
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    // The limit counts bytes of the value, not of the output: 100 control bytes become 400
    // characters.
    const size_t shown = std::min(value.size(), kMostShown);
    for (size_t i = 0; i < shown; ++i) {
        // Plain char may be signed. Without the cast a byte such as 0xc3 would be negative and
        // would index hex out of bounds below.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            // High half first: a line feed, 0x0a, gives hex[0] and hex[10], so it is shown as
            // \x0a.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (shown < value.size())
        out += "...";
    return out + "\"";
}

// The table's rows by type. Each names the field it fills (store) and how
// that field reads as text (describe).
SettingInfo text(const char* name, SettingType type, const char* defaultText, unsigned programs, const char* help,
                 void (*store)(Settings&, const SettingValue&), std::string (*describe)(const Settings&))
{
    // Value-initialised, so that what is not set here (the range, defaultPort, turnOff) has a
    // defined value; number, offWhenBad and makeTable fill these in where a row needs them.
    SettingInfo i{};
    i.name = name;
    i.type = type;
    // Empty, not null: settingValueText reads the first character of unit without a null check.
    i.unit = "";
    i.defaultText = defaultText;
    i.help = help;
    i.programs = programs;
    i.onBad = SettingFallback::UseDefault;
    i.offText = "";
    i.store = store;
    i.describe = describe;
    return i;
}

SettingInfo number(const char* name, SettingType type, double low, double high, const char* unit,
                   const char* defaultText, unsigned programs, const char* help,
                   void (*store)(Settings&, const SettingValue&), std::string (*describe)(const Settings&))
{
    // Builds the common part through text and adds the range. Both ends of the range are
    // themselves allowed values.
    SettingInfo i = text(name, type, defaultText, programs, help, store, describe);
    i.low = low;
    i.high = high;
    i.unit = unit;
    return i;
}

// The bounds are doubles here too, so that both number types share the low and high fields; bounds
// must stay within 2^53 to be exact.
SettingInfo whole(const char* name, double low, double high, const char* unit, const char* defaultText,
                  unsigned programs, const char* help, void (*store)(Settings&, const SettingValue&),
                  std::string (*describe)(const Settings&))
{
    return number(name, SettingType::WholeNumber, low, high, unit, defaultText, programs, help, store, describe);
}

SettingInfo decimal(const char* name, double low, double high, const char* unit, const char* defaultText,
                    unsigned programs, const char* help, void (*store)(Settings&, const SettingValue&),
                    std::string (*describe)(const Settings&))
{
    return number(name, SettingType::DecimalNumber, low, high, unit, defaultText, programs, help, store, describe);
}

// A setting whose bad value leaves something off (or ends the program).
SettingInfo offWhenBad(SettingInfo info, SettingFallback onBad, const char* offText, void (*turnOff)(Settings&))
{
    // info is a copy, so everything else about the row must be set before this call. turnOff may
    // be null, as in the row that ends the program.
    info.onBad = onBad;
    info.offText = offText;
    info.turnOff = turnOff;
    return info;
}

// The order of the rows is the order of the help, of reading and of the problem lines. defaultText
// is only shown, never parsed: the value in effect for an unset variable is the one a fresh
// Settings holds, so a changed default has to be changed in both places. The lambdas must not
// capture anything, because they are stored as plain function pointers.
std::vector<SettingInfo> makeTable()
{
    using S = Settings;
    using V = SettingValue;
    std::vector<SettingInfo> t;

    // The player.
    t.push_back(text(
        "SMILPLAY_THUMBNAILS", SettingType::Path, "the sample archive's thumbnails", kPlayer,
        "directory where pictures named without a directory are found, the archive's thumbnails among them",
        [](S& s, const V& v) { s.thumbnails = v.text; },
        [](const S& s) {
            // An empty field stands for the built-in directory, so the description uses the same
            // words as the row's default text.
            return s.thumbnails.empty() ? std::string("the sample archive's thumbnails") : s.thumbnails;
        }));
    SettingInfo page = text(
        "SMILPLAY_PAGE_LISTEN", SettingType::ListenAddress, "127.0.0.1:20400", kPlayer,
        "where the page command server (TCP) listens", [](S& s, const V& v) { s.pageListen = v.listen; },
        [](const S& s) { return listenText(s.pageListen); });
    page.defaultPort = 20400;
    // The reset is needed because this server is on by default: leaving the field alone after a
    // bad value would have it listen on the default address.
    t.push_back(offWhenBad(page, SettingFallback::Off, "page commands are off", [](S& s) { s.pageListen.reset(); }));
    // 0 is inside the range on purpose, as the value for no limit, so the frame rate can't be
    // divided by without a check.
    t.push_back(decimal(
        "SMILPLAY_MAX_FPS", 0, 1000, "frames per second", "60", kPlayerAndBench,
        "most frames drawn per second (0: no limit); the player draws only when the screen changes",
        [](S& s, const V& v) { s.maxFrameRate = v.decimal; }, [](const S& s) { return numberText(s.maxFrameRate); }));

    // Media.
    t.push_back(whole(
        "SMILPLAY_PICTURE_CACHE_MB", 0, 1048576, "MB", "128", kPlayerAndBench,
        "decoded pictures kept after no region shows them any more (0 keeps none)",
        [](S& s, const V& v) { s.media.pictureCacheMb = v.whole; },
        [](const S& s) { return numberText(s.media.pictureCacheMb); }));
    t.push_back(whole(
        "SMILPLAY_READ_AHEAD_MB", 0, 1048576, "MB", "256", kPlayer,
        "decoded first pictures held for the other presentations of the list, read ahead so that a page shows at "
        "once (0 reads nothing ahead)",
        [](S& s, const V& v) { s.readAheadMb = v.whole; }, [](const S& s) { return numberText(s.readAheadMb); }));
    // The upper bound is 2^32, written as a double, which holds it exactly.
    t.push_back(whole(
        "SMILPLAY_MAX_PIXELS", 1, 4294967296.0, "pixels", "67108864", kPlayerAndBench,
        "largest picture, video frame or model texture: width x height, all frames of an animated GIF together",
        [](S& s, const V& v) { s.media.maxPixels = v.whole; },
        [](const S& s) { return numberText(s.media.maxPixels); }));
    t.push_back(whole(
        "SMILPLAY_MAX_FILE_MB", 1, 1048576, "MB", "256", kPlayerAndBench,
        "largest picture or model file (videos are streamed and have no size limit)",
        [](S& s, const V& v) { s.media.maxFileMb = v.whole; },
        [](const S& s) { return numberText(s.media.maxFileMb); }));
    t.push_back(whole(
        "SMILPLAY_MAX_DOCUMENT_MB", 1, 1048576, "MB", "16", kPlayer, "largest presentation document or list",
        [](S& s, const V& v) { s.media.maxDocumentMb = v.whole; },
        [](const S& s) { return numberText(s.media.maxDocumentMb); }));

    // The archive.
    t.push_back(text(
        "SMILPLAY_ARCHIVE", SettingType::Host, "localhost", kPlayer,
        "the archive server (plain HTTP, port 80 unless given, path /orv_test/rurozev/server/xmlin.php)",
        [](S& s, const V& v) { s.archive.address = v.text; }, [](const S& s) { return s.archive.address; }));
    // The lower bound of 0.001 keeps 0 out, so a timeout of zero cannot be set.
    t.push_back(decimal(
        "SMILPLAY_ARCHIVE_CONNECT_TIMEOUT", 0.001, 86400, "s", "5", kPlayer,
        "time allowed for connecting to the archive", [](S& s, const V& v) { s.archive.connectTimeout = v.decimal; },
        [](const S& s) { return numberText(s.archive.connectTimeout); }));
    t.push_back(decimal(
        "SMILPLAY_ARCHIVE_TIMEOUT", 0.001, 86400, "s", "30", kPlayer,
        "time allowed for one whole archive query, its answer included",
        [](S& s, const V& v) { s.archive.transferTimeout = v.decimal; },
        [](const S& s) { return numberText(s.archive.transferTimeout); }));
    t.push_back(text(
        "SMILPLAY_ARCHIVE_CACHE", SettingType::Path, "off", kPlayer,
        "directory where every good archive answer is kept; a failed query then plays on with the kept answer",
        [](S& s, const V& v) { s.archive.cacheDirectory = v.text; },
        [](const S& s) { return orOff(s.archive.cacheDirectory); }));
    t.push_back(decimal(
        "SMILPLAY_ARCHIVE_MAX_ANSWER_MB", 0.001, 1048576, "MB", "16", kPlayer,
        "largest archive answer taken; a larger one is a failed query",
        [](S& s, const V& v) { s.archive.maxAnswerMb = v.decimal; },
        [](const S& s) { return numberText(s.archive.maxAnswerMb); }));
    // The casts in this and the other rows with int or long fields rely on the row's range:
    // 1000000 fits even a long of 32 bits. Raising an upper bound means checking the field's type
    // as well.
    t.push_back(whole(
        "SMILPLAY_ARCHIVE_MAX_RECORDS", 1, 1000000, "", "100", kPlayer,
        "records of one query element whose pictures are asked for",
        [](S& s, const V& v) { s.archive.maxRecords = long(v.whole); },
        [](const S& s) { return std::to_string(s.archive.maxRecords); }));
    t.push_back(whole(
        "SMILPLAY_ARCHIVE_MAX_ITEMS", 1, 1000000, "", "1000", kPlayer,
        "pictures made from one query element, its records' pictures included",
        [](S& s, const V& v) { s.archive.maxItems = long(v.whole); },
        [](const S& s) { return std::to_string(s.archive.maxItems); }));

    // The marker source.
    t.push_back(text(
        "SMILPLAY_MARKER_ZONES", SettingType::Path, "off", kPlayer,
        "zone file: the red marker that spotwatch tracks chooses the page",
        [](S& s, const V& v) { s.marker.zoneFile = v.text; }, [](const S& s) { return orOff(s.marker.zoneFile); }));
    t.push_back(whole(
        "SMILPLAY_MARKER_ASK_PORT", 1, 65535, "", "20400", kPlayer,
        "UDP port of spotwatch's position service on 127.0.0.1",
        [](S& s, const V& v) { s.marker.askPort = int(v.whole); },
        [](const S& s) { return std::to_string(s.marker.askPort); }));
    // A bad value here acts on another row's field: clearing zoneFile turns the marker source off
    // even if SMILPLAY_MARKER_ZONES itself was good, instead of waiting for answers on a port that
    // was not asked for.
    t.push_back(offWhenBad(whole(
                               "SMILPLAY_MARKER_REPLY_PORT", 1, 65535, "", "20401", kPlayer,
                               "UDP port on 127.0.0.1 where the answers of spotwatch arrive",
                               [](S& s, const V& v) { s.marker.replyPort = int(v.whole); },
                               [](const S& s) { return std::to_string(s.marker.replyPort); }),
                           SettingFallback::Off, "the marker source is off", [](S& s) { s.marker.zoneFile.clear(); }));
    t.push_back(whole(
        "SMILPLAY_MARKER_INTERVAL_MS", 10, 10000, "ms", "100", kPlayer, "time between two questions to spotwatch",
        [](S& s, const V& v) { s.marker.interval = std::chrono::milliseconds(v.whole); },
        [](const S& s) { return std::to_string(s.marker.interval.count()); }));

    // The operator's views.
    t.push_back(
        offWhenBad(text(
                       "SMILPLAY_STATUS_LISTEN", SettingType::ListenAddress, "off", kPlayer,
                       "where the status page (HTTP) listens", [](S& s, const V& v) { s.statusListen = v.listen; },
                       [](const S& s) { return listenText(s.statusListen); }),
                   SettingFallback::Off, "the status page is off", [](S& s) { s.statusListen.reset(); }));
    t.push_back(text(
        "SMILPLAY_PLAYLOG", SettingType::Path, "off", kPlayer, "file that gets one line per item shown (proof of play)",
        [](S& s, const V& v) { s.playLog = v.text; }, [](const S& s) { return orOff(s.playLog); }));
    t.push_back(text(
        "SMILPLAY_PAGE_STATE", SettingType::Path, "off", kPlayer,
        "file where the page shown is kept; at start a list plays that page instead of page 0",
        [](S& s, const V& v) { s.pageState = v.text; }, [](const S& s) { return orOff(s.pageState); }));
    // Built with text because the value has two parts. low and high, set below, bound only the
    // seconds; the frame's bounds are fixed in parseFrameStall. "300:2.5" holds pass 300 for 2.5
    // seconds.
    SettingInfo stall = text(
        "SMILPLAY_TEST_STALL", SettingType::FrameStall, "off", kPlayer,
        "for tests only: pass N of the frame loop is held S seconds (the watchdog's test)",
        [](S& s, const V& v) { s.stall = v.stall; },
        [](const S& s) {
            // Frame 0 marks no stall. It cannot come from the variable, since parseFrameStall
            // starts at 1.
            return s.stall.frame == 0 ? std::string("off")
                                      : std::to_string(s.stall.frame) + ":" + numberText(s.stall.seconds);
        });
    stall.low = 0.001;
    stall.high = 3600;
    stall.unit = "s";
    t.push_back(offWhenBad(stall, SettingFallback::Off, "no stall", [](S& s) { s.stall = FrameStall{}; }));

    // Many screens as one: the MQTT client and the wall.
    auto clientOff = [](S& s) { s.group.broker.clear(); };
    // This row and the next two share clientOff, so one bad value among them clears the broker.
    // With a good SMILPLAY_MQTT and SMILPLAY_GROUP set to "a/b", the client stays off rather than
    // running without its group.
    t.push_back(offWhenBad(text(
                               "SMILPLAY_MQTT", SettingType::Host, "off", kPlayer,
                               "the MQTT broker (port 1883 unless given): turns the player's MQTT client on",
                               [](S& s, const V& v) { s.group.broker = v.text; },
                               [](const S& s) { return orOff(s.group.broker); }),
                           SettingFallback::Off, "the MQTT client is off", clientOff));
    t.push_back(offWhenBad(text(
                               "SMILPLAY_SCREEN", SettingType::Name, "off", kPlayer,
                               "this screen's name in the topics (off: the host name)",
                               [](S& s, const V& v) { s.group.screen = v.text; },
                               [](const S& s) { return orOff(s.group.screen); }),
                           SettingFallback::Off, "the MQTT client is off", clientOff));
    t.push_back(offWhenBad(text(
                               "SMILPLAY_GROUP", SettingType::Name, "off", kPlayer,
                               "the screen's group: its screens take group page commands and play in step",
                               [](S& s, const V& v) { s.group.group = v.text; },
                               [](const S& s) { return orOff(s.group.group); }),
                           SettingFallback::Off, "the MQTT client is off", clientOff));
    t.push_back(text(
        "SMILPLAY_MQTT_USER", SettingType::Text, "off", kPlayer, "user name for the broker (off: anonymous)",
        [](S& s, const V& v) { s.group.user = v.text; }, [](const S& s) { return orOff(s.group.user); }));
    // Only the path is stored and described. The password itself never enters Settings here, so it
    // cannot show up in a description or a problem line.
    t.push_back(text(
        "SMILPLAY_MQTT_PASSWORD_FILE", SettingType::Path, "off", kPlayer,
        "file whose first line is the broker password (needs SMILPLAY_MQTT_USER); never printed",
        [](S& s, const V& v) { s.group.passwordFile = v.text; },
        [](const S& s) { return orOff(s.group.passwordFile); }));
    t.push_back(text(
        "SMILPLAY_MQTT_CAFILE", SettingType::Path, "off", kPlayer,
        "CA certificate (PEM): the connection uses TLS and checks the broker's certificate against it",
        [](S& s, const V& v) { s.group.caFile = v.text; }, [](const S& s) { return orOff(s.group.caFile); }));
    // Wall and tile are kept as raw text. parseSetting accepts any text for this type, so a value
    // that is not of the form COLUMNSxROWS passes here without a problem line.
    t.push_back(text(
        "SMILPLAY_WALL", SettingType::Text, "off", kPlayer,
        "COLUMNSxROWS (1 to 16 each): this screen is one of a wall that shows one presentation",
        [](S& s, const V& v) { s.group.wall = v.text; }, [](const S& s) { return orOff(s.group.wall); }));
    t.push_back(text(
        "SMILPLAY_TILE", SettingType::Text, "off", kPlayer,
        "COLUMN,ROW of this screen on the wall, from 0, left to right and top to bottom",
        [](S& s, const V& v) { s.group.tile = v.text; }, [](const S& s) { return orOff(s.group.tile); }));
    t.push_back(whole(
        "SMILPLAY_BEZEL", 0, 10000, "pixels", "0", kPlayer,
        "pixels between two screens of the wall that no screen shows",
        [](S& s, const V& v) { s.group.bezel = long(v.whole); },
        [](const S& s) { return std::to_string(s.group.bezel); }));
    // A switch is a whole number from 0 to 1, so words such as "yes" or "true" are bad values and
    // leave the default of 1 in place.
    t.push_back(whole(
        "SMILPLAY_PARTIAL_REDRAW", 0, 1, "", "1", kPlayer,
        "1: a frame redraws only what changed, where the display offers GLX_MESA_copy_sub_buffer; 0: always the whole screen",
        [](S& s, const V& v) { s.partialRedraw = v.whole == 1; },
        [](const S& s) { return std::string(s.partialRedraw ? "1" : "0"); }));
    t.push_back(text(
        "SMILPLAY_TEST_SWAP_LOG", SettingType::Path, "off", kPlayer,
        "for tests only: file that gets one line per drawn frame, after its swap",
        [](S& s, const V& v) { s.swapLog = v.text; }, [](const S& s) { return orOff(s.swapLog); }));

    // spotwatch.
    t.push_back(text(
        "SPOTWATCH_SOURCE", SettingType::CameraOrFile, "0", kSpotwatch,
        "digits: a camera index (the V4L2 device /dev/video<index>); any other text: a video file path",
        [](S& s, const V& v) { s.spotwatch.source = v.text; },
        [](const S& s) { return s.spotwatch.source.empty() ? std::string("0") : s.spotwatch.source; }));
    // No turnOff is needed: readSettings only sets endProgram for this kind of row and leaves the
    // ending to its caller.
    t.push_back(offWhenBad(whole(
                               "SPOTWATCH_LISTEN_PORT", 1, 65535, "", "20400", kSpotwatch,
                               "UDP port of the position service (every local address)",
                               [](S& s, const V& v) { s.spotwatch.listenPort = int(v.whole); },
                               [](const S& s) { return std::to_string(s.spotwatch.listenPort); }),
                           SettingFallback::EndProgram, "spotwatch ends", nullptr));
    t.push_back(whole(
        "SPOTWATCH_REPLY_PORT", 1, 65535, "", "20401", kSpotwatch, "UDP port of the local host that the answers go to",
        [](S& s, const V& v) { s.spotwatch.replyPort = int(v.whole); },
        [](const S& s) { return std::to_string(s.spotwatch.replyPort); }));
    // The range goes past 32 bits, so the value has to stay in a 64-bit type. The help shows the
    // bound as 1000000000000 because numberText never uses an exponent.
    t.push_back(whole(
        "SPOTWATCH_MAX_PIXELS", 1, 1e12, "", "8294400", kSpotwatch,
        "largest frame taken (width x height); a source with larger frames ends the program with a line",
        [](S& s, const V& v) { s.spotwatch.maxPixels = v.whole; },
        [](const S& s) { return std::to_string(s.spotwatch.maxPixels); }));
    t.push_back(whole(
        "SPOTWATCH_NO_WINDOWS", 0, 1, "", "0", kSpotwatch,
        "1: no preview windows and no display needed (a kiosk); it runs until the source ends or a signal stops it",
        [](S& s, const V& v) { s.spotwatch.noWindows = v.whole == 1; },
        [](const S& s) { return std::string(s.spotwatch.noWindows ? "1" : "0"); }));
    return t;
}

} // namespace

// Addresses are compared as text, not as parsed numbers.
bool operator==(const ListenAddress& a, const ListenAddress& b)
{
    return a.address == b.address && a.port == b.port;
}

const std::vector<SettingInfo>& settingsTable()
{
    // Built on the first call, which the language makes safe when several threads arrive together,
    // and kept until the program ends. References and the pointers from findSetting therefore stay
    // valid.
    static const std::vector<SettingInfo> table = makeTable();
    return table;
}

// Compares the exact name, upper and lower case included, and gives null for an unknown one, which
// callers must check.
const SettingInfo* findSetting(const std::string& name)
{
    for (const SettingInfo& info : settingsTable())
        if (name == info.name)
            return &info;
    return nullptr;
}

// ------------------------------------------------------------ parse rules

bool parseWholeNumber(const std::string& text, double low, double high, std::uint64_t& out)
{
    // Low and high are both allowed values. Leading zeros are accepted: "007" reads as 7.
    if (!digitsOnly(text))
        return false;
    // Past 2^63 it is out of every range; the digits are not read further.
    std::uint64_t n = 0;
    // The check comes before the multiplication. n is then at most 922337203685477580, so n * 10 +
    // 9 stays just above 2^63 and cannot wrap around in 64 bits. Twenty nines are refused at the
    // nineteenth digit; without the check such a text could wrap to a small number inside the
    // range.
    for (char c : text) {
        if (n > (std::uint64_t(1) << 63) / 10)
            return false;
        n = n * 10 + std::uint64_t(c - '0');
    }
    // The comparison is done in double, exact up to 2^53. The table's whole number bounds end at
    // 1e12, far below that.
    if (double(n) < low || double(n) > high)
        return false;
    out = n;
    return true;
}

bool parseDecimalNumber(const std::string& text, double low, double high, double& out)
{
    // Fixes the form before from_chars sees the text, because from_chars would also take "-1",
    // "1e3", "inf" and "nan". Both sides of a point need digits, so ".5", "5." and "1.2.3" are
    // refused. Without a point, find gives npos and substr returns the whole text.
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    if (!digitsOnly(whole) || (point != std::string::npos && !digitsOnly(text.substr(point + 1))))
        return false;
    double value = 0.0;
    // from_chars ignores the locale, so the point is the decimal sign everywhere.
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for a double is reported in ec. The range is tested as a negated
    // "inside", which a NaN would fail too; testing for "outside" would let one through.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(value >= low && value <= high))
        return false;
    out = value;
    return true;
}

bool parseListenAddress(const std::string& text, int defaultPort, ListenAddress& out)
{
    // Filled step by step and copied to out only at the end, so a good address with a bad port
    // leaves out unchanged.
    ListenAddress parsed;
    // Digits alone are a port: "8080" sets port 8080 and leaves the address that a new
    // ListenAddress has.
    if (digitsOnly(text)) {
        if (!portFrom(text, parsed.port))
            return false;
    } else {
        const size_t colon = text.rfind(':');
        parsed.address = text.substr(0, colon);
        if (!ipv4(parsed.address))
            return false;
        if (colon != std::string::npos) {
            if (!portFrom(text.substr(colon + 1), parsed.port))
                return false;
        } else if (defaultPort > 0) {
            // Only a row with a default port accepts an address alone; settingExpected and
            // settingValueText make the same test to name the allowed forms.
            parsed.port = defaultPort;
        } else {
            return false;
        }
    }
    out = parsed;
    return true;
}

// Checks the form only and looks no name up. On success out is the whole text, brackets and port
// included, so whoever connects must split it and supply a port when none is given.
bool parseHost(const std::string& text, std::string& out)
{
    std::string host = text, port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
    // gives "::1" for inet_pton, ":8080" as rest and "8080" as port.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        in6_addr parsed{};
        if (inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &parsed) != 1)
            return false;
        const std::string rest = text.substr(close + 1);
        // port is assigned inside the condition, after the colon has been confirmed. "[::1]:"
        // leaves it empty, which digitsOnly refuses.
        if (!rest.empty() && (rest[0] != ':' || !digitsOnly(port = rest.substr(1))))
            return false;
    } else {
        // The first colon is taken, so an IPv6 address without brackets fails: "fe80::1" would
        // have the port ":1", and "::1" an empty host.
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            // Has to be refused here, since an empty port further down means that none was given
            // and is accepted.
            if (port.empty())
                return false;
        }
        // A host name or an IPv4 address: letters, digits, '-', '_' and '.',
        // starting with a letter or digit.
        if (host.empty() || host.size() > 253 || !std::isalnum(static_cast<unsigned char>(host[0])))
            return false;
        // isalnum is undefined for negative values, hence the cast to unsigned char.
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
                return false;
    }
    // The number is needed only for the call; the port stays in the text.
    int number = 0;
    if (!port.empty() && !portFrom(port, number))
        return false;
    out = text;
    return true;
}

bool parseFrameStall(const std::string& text, double lowSeconds, double highSeconds, FrameStall& out)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    std::uint64_t frame = 0;
    double seconds = 0.0;
    // The text is split at its first colon, so a second one ends up in the seconds and is refused
    // there. Both parts must be good before out is touched.
    if (!parseWholeNumber(text.substr(0, colon), 1, kMostStallFrame, frame) ||
        !parseDecimalNumber(text.substr(colon + 1), lowSeconds, highSeconds, seconds))
        return false;
    // kMostStallFrame, 1000000000, fits a long of 32 bits, so the cast keeps the value.
    out.frame = long(frame);
    out.seconds = seconds;
    return true;
}

// The narrow set of characters matters because names become parts of MQTT topics, where '/'
// separates levels and '+' and '#' are wildcards.
bool parseName(const std::string& text, std::string& out)
{
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    out = text;
    return true;
}

// Fills only the member of out that belongs to the row's type. The row's store function must read
// that same member, or it stores a value that was never parsed.
bool parseSetting(const SettingInfo& info, const std::string& text, SettingValue& out)
{
    switch (info.type) {
    case SettingType::WholeNumber:
        return parseWholeNumber(text, info.low, info.high, out.whole);
    case SettingType::DecimalNumber:
        return parseDecimalNumber(text, info.low, info.high, out.decimal);
    case SettingType::ListenAddress:
        return parseListenAddress(text, info.defaultPort, out.listen);
    case SettingType::Host:
        return parseHost(text, out.text);
    case SettingType::FrameStall:
        return parseFrameStall(text, info.low, info.high, out.stall);
    case SettingType::Name:
        return parseName(text, out.text);
    // These types take any text, so their rows never cause a problem line and their onBad has no
    // effect.
    case SettingType::Path:
    case SettingType::CameraOrFile:
    case SettingType::Text:
        out.text = text;
        return true;
    }
    // Reached only for a value outside the enumeration. With no default label, a compiler can warn
    // when a new type is missing from the switch.
    return false;
}

// ------------------------------------------------------------ texts

std::string settingExpected(const SettingInfo& info)
{
    // Made for every type but used only by the numbers and by the seconds of a stall. The returned
    // phrase has to read well after "not ", where settingProblem puts it.
    const std::string range = "from " + numberText(info.low) + " to " + numberText(info.high);
    switch (info.type) {
    case SettingType::WholeNumber:
        return "a whole number " + range;
    case SettingType::DecimalNumber:
        return "a decimal number " + range;
    case SettingType::ListenAddress:
        return std::string(info.defaultPort > 0 ? "\"port\", \"address\" or \"address:port\""
                                                : "\"port\" or \"address:port\"") +
            " (an IPv4 address, a port from 1 to 65535)";
    case SettingType::Host:
        return "\"host\" or \"host:port\" (a host name, an IPv4 address or an [IPv6 address]; a port from 1 to 65535)";
    case SettingType::FrameStall:
        return "\"frame:seconds\" (a frame from 1 to " + numberText(kMostStallFrame) + ", seconds " + range + ")";
    case SettingType::Path:
        return "a path";
    case SettingType::CameraOrFile:
        return "a camera index or a file path";
    case SettingType::Name:
        return "a name of 1 to 64 letters, digits, '.', '_' or '-'";
    case SettingType::Text:
        return "a text";
    }
    return "";
}

std::string settingValueText(const SettingInfo& info)
{
    // A unit adds its brackets, an empty one nothing: SMILPLAY_MAX_FPS reads "decimal number 0 to
    // 1000 (frames per second)".
    const std::string unit = *info.unit ? std::string(" (") + info.unit + ")" : "";
    const std::string range = numberText(info.low) + " to " + numberText(info.high);
    switch (info.type) {
    case SettingType::WholeNumber:
        return "whole number " + range + unit;
    case SettingType::DecimalNumber:
        return "decimal number " + range + unit;
    case SettingType::ListenAddress:
        return info.defaultPort > 0 ? "\"port\", \"address\" or \"address:port\"" : "\"port\" or \"address:port\"";
    case SettingType::Host:
        return "\"host\" or \"host:port\"";
    case SettingType::FrameStall:
        return "\"frame:seconds\"";
    case SettingType::Path:
        return "path";
    case SettingType::CameraOrFile:
        return "camera index or file path";
    case SettingType::Name:
        return "name";
    case SettingType::Text:
        return "text";
    }
    return "";
}

// SMILPLAY_BEZEL set to -1 gives: ERROR setting SMILPLAY_BEZEL="-1": not a whole number from 0 to
// 10000; using 0. The line carries no line end, and it starts with ERROR, which the output queue
// turns into the journal's error priority.
std::string settingProblem(const SettingInfo& info, const std::string& value)
{
    std::string line =
        std::string("ERROR setting ") + info.name + "=" + quoted(value) + ": not " + settingExpected(info);
    if (info.onBad == SettingFallback::UseDefault)
        return line + "; using " + info.defaultText;
    // Rows that do not fall back to the default say what happens instead, so they need an offText;
    // offWhenBad sets it together with onBad.
    return line + "; " + info.offText;
}

// Lists the defaults, not the values in effect. Each setting takes two lines, the second indented
// further with its help.
std::string settingsHelp(unsigned program)
{
    std::string help = "Settings (environment variables; unset or empty: the default):\n";
    for (const SettingInfo& info : settingsTable()) {
        if (!(info.programs & program))
            continue;
        help += std::string("  ") + info.name + ": " + settingValueText(info) + "; default: " + info.defaultText + "\n";
        help += std::string("      ") + info.help + "\n";
    }
    return help;
}

// ------------------------------------------------------------ reading

const char* environmentLookup(const char* name)
{
    // The pointer leads into the process's environment and is not a copy, so a later change of the
    // environment can invalidate it. Null means unset.
    return std::getenv(name);
}

// Starts from the defaults in Settings and overwrites only what is set and good. It prints
// nothing: the caller gets the lines in problems and has to act on endProgram.
Settings readSettings(unsigned program, const SettingLookup& lookup)
{
    Settings settings;
    // What a bad value turns off stays off whatever the settings read after it set.
    std::vector<void (*)(Settings&)> offs;
    for (const SettingInfo& info : settingsTable()) {
        if (!(info.programs & program))
            continue;
        const char* value = lookup(info.name);
        // An empty variable counts as unset, so it can neither clear a text field nor cause a
        // problem line.
        if (!value || !*value)
            continue;
        // New for every row, so nothing parsed for one setting can reach the next.
        SettingValue parsed;
        if (parseSetting(info, value, parsed)) {
            info.store(settings, parsed);
            continue;
        }
        settings.problems.push_back(settingProblem(info, value));
        if (info.onBad == SettingFallback::Off && info.turnOff)
            offs.push_back(info.turnOff);
        // Only marks the result. The walk goes on, so that all bad values are reported in one
        // start.
        if (info.onBad == SettingFallback::EndProgram)
            settings.endProgram = true;
    }
    // Running the same function twice, as when both the screen and the group name are bad, changes
    // nothing further.
    for (auto turnOff : offs)
        turnOff(settings);
    return settings;
}
