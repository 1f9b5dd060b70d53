/*
 * Connects the player to an MQTT broker, so that screens of a group can switch pages at one agreed
 * instant and report what they show. Settings are checked first; then one thread owns the
 * connection, and the library's callbacks run on it inside mosquitto_loop. Incoming page commands
 * become page requests, and an untimed group command is given its instant by the elected lead and
 * published again for everyone. Statuses received from the other screens feed that election.
 * Proof-of-play lines come from another thread through a queue under a mutex and are kept until
 * the broker acknowledges them.
 */
#include "control/groupControl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "base/output.h"
#include "base/textConvert.h"
#include "base/wallClock.h"
#include "control/pageControl.h"
#include "control/statusPage.h"

// ---------------------------------------------------------------- settings

namespace {

// The longest screen or group name, in bytes; validTopicName refuses longer ones, while a name
// made from the host name is cut to fit.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxPasswordFile = 4096;

// Letters, digits, '.', '-' and '_' up to 253 characters, the longest DNS name in text form. A ':'
// is refused, so what is left of the port separator cannot hold a second colon, and a bare IPv6
// address is not accepted.
bool validHost(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

// The host name as a screen name: characters a topic level may not hold
// become '-', and it is cut to kMaxName.
std::string screenNameOf(std::string host)
{
    // Gives a name that validTopicName accepts: "lobby 1" becomes "lobby-1". The cast to unsigned
    // char matters because std::isalnum is undefined for negative values, which bytes above 127
    // can be.
    for (char& c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            c = '-';
    if (host.size() > kMaxName)
        host.resize(kMaxName);
    return host.empty() ? "screen" : host;
}

// A shown piece of received text: at most 64 characters, anything but
// printable ASCII as '?'.
std::string shown(const std::string& text)
{
    // Keeps control characters from a message out of the printed lines. The limit counts bytes, so
    // a 70-byte text gives 64 characters and "...".
    std::string out;
    for (size_t i = 0; i < text.size() && i < 64; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (text.size() > 64)
        out += "...";
    return out;
}

std::string localHostName()
{
    // Zero-filled and read with one byte less than its size, because gethostname need not end a
    // name that it had to cut; the last byte stays zero.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return "screen";
    return name;
}

} // namespace

// Every name that goes into a topic has to pass here: '/' would add a topic level, and '+' and '#'
// are MQTT wildcards. None of the three is in the accepted set, nor is the empty name.
bool validTopicName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxName)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// Fills a local copy and assigns it to `out` at the end, so that a failure leaves `out` as it was
// and sets `why`. Without a broker the result is true with default settings, and the other
// variables are not looked at.
bool mqttSettingsFrom(const std::function<const char*(const char*)>& get, const std::string& hostName,
                      MqttSettings& out, std::string& why)
{
    auto text = [&](const char* name) {
        const char* value = get(name);
        return std::string(value ? value : "");
    };
    MqttSettings s;
    const std::string broker = text("SMILPLAY_MQTT");
    if (broker.empty()) {
        out = s;
        return true;
    }
    s.on = true;
    s.host = broker;
    // Splits at the last colon: "hall:8883" gives host "hall" and port 8883, while "hall" alone
    // keeps the default port. "hall:" fails, since the port text is empty.
    const size_t colon = broker.rfind(':');
    if (colon != std::string::npos) {
        s.host = broker.substr(0, colon);
        const std::string port = broker.substr(colon + 1);
        // The length and digit tests come before atoi, whose result is undefined for a number out
        // of int's range; five digits reach 99999 at most, and the range test does the rest.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
            why = "SMILPLAY_MQTT is not \"host\" or \"host:port\" (port 1..65535): " + shown(broker);
            return false;
        }
        s.port = std::atoi(port.c_str());
    }
    if (!validHost(s.host)) {
        why = "SMILPLAY_MQTT is not \"host\" or \"host:port\" (port 1..65535): " + shown(broker);
        return false;
    }

    s.screen = text("SMILPLAY_SCREEN");
    // A host name is made to fit, but a name given explicitly is refused when it does not:
    // silently changing it would put the screen on topics that nobody expects.
    if (s.screen.empty())
        s.screen = screenNameOf(hostName);
    else if (!validTopicName(s.screen)) {
        why = "SMILPLAY_SCREEN is not a name of 1..64 letters, digits, '.', '_' or '-': " + shown(s.screen);
        return false;
    }
    s.group = text("SMILPLAY_GROUP");
    if (!s.group.empty() && !validTopicName(s.group)) {
        why = "SMILPLAY_GROUP is not a name of 1..64 letters, digits, '.', '_' or '-': " + shown(s.group);
        return false;
    }

    s.user = text("SMILPLAY_MQTT_USER");
    if (s.user.size() > 256) {
        why = "SMILPLAY_MQTT_USER is longer than 256 bytes";
        return false;
    }
    const std::string passwordFile = text("SMILPLAY_MQTT_PASSWORD_FILE");
    if (!passwordFile.empty()) {
        // MQTT 3.1.1 has no password without a user name, so this is reported instead of
        // connecting without the password.
        if (s.user.empty()) {
            why = "SMILPLAY_MQTT_PASSWORD_FILE needs SMILPLAY_MQTT_USER";
            return false;
        }
        std::ifstream in(passwordFile, std::ios::binary);
        if (!in) {
            why = "cannot read SMILPLAY_MQTT_PASSWORD_FILE " + passwordFile + ": " + std::strerror(errno);
            return false;
        }
        // One byte more than the limit is asked for, so that a file that is too large shows
        // itself: gcount() is then 4097, whatever the file's full size. A shorter file sets the
        // stream's fail bit, which is expected here; gcount() tells what was read.
        std::string content(kMaxPasswordFile + 1, '\0');
        in.read(&content[0], static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<size_t>(in.gcount()));
        if (content.size() > kMaxPasswordFile) {
            why = "SMILPLAY_MQTT_PASSWORD_FILE " + passwordFile + " is larger than 4 KB";
            return false;
        }
        // The first line, without its line end.
        const size_t end = content.find_first_of("\r\n");
        if (end != std::string::npos)
            content.resize(end);
        // The password is handed to the library as a C string, so a zero byte inside it would cut
        // it short without notice.
        if (content.empty() || content.find('\0') != std::string::npos) {
            why = "SMILPLAY_MQTT_PASSWORD_FILE " + passwordFile + " holds no password on its first line";
            return false;
        }
        s.password = content;
    }
    s.caFile = text("SMILPLAY_MQTT_CAFILE");
    // Checked here so that a wrong path is reported with the other settings; the file itself is
    // loaded later, in setUp().
    if (!s.caFile.empty() && access(s.caFile.c_str(), R_OK) != 0) {
        why = "cannot read SMILPLAY_MQTT_CAFILE " + s.caFile + ": " + std::strerror(errno);
        return false;
    }
    out = s;
    return true;
}

// Feeds the same checks from stored settings by answering the variable names from a table. An
// empty text counts as unset, and the pointers handed out point into `settings`, which outlives
// the call.
bool mqttSettingsFrom(const GroupSettings& settings, MqttSettings& out, std::string& why)
{
    const std::map<std::string, const std::string*> texts = {{"SMILPLAY_MQTT", &settings.broker},
                                                             {"SMILPLAY_SCREEN", &settings.screen},
                                                             {"SMILPLAY_GROUP", &settings.group},
                                                             {"SMILPLAY_MQTT_USER", &settings.user},
                                                             {"SMILPLAY_MQTT_PASSWORD_FILE", &settings.passwordFile},
                                                             {"SMILPLAY_MQTT_CAFILE", &settings.caFile}};
    return mqttSettingsFrom(
        [&](const char* name) -> const char* {
            auto it = texts.find(name);
            return it == texts.end() || it->second->empty() ? nullptr : it->second->c_str();
        },
        localHostName(), out, why);
}

// ----------------------------------------------------------- page commands

namespace {

// The caller picks maxDigits so that the number fits its type, which lets it convert without an
// overflow check. Signs and spaces fail.
bool digitsOnly(const std::string& text, size_t maxDigits)
{
    return !text.empty() && text.size() <= maxDigits && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// Reads "PAGE" or "PAGE@MILLISECONDS", with white space allowed around the whole but not inside. "
// 12@1700000000000\n" gives page 12, timed, at 1700000000000; "12@", "-3" and "12 @5" are refused.
// `out` changes on success only.
bool parsePageCommand(const std::string& payload, PageCommand& out)
{
    const size_t first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return false;
    const size_t last = payload.find_last_not_of(" \t\r\n");
    const std::string text = payload.substr(first, last - first + 1);
    PageCommand command;
    const size_t at = text.find('@');
    const std::string page = at == std::string::npos ? text : text.substr(0, at);
    // Nine digits reach 999999999, which fits a 32-bit int; the sixteen allowed for the instant
    // below fit int64_t.
    if (!digitsOnly(page, 9))
        return false;
    command.page = std::atoi(page.c_str());
    if (at != std::string::npos) {
        const std::string when = text.substr(at + 1);
        if (!digitsOnly(when, 16))
            return false;
        command.timed = true;
        command.atUnixMs = std::strtoll(when.c_str(), nullptr, 10);
    }
    out = command;
    return true;
}

// The reverse of parsePageCommand: what the lead publishes with this text, each screen of the
// group reads back to the same page and instant.
std::string pageCommandText(const PageCommand& command)
{
    std::string text = std::to_string(command.page);
    if (command.timed)
        text += "@" + std::to_string(command.atUnixMs);
    return text;
}

namespace groupTopics {

// The names are inserted as they are, so they must have passed validTopicName. The topics that are
// subscribed and those that are published come from the same functions and therefore match.
std::string groupPage(const std::string& group)
{
    return "smilplay/group/" + group + "/page";
}
std::string screenPage(const std::string& screen)
{
    return "smilplay/screen/" + screen + "/page";
}
std::string status(const std::string& screen)
{
    return "smilplay/screen/" + screen + "/status";
}
std::string played(const std::string& screen)
{
    return "smilplay/screen/" + screen + "/played";
}

// Takes "hall-1" out of "smilplay/screen/hall-1/status" for the leaf "status": 29 characters, less
// 16 for the head and 7 for the tail. Empty for any other topic.
std::string screenOf(const std::string& topic, const std::string& leaf)
{
    const std::string head = "smilplay/screen/";
    const std::string tail = "/" + leaf;
    // The length test comes first: it guarantees at least one character for the name, keeps head
    // and tail from overlapping, and keeps the subtraction in the last comparison from wrapping
    // below zero.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    const std::string name = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    return validTopicName(name) ? name : "";
}

} // namespace groupTopics

// ---------------------------------------------------------------- election

namespace {

// The value after "key": in a flat JSON object, or npos.
size_t valueAt(const std::string& json, const std::string& key)
{
    // Looks for the key with its quotes, so that "at" is not found inside "statusAt". For
    // {"online" : true} the result is the index of the 't'. It is a text search and not a parser,
    // enough for the flat status document.
    const std::string quoted = "\"" + key + "\"";
    size_t at = json.find(quoted);
    if (at == std::string::npos)
        return at;
    at = json.find_first_not_of(" \t\r\n", at + quoted.size());
    if (at == std::string::npos || json[at] != ':')
        return std::string::npos;
    return json.find_first_not_of(" \t\r\n", at + 1);
}

} // namespace

// Only "online" is required; without a readable true or false there the result is false. A
// missing, null or invalid group becomes empty, and a missing or unreadable time becomes 0, which
// lead() takes as "age unknown".
bool readStatusFields(const std::string& payload, bool& online, std::string& group, int64_t& at)
{
    const size_t o = valueAt(payload, "online");
    if (o == std::string::npos)
        return false;
    if (payload.compare(o, 4, "true") == 0)
        online = true;
    else if (payload.compare(o, 5, "false") == 0)
        online = false;
    else
        return false;
    group.clear();
    const size_t g = valueAt(payload, "group");
    if (g != std::string::npos && payload[g] == '"') {
        const size_t end = payload.find('"', g + 1);
        if (end != std::string::npos)
            group = payload.substr(g + 1, end - g - 1);
        if (!validTopicName(group))
            group.clear();
    }
    at = 0;
    const size_t t = valueAt(payload, "statusAt");
    if (t != std::string::npos) {
        const size_t end = payload.find_first_not_of("0123456789", t);
        // When the value does not start with a digit, `end` equals `t`, the text is empty and
        // digitsOnly refuses it, so `at` stays 0.
        const std::string digits = payload.substr(t, end == std::string::npos ? std::string::npos : end - t);
        if (digitsOnly(digits, 16))
            at = std::strtoll(digits.c_str(), nullptr, 10);
    }
    return true;
}

LeadElection::LeadElection(std::string screen, std::string group) : screen_(std::move(screen)), group_(std::move(group))
{
}

// Keeps just the candidates: screens that are online and in this group. An offline message, a
// screen that moved to another group, or an empty payload (a cleared topic) removes the entry.
// This screen's own status also comes back from the broker and is skipped, because lead() counts
// it anyway.
void LeadElection::statusOf(const std::string& screen, const std::string& payload, int64_t)
{
    if (screen == screen_)
        return;
    Seen seen;
    if (!readStatusFields(payload, seen.online, seen.group, seen.at) || !seen.online || seen.group != group_) {
        screens_.erase(screen);
        return;
    }
    screens_[screen] = seen;
}

// The smallest name wins, with this screen as the first candidate, so there is always a result.
// Screens that see the same statuses choose the same lead without exchanging a vote. The
// comparison is by bytes: of "hall-2", "hall-10" and "hall-3", "hall-10" leads.
std::string LeadElection::lead(int64_t nowUnixMs) const
{
    std::string lead = screen_;
    for (const auto& entry : screens_) {
        const Seen& s = entry.second;
        // The age is the sender's wall-clock time against this machine's, so the clocks have to
        // agree roughly. A status without a time is not aged out; it leaves when its screen goes
        // offline.
        if (s.at != 0 && nowUnixMs - s.at > kStaleMs)
            continue;
        if (entry.first < lead)
            lead = entry.first;
    }
    return lead;
}

// ------------------------------------------------------------------ client

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive, seconds: a broker that stops answering is noticed within one
// and a half of it, and the broker notices a player that vanished without
// closing its connection as fast (its will then goes out).
constexpr int kKeepAlive = 10;
// Longest wait from the start of an attempt to the broker's answer to CONNECT; run() then gives
// the attempt up. The line it prints there names the 10 s in words, so change both together.
constexpr auto kConnackWait = std::chrono::seconds(10);
constexpr auto kFirstBackOff = std::chrono::seconds(1);
constexpr auto kLongestBackOff = std::chrono::seconds(30);
// Proof-of-play messages sent and not yet acknowledged, at most.
constexpr size_t kInFlight = 20;
// Unacknowledged after a reconnect this long: sent again.
constexpr auto kResendAfter = std::chrono::seconds(5);
// After connecting, how long the retained messages (the statuses, the
// group's page) may take before this screen, if it leads, sets the group's
// time line itself.
constexpr auto kSettle = std::chrono::milliseconds(1500);
// Serves both as the will, which the broker sends when the player vanishes, and as the last status
// of a clean end. It carries no group or time: readStatusFields sees false, and the other screens
// drop this one from their election.
const char* const kOffline = "{\"online\":false}";

// mosquitto_lib_init is needed once per process, before any other library call, however many
// clients are made.
std::once_flag libraryInit;

// Why a connection ended or could not be made, for the lines.
std::string reasonOf(int rc)
{
    // Has to be called before anything else that may change errno, since the first case reads it.
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return std::strerror(errno);
    case MOSQ_ERR_KEEPALIVE:
        return "no answer to the keep-alive";
    case MOSQ_ERR_CONN_LOST:
        return "the connection was closed";
    default:
        return mosquitto_strerror(rc);
    }
}

} // namespace

// Holds the connection and its thread. What lies outside the mutex and the atomic flag is set up
// before the thread starts and then belongs to it, so the callbacks need no lock for it.
struct GroupClient::Impl {
    // `election` and `where` are built from the member `settings`, as `s` has been moved from by
    // then. This relies on `settings` being declared before them, because members are initialised
    // in the order of declaration.
    Impl(MqttSettings s, StatusBoard& b)
        : settings(std::move(s)),
          board(b),
          election(settings.screen, settings.group),
          where(settings.host + ":" + std::to_string(settings.port))
    {
    }

