// Many screens as one: the player's MQTT client, off unless SMILPLAY_MQTT
// names a broker. Through the broker a group of players takes page commands
// together and switches in step, each screen tells whether it is online and
// what it shows, and sends its proof of play.
//
// Topics (<screen> is SMILPLAY_SCREEN, <group> SMILPLAY_GROUP):
//   smilplay/group/<group>/page     page commands for the whole group
//   smilplay/screen/<screen>/page   page commands for this screen alone
//   smilplay/screen/<screen>/status this screen's status (JSON, retained):
//                                   the status page's document plus
//                                   "online", "screen", "group", "lead",
//                                   "showStarted", "statusAt"; the last will
//                                   (and a clean end) {"online":false}
//   smilplay/screen/<screen>/played each proof-of-play line (QoS 1)
//
// A page command's payload is the page number as text ("2"), or the page
// number and the wall-clock instant at which its show starts, in
// milliseconds since 1970 UTC ("2@1766332800000"). A group's screens switch
// together on a timed command: every one of them starts the show's clock at
// that instant. A plain command to a group is timed by the group's lead, the
// online screen of the group whose name sorts first (each screen's retained
// status says whether it is online and in which group; a lead that goes away
// is replaced when its last will arrives): it sends the command again, timed
// kSwitchLeadMs ahead and retained, so that a screen starting later joins the
// same time line.
//
// Everything received goes through the page functions of pageControl (the
// player's one road for page changes); nothing received is run, used as a
// path or written unchecked into a line.
//
// Threads: the client runs on a thread of its own (its network, reconnects
// with back-off); the frame loop only hands it proof-of-play lines (a short
// lock) and publishes its status on the StatusBoard, which the client reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/settings.h"
#include "engine/playLog.h"

class StatusBoard;

// The client's settings, read once at start-up.
struct MqttSettings {
    bool on = false; // SMILPLAY_MQTT given
    std::string host; // SMILPLAY_MQTT: host[:port]
    int port = 1883;
    std::string screen; // SMILPLAY_SCREEN, default the host name
    std::string group; // SMILPLAY_GROUP, "" for none
    std::string user; // SMILPLAY_MQTT_USER, "" for none
    std::string password; // the first line of SMILPLAY_MQTT_PASSWORD_FILE; never shown
    std::string caFile; // SMILPLAY_MQTT_CAFILE: TLS with this CA when set
};

// The client's settings from those read at start (base/settings.h), with
// the password read from its file. False, with `why` (which never holds the
// password), when one of them is unusable; the player then runs without the
// client. No broker: true, `on` false.
bool mqttSettingsFrom(const GroupSettings& settings, MqttSettings& out, std::string& why);
// The same from `get`, which gives a setting's text by its name (null:
// unset), and `hostName` for the default screen name.
bool mqttSettingsFrom(const std::function<const char*(const char*)>& get, const std::string& hostName,
                      MqttSettings& out, std::string& why);
// A screen or group name as it may stand in a topic: 1..64 of A-Z a-z 0-9 . _ -
bool validTopicName(const std::string& name);

// A page command's payload.
struct PageCommand {
    int page = 0; // 0..999999999
    bool timed = false;
    int64_t atUnixMs = 0; // with `timed`: when the show starts
};
// "N" or "N@MS": N and MS decimal digits (at most 9 and 16), blanks around
// the whole allowed. False for anything else.
bool parsePageCommand(const std::string& payload, PageCommand& out);
std::string pageCommandText(const PageCommand& command);

namespace groupTopics {
std::string groupPage(const std::string& group);
std::string screenPage(const std::string& screen);
std::string status(const std::string& screen);
std::string played(const std::string& screen);
// Subscribed by screens of a group: everybody's status, for the election.
inline constexpr const char* kAllStatus = "smilplay/screen/+/status";
// The screen named by a topic smilplay/screen/<screen>/<leaf>; "" when the
// topic is not of that form or the name is not valid.
std::string screenOf(const std::string& topic, const std::string& leaf);
} // namespace groupTopics

// The group's lead as one screen sees it: from the retained status of every
// screen, the online screens of its own group; the lead is the one whose name
// sorts first, this screen included. Not thread-safe; the client's thread.
class LeadElection {
public:
    LeadElection(std::string screen, std::string group);

    // The payload of smilplay/screen/<screen>/status.
    void statusOf(const std::string& screen, const std::string& payload, int64_t nowUnixMs);
    // Forgets every other screen (the connection was lost).
    void clear() { screens_.clear(); }
    // At `nowUnixMs`: a status older than kStale counts as gone (a screen
    // that went away while the broker was down, whose will never came).
    std::string lead(int64_t nowUnixMs) const;
    bool leads(int64_t nowUnixMs) const { return lead(nowUnixMs) == screen_; }

    static constexpr int64_t kStaleMs = 95000; // three heartbeats and a bit

private:
    struct Seen {
        std::string group;
        bool online = false;
        int64_t at = 0; // its "statusAt"; 0 when it gave none
    };
    std::string screen_, group_;
    std::map<std::string, Seen> screens_;
};

// Reads the fields of a status payload that the election needs; false when
// it has no "online" field.
bool readStatusFields(const std::string& payload, bool& online, std::string& group, int64_t& at);

class GroupClient : public PlayLog::LineSink {
public:
    // `board`: where the status comes from (not owned; outlives the client).
    GroupClient(MqttSettings settings, StatusBoard& board);
    ~GroupClient() override; // stop()
    GroupClient(const GroupClient&) = delete;
    GroupClient& operator=(const GroupClient&) = delete;

    // Starts the client's thread; it connects, and reconnects, by itself.
    void start();
    // Publishes {"online":false}, disconnects and joins the thread: within
    // about a second even when the broker does not answer.
    void stop();

    // Frame loop: a proof-of-play line; queued (at most kPlayedQueue lines,
    // the oldest dropped first) while the broker is away.
    void playLogLine(const std::string& line) override;

    static constexpr size_t kPlayedQueue = 1000;
    // How far ahead the lead times a plain group command, milliseconds: time
    // for the command to reach every screen and for each to load the show.
    static constexpr int kSwitchLeadMs = 500;
    // The status is published on every change and at least this often.
    static constexpr int kHeartbeatSeconds = 30;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
