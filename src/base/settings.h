// The settings of every program: one table (settingsTable) of every
// SMILPLAY_* and SPOTWATCH_* environment variable with its type, range,
// default, unit, one line of help and the programs that read it, and the
// typed value (Settings) that main reads from the environment once at start
// and hands on to the modules. The README's settings tables and every
// program's --help are made from, or checked against, this table
// (tests/base/test_settings.cpp).
//
// One parse rule per type, the same for every setting of that type:
// - unset and empty are the same: the default;
// - a whole number is decimal digits only (no sign, no blanks, no point, no
//   exponent) within the setting's range;
// - a decimal number is digits with an optional point and more digits
//   ("30", "0.5"), no sign, no exponent, within the range;
// - a path is any text;
// - a listen address is "port", "address" or "address:port" with an IPv4
//   address in dotted decimal (default 127.0.0.1) and a port from 1 to 65535
//   (a setting without a default port needs one);
// - a host is "host" or "host:port": a host name, an IPv4 address or an
//   [IPv6 address] in brackets;
// - a frame stall is "frame:seconds", a whole number and a decimal number;
// - a name (of a screen, of a group) is 1 to 64 letters, digits, '.', '_'
//   or '-': it stands in MQTT topics;
// - a text is any text.
// A bad value gives one line, written once at start by main:
//   ERROR setting NAME="VALUE": not <what the type wants>; using DEFAULT
// or, for a setting whose bad value must not open anything (an address or a
// port to listen on), the same line ending in what is off instead
// ("; page commands are off", "; spotwatch ends").
//
// No scene graph here: spotwatch links this library too (smil_settings).
// Threads: a Settings value is read on the main thread at start; the table
// is constant and may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The programs that read a setting (bits of SettingInfo::programs).
enum SettingProgram : unsigned {
    kSmilplay = 1u << 0,
    kLayoutbench = 1u << 1,
    kSpotwatch = 1u << 2,
};

// An IPv4 address and a port to listen on.
struct ListenAddress {
    std::string address = "127.0.0.1"; // dotted decimal
    int port = 0; // 1..65535
};
bool operator==(const ListenAddress& a, const ListenAddress& b);

// SMILPLAY_TEST_STALL (for tests only): pass `frame` of the player's frame
// loop (1 = the first) is held `seconds`, after the line "test stall: frame
// N held for S s". frame 0: no stall.
struct FrameStall {
    long frame = 0;
    double seconds = 0.0;
};

// The media limits and the picture cache (smilplay and layoutbench).
struct MediaSettings {
    std::uint64_t maxFileMb = 256; // pictures and models read whole, MB (2^20 bytes)
    std::uint64_t maxDocumentMb = 16; // presentation documents and lists, MB
    std::uint64_t maxPixels = 8192ull * 8192ull; // width x height (all frames of a GIF)
    std::uint64_t pictureCacheMb = 128; // decoded pictures kept when no region shows them, MB
};

// The archive client (smilplay).
struct ArchiveSettings {
    std::string address = "localhost"; // host or host:port, plain HTTP
    double connectTimeout = 5.0; // seconds
    double transferTimeout = 30.0; // seconds, the whole query
    double maxAnswerMb = 16.0; // MB (2^20 bytes); a larger answer is a failed query
    std::string cacheDirectory; // kept answers; empty: no cache
    long maxRecords = 100; // records followed per query element
    long maxItems = 1000; // pictures made per query element
};

// The marker source (smilplay): where and how often it asks spotwatch.
struct MarkerSourceSettings {
    std::string zoneFile; // empty: no marker source
    int askPort = 20400; // the service's request port, 127.0.0.1
    int replyPort = 20401; // where the answers arrive, bound on 127.0.0.1
    std::chrono::milliseconds interval{100}; // one request per interval
};

// Many screens as one (smilplay): the MQTT client and the wall. The texts
// are checked where they are used (groupControl, videoWall), which report a
// bad one with a line of their own.
struct GroupSettings {
    std::string broker; // host or host:port; empty: no MQTT client
    std::string screen; // empty: the host name
    std::string group; // empty: none
    std::string user; // empty: anonymous
    std::string passwordFile; // empty: none
    std::string caFile; // empty: no TLS
    std::string wall; // "COLUMNSxROWS"; empty: no wall
    std::string tile; // "COLUMN,ROW"
    long bezel = 0; // pixels
};

// spotwatch's own.
struct SpotwatchSettings {
    std::string source; // digits: a camera index; other text: a video file; empty: camera 0
    int listenPort = 20400; // UDP, every local address
    int replyPort = 20401; // UDP port of the local host the answers go to
    std::uint64_t maxPixels = 3840ull * 2160ull; // largest frame taken, width x height
    bool noWindows = false; // no preview windows, no display needed (a kiosk)
};