    // ----- shared with the frame loop (under mutex)
    std::mutex mutex;
    std::deque<std::string> played;
    bool dropping = false; // the queue was full; reported once until it drains
    std::atomic<bool> stopping{false};

    // ----- the client's thread only
    MqttSettings settings;
    StatusBoard& board;
    LeadElection election;
    std::string where; // host:port, for the lines
    mosquitto* mosq = nullptr;
    std::thread thread;

    // For the printed lines alone; what run() does next depends on socketOpen and connected.
    enum class State { Starting, Connected, Unreachable, Refused, Lost };
    State state = State::Starting;
    // Set as soon as an attempt has begun without an error, which says nothing about the broker
    // yet: it means that mosquitto_loop has to run. `connected` follows with the accepted CONNACK.
    bool socketOpen = false;
    bool connected = false; // CONNACK accepted
    bool refusedThisTry = false;
    bool everAttempted = false;
    Clock::time_point attemptStarted, connectedAt, nextAttempt;
    Clock::duration backOff = kFirstBackOff;
    std::mt19937 random{std::random_device{}()};

    std::string lastStatusKey;
    Clock::time_point lastStatusAt;
    bool groupPageSeen = false; // a timed group command came since connecting
    // Proof of play handed to the library and not yet acknowledged.
    std::map<int, std::string> unacked;

