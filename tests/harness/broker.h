// A real MQTT broker for the tests (Debian's mosquitto) on a free port of
// 127.0.0.1, and the broker's own clients (mosquitto_pub, mosquitto_sub) to
// talk to it.
//
// The broker runs as a Process with a configuration of its own in a
// temporary directory; it can be stopped and started again on the same port
// (its retained messages and durable sessions survive a stop with SIGTERM:
// persistence is on). A broker object belongs to the thread that made it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "paths.h"
#include "processes.h"
#include "timing.h"

namespace harness {

// True when mosquitto, mosquitto_pub and mosquitto_sub can be run; tests
// that need a broker skip with a message otherwise.
bool haveMosquitto();

class MqttBroker {
public:
    struct Options {
        // Logins: with a user, anonymous clients are refused and only this
        // user with this password gets in.
        std::string user, password;
    };
    MqttBroker();
    explicit MqttBroker(Options options);
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // Starts the broker (on the same port as before, after a stop) and
    // waits until it accepts connections; false (with its output on stderr)
    // when it did not within 20 s.
    bool start();
    // SIGTERM and reaped: retained messages and durable sessions are saved.
    void stop();
    // SIGKILL: nothing is saved.
    void kill();
    // SIGSTOP / SIGCONT: a broker that hangs.
    void pause();
    void resume();
    bool running() const;
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log(); // the broker's own output so far

private:
    Options options_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// Publishes one message with mosquitto_pub (QoS 1); `retain` keeps it on the
// broker. False when mosquitto_pub failed.
bool mqttPublish(int port, const std::string& topic, const std::string& payload, bool retain = false);
// Clears a retained message.
bool mqttClearRetained(int port, const std::string& topic);

// mosquitto_sub on `topics` (QoS 1), printing "topic payload" lines as they
// come. With a `clientId` the session is durable: messages sent while it is
// away are kept by the broker for it and come when it subscribes again.
class MqttSubscriber {
public:
    MqttSubscriber(int port, std::vector<std::string> topics, const std::string& clientId = "");
    bool started() { return process_->started(); }
    // Waits until the subscription is in place (a message published to a
    // probe topic comes back); false after `timeout`.
    bool ready(Seconds timeout);
    // Every line so far, "topic payload".
    std::vector<std::string> lines();
    // Waits until a line contains `text` (from line `from` on).
    bool waitFor(const std::string& text, Seconds timeout, size_t from = 0);
    size_t count(const std::string& text);
    void stop() { process_->kill(); }

private:
    int port_;
    std::string probe_;
    std::unique_ptr<Process> process_;
};

} // namespace harness
