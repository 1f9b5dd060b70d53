// The player under systemd's notification protocol: the test is the service
// manager. It binds the Unix datagram socket named by NOTIFY_SOCKET, sets
// WATCHDOG_USEC, and reads READY=1 after the first frame and the watchdog
// pings; a frame loop that is held stops pinging.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/serviceNotify.h"
#include "displayTest.h"

using namespace harness;

namespace {

// The manager's end: a datagram socket bound to a path.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return fd_ >= 0; }
    // One datagram, or nullopt when none came within `timeout`.
    std::optional<std::string> receive(Seconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count() * 1000)) <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    std::string path_;
    int fd_ = -1;
};

class ServiceNotify : public DisplayTest<640, 360> {
protected:
    ProcessOptions options()
    {
        dir_.write("a.smil",
                   "<smil><head><layout><root-layout>"
                   "<regionText id='label' left='10' top='10' width='80' height='30' fontSize='40'/>"
                   "</root-layout></layout></head><body>"
                   "<text region='label' dur='600'>watched</text></body></smil>");
        ProcessOptions o = playerOptions({"--file", "a.smil"}, dir_.path());
        o.env["NOTIFY_SOCKET"] = dir_.path() + "/notify";
        o.unsetEnv = {"WATCHDOG_PID"};
        return o;
    }
    TempDir dir_;
};

TEST_F(ServiceNotify, ReadyAfterTheFirstFrameThenPingsUntilTheLoopIsHeld)
{
    NotifySocket manager(dir_.path() + "/notify");
    ASSERT_TRUE(manager.bound());
    ProcessOptions o = options();
    o.env["WATCHDOG_USEC"] = "100000"; // a ping at least every 0.05 s
    // Pass 12 of the frame loop (at most 60 per second: after 0.2 s at the
    // earliest, so after three pings) is held 3 s.
    o.env["SMILPLAY_TEST_STALL"] = "12:3";
    Process player(binary("smilplay"), o);

    std::optional<std::string> first = manager.receive(Seconds(60));
    ASSERT_TRUE(first.has_value()) << player.out() << player.err();
    EXPECT_EQ(*first, "READY=1");
    // READY=1 comes once the first frame is on the screen.
    EXPECT_TRUE(waitForWindow(display_->name(), Seconds(5)).has_value());

    ASSERT_TRUE(player.waitForOutput("test stall: frame 12 held for 3 s", Seconds(120))) << player.out();
    // Everything sent before the stall is queued already.
    int pings = 0;
    while (std::optional<std::string> d = manager.receive(Seconds(0.05))) {
        EXPECT_EQ(*d, "WATCHDOG=1");
        ++pings;
    }
    EXPECT_GE(pings, 3);
    // While the loop is held, not one ping.
    std::optional<std::string> during = manager.receive(Seconds(2));
    EXPECT_FALSE(during.has_value()) << *during;
    // The loop goes on, and so do the pings.
    std::optional<std::string> after = manager.receive(Seconds(30));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, "WATCHDOG=1");
    player.terminate();
}

TEST_F(ServiceNotify, WithoutWatchdogOnlyReady)
{
    NotifySocket manager(dir_.path() + "/notify");
    ASSERT_TRUE(manager.bound());
    ProcessOptions o = options();
    o.unsetEnv.push_back("WATCHDOG_USEC");
    Process player(binary("smilplay"), o);
    std::optional<std::string> first = manager.receive(Seconds(60));
    ASSERT_TRUE(first.has_value()) << player.out() << player.err();
    EXPECT_EQ(*first, "READY=1");
    EXPECT_FALSE(manager.receive(Seconds(1)).has_value());
    player.terminate();
}

} // namespace
