/*
 * Runs a mosquitto broker as a child process and drives it with the mosquitto command-line
 * clients. Starting the broker writes a fresh configuration into its temporary directory, launches
 * the process and waits for its port. The port and the directory outlive each process, so a later
 * start finds the same address and the saved state. Publishing is a short client run judged by its
 * exit status, while a subscriber is a long-lived client whose captured output is parsed again on
 * each query. A subscriber should be ready before a test publishes, or early messages can be
 * missed.
 */
#include "broker.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "net.h"

namespace harness {

namespace {

bool runs(const std::string& program, std::vector<std::string> args)
{
    ProcessOptions o;
    o.args = std::move(args);
    o.stdoutTo = ProcessOptions::Output::Discard;
    o.stderrTo = ProcessOptions::Output::Discard;
    RunResult r = run(program, o, Seconds(10));
    // A run that yields no exit status counts as failed, just like a nonzero one.
    return r.status && *r.status == 0;
}

} // namespace

bool haveMosquitto()
{
    // Looked up once per test process; later calls return the first answer.
    static const bool have = access("/usr/sbin/mosquitto", X_OK) == 0 && access("/usr/bin/mosquitto_pub", X_OK) == 0 &&
        access("/usr/bin/mosquitto_sub", X_OK) == 0 && access("/usr/bin/mosquitto_passwd", X_OK) == 0;
    return have;
}

MqttBroker::MqttBroker() : MqttBroker(Options{}) {}

MqttBroker::MqttBroker(Options options) : options_(std::move(options)) {}

MqttBroker::~MqttBroker()
{
    // SIGKILL also ends a paused broker, and the process is gone before the members, among them
    // its directory, are destroyed.
    kill();
}

bool MqttBroker::start()
{
    if (process_ && process_->running())
        return true;
    // Chosen on the first start only, so clients can reconnect to the same port after a restart.
    if (port_ == 0)
        port_ = freeTcpPort();
    std::ostringstream config;
    config << "listener " << port_ << " 127.0.0.1\n"
           << "persistence true\npersistence_location " << dir_.path() << "/\n"
           << "autosave_interval 0\n"
           // Root keeps root (a broker started by root would else turn into
           // the user mosquitto, who cannot read the test's files).
           << "user root\n"
           << "log_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (!options_.user.empty()) {
        // Without -c, mosquitto_passwd edits an existing file, so an empty one is written first.
        const std::string passwords = dir_.write("passwords", "");
        if (!runs("mosquitto_passwd", {"-b", passwords, options_.user, options_.password})) {
            std::cerr << "MqttBroker: mosquitto_passwd failed\n";
            return false;
        }
        config << "allow_anonymous false\npassword_file " << passwords << "\n";
    } else {
        config << "allow_anonymous true\n";
    }
    const std::string path = dir_.write("mosquitto.conf", config.str());
    ProcessOptions o;
    o.args = {"-c", path};
    o.stdoutTo = ProcessOptions::Output::File;
    o.stderrTo = ProcessOptions::Output::File;
    process_ = std::make_unique<Process>("/usr/sbin/mosquitto", o);
    if (process_->started() && waitForTcpPort(port_, Seconds(20)))
        return true;
    std::cerr << "MqttBroker: no broker on port " << port_ << ":\n" << process_->out() << process_->err() << "\n";
    return false;
}

void MqttBroker::stop()
{
    if (!process_)
        return;
    // A process halted by SIGSTOP would not act on SIGTERM until continued.
    resume();
    process_->terminate();
    if (!process_->wait(Seconds(10)))
        process_->kill();
    process_->wait(Seconds(10));
}

void MqttBroker::kill()
{
    if (!process_)
        return;
    process_->kill();
    process_->wait(Seconds(10));
}

void MqttBroker::pause()
{
    // The leading :: picks the system call; plain kill would find the member function.
    if (process_ && process_->started())
        ::kill(process_->pid(), SIGSTOP);
}

void MqttBroker::resume()
{
    if (process_ && process_->started())
        ::kill(process_->pid(), SIGCONT);
}

bool MqttBroker::running() const
{
    return process_ && process_->running();
}

std::string MqttBroker::log()
{
    return process_ ? process_->out() + process_->err() : std::string();
}

bool mqttPublish(int port, const std::string& topic, const std::string& payload, bool retain)
{
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", topic};
    // An empty payload needs -n, a zero-length message; sent with -r, it makes the broker drop the
    // topic's retained message.
    if (payload.empty())
        args.push_back("-n");
    else
        args.insert(args.end(), {"-m", payload});
    if (retain)
        args.push_back("-r");
    return runs("mosquitto_pub", args);
}

bool mqttClearRetained(int port, const std::string& topic)
{
    return mqttPublish(port, topic, "", true);
}

MqttSubscriber::MqttSubscriber(int port, std::vector<std::string> topics, const std::string& clientId) : port_(port)
{
    static std::atomic<int> serial{0};
    // Process id plus serial keeps probes apart, e.g. harness/probe/4711/0, then
    // harness/probe/4711/1.
    probe_ = "harness/probe/" + std::to_string(getpid()) + "/" + std::to_string(serial++);
    ProcessOptions o;
    o.args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-v", "-t", probe_};
    for (const std::string& t : topics)
        o.args.insert(o.args.end(), {"-t", t});
    // -c turns off the clean session, and the broker finds the kept session by the client id.
    if (!clientId.empty())
        o.args.insert(o.args.end(), {"-i", clientId, "-c"});
    o.stdoutTo = ProcessOptions::Output::File;
    process_ = std::make_unique<Process>("mosquitto_sub", o);
}

bool MqttSubscriber::ready(Seconds timeout)
{
    // The probe is not retained, so one sent before the subscription exists is lost; hence it is
    // published anew on each try.
    return eventually(
        [&] {
            mqttPublish(port_, probe_, "ready");
            return process_->waitForOutput(probe_ + " ready", Seconds(0.5));
        },
        timeout);
}

std::vector<std::string> MqttSubscriber::lines()
{
    std::vector<std::string> out;
    std::istringstream in(process_->out());
    std::string line;
    // Probe lines are dropped, however many arrived. The last entry may be a line still being
    // written.
    while (std::getline(in, line))
        if (line.compare(0, probe_.size(), probe_) != 0)
            out.push_back(line);
    return out;
}

bool MqttSubscriber::waitFor(const std::string& text, Seconds timeout, size_t from)
{
    return eventually(
        [&] {
            std::vector<std::string> all = lines();
            // `from` indexes the list without probes, so an earlier lines().size() skips what had
            // already come.
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].find(text) != std::string::npos)
                    return true;
            return false;
        },
        timeout);
}

size_t MqttSubscriber::count(const std::string& text)
{
    size_t n = 0;
    // Counts lines, not occurrences, and a match in the topic counts too.
    for (const std::string& line : lines())
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

} // namespace harness