    // Prints on a change of state, so a broker that stays away for hours gives one line and not
    // one for each try.
    void setState(State next, const std::string& detail)
    {
        if (next == state)
            return;
        state = next;
        switch (next) {
        case State::Connected:
            printLine("mqtt: connected to ", where, " as screen ", settings.screen);
            break;
        case State::Unreachable:
            printLine("mqtt: cannot reach the broker at ", where, " (", detail, "); trying again with back-off");
            break;
        case State::Refused:
            printLine("mqtt: the broker at ", where, " refused the connection (", detail,
                      "); trying again with back-off");
            break;
        case State::Lost:
            printLine("mqtt: lost the broker at ", where, " (", detail, "); reconnecting");
            break;
        case State::Starting:
            break;
        }
    }

    void scheduleRetry()
    {
        // A little jitter, so that a wall of screens does not knock all at once.
        std::uniform_int_distribution<int> jitter(0, 250);
        // Without the jitter, failed tries wait 1, 2, 4, 8, 16 and then 30 s each time. An
        // accepted connection puts the delay back to 1 s.
        nextAttempt = Clock::now() + backOff + std::chrono::milliseconds(jitter(random));
        backOff = std::min<Clock::duration>(backOff * 2, kLongestBackOff);
    }

    void connectionEnded(const std::string& why)
    {
        // Read before the flag is cleared: it decides between "lost" and "cannot reach". After a
        // refusal the state is left alone, since onConnect has already printed the better reason.
        const bool wasConnected = connected;
        socketOpen = false;
        connected = false;
        // What was known of the other screens may be out of date by the next connection; their
        // retained statuses arrive again with the new subscription.
        election.clear();
        if (wasConnected)
            setState(State::Lost, why);
        else if (!refusedThisTry)
            setState(State::Unreachable, why);
        scheduleRetry();
    }