// Every setting of every program, typed. A default-constructed value holds
// the defaults of the table; readSettings fills in what the environment sets.
struct Settings {
    // smilplay
    std::string thumbnails; // empty: the sample archive's thumbnails
    std::optional<ListenAddress> pageListen = ListenAddress{"127.0.0.1", 20400}; // none: page commands off
    std::optional<ListenAddress> statusListen; // none: no status page
    double maxFrameRate = 60.0; // frames per second, 0: no limit (layoutbench too)
    std::string playLog; // empty: no play log
    std::string pageState; // where the page shown is kept; empty: not kept
    std::uint64_t readAheadMb = 256; // decoded pictures held for the presentations read ahead, MB
    FrameStall stall;
    MediaSettings media; // layoutbench too
    ArchiveSettings archive;
    MarkerSourceSettings marker;
    GroupSettings group;
    bool partialRedraw = true; // SMILPLAY_PARTIAL_REDRAW: redraw only what changed
    std::string swapLog; // SMILPLAY_TEST_SWAP_LOG; empty: none
    // spotwatch
    SpotwatchSettings spotwatch;

    // One line per bad value, for main to write at start.
    std::vector<std::string> problems;
    // A bad value that ends the program (spotwatch's listen port).
    bool endProgram = false;
};

// ---------------------------------------------------------------- the table

enum class SettingType {
    WholeNumber,
    DecimalNumber,
    Path,
    ListenAddress,
    Host,
    FrameStall,
    CameraOrFile, // digits: a camera index; other text: a file path
    Name, // a name that stands in a topic: 1 to 64 of A-Z a-z 0-9 . _ -
    Text, // any text
};

// What a bad value gives.
enum class SettingFallback {
    UseDefault,
    Off, // `offText`: the thing the setting opens stays off
    EndProgram, // `offText` says so; main ends the program
};

// A parsed value of any type (only the field of its type is used).
struct SettingValue {
    std::uint64_t whole = 0;
    double decimal = 0.0;
    std::string text;
    ListenAddress listen;
    FrameStall stall;
};

struct SettingInfo {
    const char* name;
    SettingType type;
    double low, high; // numbers: the range, both included; frame stall: the seconds' range
    const char* unit; // "MB", "s", ...; "" for none
    const char* defaultText; // as --help and the README show it ("256", "off", ...)
    const char* help; // one line
    unsigned programs; // SettingProgram bits
    int defaultPort; // listen address: the port of "address" alone; 0: a port is needed
    SettingFallback onBad;
    const char* offText; // Off, EndProgram: the end of the line ("page commands are off")
    void (*store)(Settings&, const SettingValue&);
    void (*turnOff)(Settings&); // Off: what is off; null otherwise
    // The setting's value in `settings` as text, as defaultText shows the
    // default ("off" for an empty file setting).
    std::string (*describe)(const Settings&);
};

// Every setting, in the order of the README's tables.
const std::vector<SettingInfo>& settingsTable();
// The entry of `name`, or null.
const SettingInfo* findSetting(const std::string& name);

// The parse rules, one per type (see the top of this file). False for a bad
// value; `out` is then unchanged.
bool parseWholeNumber(const std::string& text, double low, double high, std::uint64_t& out);
bool parseDecimalNumber(const std::string& text, double low, double high, double& out);
bool parseListenAddress(const std::string& text, int defaultPort, ListenAddress& out);
bool parseHost(const std::string& text, std::string& out);
bool parseFrameStall(const std::string& text, double lowSeconds, double highSeconds, FrameStall& out);
bool parseName(const std::string& text, std::string& out);
// The rule of `info`'s type; the empty text is a value of its own here (a
// path "" or a bad number), readSettings takes it as unset.
bool parseSetting(const SettingInfo& info, const std::string& text, SettingValue& out);

// What a value of `info` must be, as the bad value line says it after "not":
// `a whole number from 1 to 1048576`.
std::string settingExpected(const SettingInfo& info);
// The type and range for the README and --help: `whole number, 1 to 1048576 (MB)`.
std::string settingValueText(const SettingInfo& info);
// The whole line for a bad `value` of `info`.
std::string settingProblem(const SettingInfo& info, const std::string& value);
// The settings part of `program`'s --help: a heading line, then each of its
// settings with its type, range and default on one line and its help on the
// next.
std::string settingsHelp(unsigned program);

// The value of an environment variable, or null when it is unset.
using SettingLookup = std::function<const char*(const char* name)>;
const char* environmentLookup(const char* name);
// Reads the settings of `program` (its SettingProgram bit) through `lookup`;
// the other programs' settings keep their defaults and are not looked at.
// Bad values are in `problems` (and `endProgram`).
Settings readSettings(unsigned program, const SettingLookup& lookup = environmentLookup);