    // Makes the client and sets everything that must be in place before connecting: the will, the
    // login, TLS and the callbacks. False, with a line printed, leaves the client off; the
    // destructor frees whatever was made.
    bool setUp()
    {
        std::call_once(libraryInit, [] { mosquitto_lib_init(); });
        // A broker closes the older of two connections that use the same client id. The process id
        // keeps two players on one machine, or with the same screen name, from throwing each other
        // out.
        const std::string clientId = "smilplay-" + settings.screen + "-" + std::to_string(getpid());
        // `true` asks for a clean session: the broker forgets the subscriptions when the
        // connection ends, which is why onConnect makes them anew each time. `this` comes back to
        // the callbacks as `self`.
        mosq = mosquitto_new(clientId.c_str(), true, this);
        if (!mosq) {
            printLine("ERROR mqtt is off: cannot make a client: ", std::strerror(errno));
            return false;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_will_set(mosq, groupTopics::status(settings.screen).c_str(), static_cast<int>(std::strlen(kOffline)),
                           kOffline, 1, true);
        if (!settings.user.empty())
            mosquitto_username_pw_set(mosq, settings.user.c_str(),
                                      settings.password.empty() ? nullptr : settings.password.c_str());
        if (!settings.caFile.empty()) {
            const int rc = mosquitto_tls_set(mosq, settings.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                printLine("ERROR mqtt is off: cannot use SMILPLAY_MQTT_CAFILE ", settings.caFile, ": ",
                          mosquitto_strerror(rc));
                return false;
            }
        }
        mosquitto_connect_callback_set(mosq,
                                       [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->onConnect(rc); });
        mosquitto_message_callback_set(
            mosq, [](mosquitto*, void* self, const mosquitto_message* m) { static_cast<Impl*>(self)->onMessage(*m); });
        // At QoS 1 this comes with the broker's acknowledgement. Statuses and page commands have
        // message ids too; these are not in `unacked`, and erasing them does nothing.
        mosquitto_publish_callback_set(
            mosq, [](mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->unacked.erase(mid); });
        return true;
    }

    void onConnect(int rc)
    {
        if (rc != 0) {
            refusedThisTry = true;
            setState(State::Refused, mosquitto_connack_string(rc));
            return;
        }
        connected = true;
        connectedAt = Clock::now();
        backOff = kFirstBackOff;
        // A timed command from an earlier connection does not count: the broker may have restarted
        // and lost its retained messages. If it still has one, it comes again with the
        // subscription.
        groupPageSeen = false;
        setState(State::Connected, "");
        mosquitto_subscribe(mosq, nullptr, groupTopics::screenPage(settings.screen).c_str(), 1);
        if (!settings.group.empty()) {
            mosquitto_subscribe(mosq, nullptr, groupTopics::kAllStatus, 1);
            mosquitto_subscribe(mosq, nullptr, groupTopics::groupPage(settings.group).c_str(), 1);
        }
        // Forced, although the content may be unchanged: after a lost connection the will has
        // probably replaced the retained status with "offline".
        publishStatus(true);
    }

    void onMessage(const mosquitto_message& m)
    {
        const std::string topic = m.topic ? m.topic : "";
        // The payload is a length and bytes without a closing zero, so it must be copied by
        // length.
        const std::string payload =
            m.payload && m.payloadlen > 0 ? std::string(static_cast<const char*>(m.payload), m.payloadlen) : "";
        const std::string statusOf = groupTopics::screenOf(topic, "status");
        if (!statusOf.empty()) {
            election.statusOf(statusOf, payload, unixMsNow());
            return;
        }
        const bool forGroup = !settings.group.empty() && topic == groupTopics::groupPage(settings.group);
        const bool forScreen = topic == groupTopics::screenPage(settings.screen);
        if (!forGroup && !forScreen) {
            printLine("mqtt: ignored a message on ", shown(topic));
            return;
        }
        // An empty message clears a topic's retained command (the broker
        // forwards it to those subscribed): nothing to do.
        if (payload.empty())
            return;
        PageCommand command;
        if (!parsePageCommand(payload, command)) {
            printLine("mqtt: malformed page command on ", topic, ": ", shown(payload));
            return;
        }
        if (forScreen) {
            printLine("mqtt: page command ", pageCommandText(command), " for this screen");
            if (command.timed)
                requestPageAt(command.page, command.atUnixMs);
            else
                requestPage(command.page);
            return;
        }
        // The lead's own message takes this path as well: the lead switches when its timed command
        // comes back from the broker, just like the other screens.
        if (command.timed) {
            groupPageSeen = true;
            printLine("mqtt: page command ", pageCommandText(command), " for group ", settings.group);
            requestPageAt(command.page, command.atUnixMs);
            return;
        }
        // An untimed group command reaches the screens at different moments, so none of them acts
        // on it directly. The lead adds kSwitchLeadMs to its wall clock and publishes the result,
        // which leaves the others time to receive it before the instant comes.
        const int64_t now = unixMsNow();
        const std::string lead = election.lead(now);
        if (lead != settings.screen) {
            printLine("mqtt: page command ", command.page, " for group ", settings.group, ", timed by the lead ", lead);
            return;
        }
        command.timed = true;
        command.atUnixMs = now + kSwitchLeadMs;
        printLine("mqtt: page command ", command.page, " for group ", settings.group, ", timed here (the lead) as ",
                  pageCommandText(command));
        publishGroupPage(command);
    }

    void publishGroupPage(const PageCommand& command)
    {
        // Sent at QoS 1 and retained, so that a screen that connects later still receives the
        // group's current page and instant.
        const std::string text = pageCommandText(command);
        mosquitto_publish(mosq, nullptr, groupTopics::groupPage(settings.group).c_str(), static_cast<int>(text.size()),
                          text.data(), 1, true);
    }

    // Joins the fields whose change is worth publishing at once. Other changes in the document
    // wait for the next heartbeat. The start time is cut to whole milliseconds.
    std::string statusKey(const StatusSnapshot& s, int page, const std::string& lead) const
    {
        return std::to_string(page) + "|" + std::to_string(s.shown) + "|" + std::to_string(s.presentations) + "|" +
            s.presentation + "|" + (s.running ? "1" : "0") + "|" +
            std::to_string(static_cast<long long>(s.showStartedUnixMs)) + "|" + lead;
    }

    // Called on each round of the loop, and publishes when the key changed, the heartbeat is due
    // or `force` is set. The heartbeat also renews "statusAt", by which the other screens judge
    // whether this one is still there.
    void publishStatus(bool force)
    {
        const int page = gPage.load();
        const StatusSnapshot s = board.snapshot();
        const int64_t now = unixMsNow();
        const std::string lead = settings.group.empty() ? "" : election.lead(now);
        const std::string key = statusKey(s, page, lead);
        const auto at = Clock::now();
        if (!force && key == lastStatusKey && at - lastStatusAt < std::chrono::seconds(kHeartbeatSeconds))
            return;
        lastStatusKey = key;
        lastStatusAt = at;
        std::string json = board.statusJson(page);
        // The document without its closing brace (and line end); the fields
        // of the network's view go in front.
        if (!json.empty() && json.back() == '\n')
            json.pop_back();
        if (!json.empty() && json.back() == '}')
            json.pop_back();
        std::string head = "{\"online\":true,\"screen\":" + jsonQuoted(settings.screen) +
            ",\"group\":" + (settings.group.empty() ? std::string("null") : jsonQuoted(settings.group)) +
            ",\"lead\":" + (lead.empty() ? std::string("null") : jsonQuoted(lead)) +
            ",\"showStarted\":" + std::to_string(static_cast<long long>(s.showStartedUnixMs)) +
            ",\"statusAt\":" + std::to_string(now) + ",";
        // Drops the opening brace and closes the joined document: from {"page":3} the step above
        // leaves {"page":3, and the result is the head, then "page":3 and the brace.
        json = head + json.substr(json.empty() ? 0 : 1) + "}";
        mosquitto_publish(mosq, nullptr, groupTopics::status(settings.screen).c_str(), static_cast<int>(json.size()),
                          json.data(), 1, true);
    }

    // The lead of a group that has no time line yet gives it its own show.
    void leadDuties()
    {
        // Waits for kSettle so that a retained time line, or the status of a screen with a smaller
        // name, can arrive first. Acting sooner could replace the time line that the group already
        // follows.
        if (settings.group.empty() || groupPageSeen || Clock::now() - connectedAt < kSettle)
            return;
        if (!election.leads(unixMsNow()))
            return;
        const StatusSnapshot s = board.snapshot();
        // Without a running show and its start time there is nothing to hand on; the next round
        // tries again.
        if (!s.running || s.showStartedUnixMs <= 0.0)
            return;
        PageCommand command;
        command.page = s.shown;
        command.timed = true;
        // Adding 0.5 before the cut rounds to the nearest millisecond: 1700000000000.6 becomes
        // 1700000000001.
        command.atUnixMs = static_cast<int64_t>(s.showStartedUnixMs + 0.5);
        // Set here and not on the message's return, or the next rounds would publish it again
        // until it came back.
        groupPageSeen = true;
        printLine("mqtt: group ", settings.group, " has no time line; this screen (the lead) gives it ",
                  pageCommandText(command));
        publishGroupPage(command);
    }

    void sendPlayed()
    {
        // Unacknowledged long after a reconnect: the library dropped them;
        // they go again (proof of play is sent at least once).
        if (!unacked.empty() && Clock::now() - connectedAt > kResendAfter && unackedSince < connectedAt) {
            std::lock_guard<std::mutex> lock(mutex);
            // Backwards with push_front, so that the order of the message ids survives: 5, 6 and 7
            // are pushed as 7, 6, 5 and stand at the front as 5, 6, 7, ahead of newer lines.
            for (auto it = unacked.rbegin(); it != unacked.rend(); ++it)
                played.push_front(it->second);
            unacked.clear();
        }
        while (unacked.size() < kInFlight) {
            std::string line;
            {
                // Held for the queue alone and released before publishing, so that playLogLine, on
                // the frame loop, does not wait for the network.
                std::lock_guard<std::mutex> lock(mutex);
                if (played.empty()) {
                    dropping = false;
                    return;
                }
                line = std::move(played.front());
                played.pop_front();
            }
            int mid = 0;
            const int rc = mosquitto_publish(mosq, &mid, groupTopics::played(settings.screen).c_str(),
                                             static_cast<int>(line.size()), line.data(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                std::lock_guard<std::mutex> lock(mutex);
                // Back to the front, which keeps the order; the next round tries it again.
                played.push_front(std::move(line));
                return;
            }
            if (unacked.empty())
                unackedSince = Clock::now();
            // Stored after the call, yet in time: the acknowledgement is handled in
            // mosquitto_loop, which this same thread runs later.
            unacked[mid] = std::move(line);
        }
    }
    // When `unacked` last went from empty to filled. Earlier than connectedAt, it means that the
    // waiting lines include some handed over on a previous connection.
    Clock::time_point unackedSince;

    void attempt()
    {
        refusedThisTry = false;
        attemptStarted = Clock::now();
        // Both calls return before the broker has answered; the answer arrives through
        // mosquitto_loop in onConnect. A reconnect reuses the host, port and keep-alive of the
        // first call.
        const int rc = everAttempted ? mosquitto_reconnect_async(mosq)
                                     : mosquitto_connect_async(mosq, settings.host.c_str(), settings.port, kKeepAlive);
        everAttempted = true;
        if (rc != MOSQ_ERR_SUCCESS) {
            // The first try may fail before a socket exists (the name does
            // not resolve); later tries reconnect to the same broker.
            if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI)
                everAttempted = false;
            connectionEnded(reasonOf(rc));
            return;
        }
        socketOpen = true;
    }

    // The thread's loop: wait out the back-off, start an attempt, serve the socket until CONNACK,
    // then do the regular work. Each branch goes back to the loop's head, so a stop is looked at
    // between the steps.
    void run()
    {
        printLine("mqtt: connecting to ", where, " as screen ", settings.screen,
                  settings.group.empty() ? std::string() : ", group " + settings.group);
        nextAttempt = Clock::now();
        while (!stopping.load()) {
            if (!socketOpen) {
                const auto now = Clock::now();
                if (now < nextAttempt) {
                    // Slept in pieces of at most 100 ms, so that stop() does not have to sit out a
                    // back-off of up to 30 s.
                    std::this_thread::sleep_for(
                        std::min<Clock::duration>(nextAttempt - now, std::chrono::milliseconds(100)));
                    continue;
                }
                attempt();
                continue;
            }
            // Waits up to 100 ms for traffic, and runs the callbacks. It also sets the pace of the
            // work below.
            const int rc = mosquitto_loop(mosq, 100, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                connectionEnded(reasonOf(rc));
                continue;
            }
            if (!connected) {
                if (Clock::now() - attemptStarted > kConnackWait) {
                    mosquitto_disconnect(mosq);
                    connectionEnded("no answer within 10 s");
                }
                continue;
            }
            publishStatus(false);
            leadDuties();
            sendPlayed();
        }
        if (connected) {
            // A clean end: the will is not sent, so the status says it.
            int mid = 0;
            mosquitto_publish(mosq, &mid, groupTopics::status(settings.screen).c_str(),
                              static_cast<int>(std::strlen(kOffline)), kOffline, 1, true);
            // The empty entry serves as a marker: the publish callback removes it on
            // acknowledgement, which ends the wait below. The time limit and the loop's result end
            // it too, so a dead connection cannot hold up the exit.
            unacked[mid] = "";
            const auto until = Clock::now() + std::chrono::milliseconds(800);
            while (unacked.count(mid) && Clock::now() < until && mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS) {}
            mosquitto_disconnect(mosq);
            mosquitto_loop(mosq, 50, 1);
        }
    }
};

GroupClient::GroupClient(MqttSettings settings, StatusBoard& board) : impl_(new Impl(std::move(settings), board)) {}

GroupClient::~GroupClient()
{
    // The thread must have ended before the client is destroyed, since it uses it until its last
    // loop call. `mosq` is null when the client was never started or could not be made.
    stop();
    if (impl_->mosq)
        mosquitto_destroy(impl_->mosq);
}

void GroupClient::start()
{
    // A second start while the thread exists does nothing. If the set-up fails no thread runs, and
    // playLogLine still works: its queue stays bounded.
    if (impl_->thread.joinable() || !impl_->setUp())
        return;
    impl_->thread = std::thread([this] { impl_->run(); });
}

void GroupClient::stop()
{
    // The flag is set before the join, or the join would wait for ever. A repeated call finds
    // nothing left to join, so the destructor can call this again.
    impl_->stopping = true;
    if (impl_->thread.joinable())
        impl_->thread.join();
}

void GroupClient::playLogLine(const std::string& line)
{
    // Queues the line and returns; sending is left to the client's thread. When the queue is over
    // its limit the oldest line goes, and the notice appears once until sendPlayed has found the
    // queue empty.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->played.push_back(line);
    if (impl_->played.size() > kPlayedQueue) {
        impl_->played.pop_front();
        if (!impl_->dropping) {
            impl_->dropping = true;
            printLine("mqtt: ", kPlayedQueue, " proof-of-play lines wait for the broker; dropping the oldest");
        }
    }
}
