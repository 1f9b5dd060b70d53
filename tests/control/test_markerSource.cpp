// The marker source without spotwatch: answers read as page readings, and the
// loop against a stand-in position service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "control/markerSource.h"
#include "control/pageControl.h"
#include "harness.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

MarkerZones twoZones(std::optional<int> noMarker)
{
    MarkerZones z;
    z.zones = {{0, 0, 500, 750, 1}, {500, 0, 500, 750, 2}};
    z.noMarkerPage = noMarker;
    return z;
}

TEST(MarkerSource, AnswersAsReadings)
{
    const MarkerZones zones = twoZones(7);
    const MarkerZones keep = twoZones(std::nullopt);
    const struct {
        const char* name;
        std::string answer;
        std::optional<int> page, pageWithoutNoMarker;
    } cases[] = {
        {"no frame yet", "", std::nullopt, std::nullopt},
        {"seen", "100:300:0", 1, 1},
        {"missed once or twice: still there", "600:300:2", 2, 2},
        {"gone", "600:300:3", 7, std::nullopt},
        {"plain answer (older spotwatch)", "600:300", 2, 2},
        {"outside every zone", "1200:300:0", std::nullopt, std::nullopt},
        {"unreadable", "hello", std::nullopt, std::nullopt},
        {"negative", "-1:300:0", std::nullopt, std::nullopt},
        {"empty field", "100::0", std::nullopt, std::nullopt},
        {"trailing colon", "100:300:", std::nullopt, std::nullopt},
        {"too many fields", "100:300:0:1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pageForAnswer(zones, c.answer), c.page) << c.name;
        EXPECT_EQ(pageForAnswer(keep, c.answer), c.pageWithoutNoMarker) << c.name;
    }
}

// A stand-in for spotwatch: answers each request on the service port with the
// next scripted answer, sent to the reply port (an empty optional: no answer).
// The source must ask with the "misses" request, read every answer within its
// interval and feed the readings through the debouncer.
TEST(MarkerSource, AsksTheServiceAndFeedsTheDebouncer)
{
    harness::UdpSocket service;
    ASSERT_TRUE(service.bound());
    MarkerSourceSettings s;
    s.askPort = service.port();
    s.replyPort = harness::freeUdpPort();
    s.interval = std::chrono::milliseconds(200); // roomy: an answer after the interval is lost

    clearPageReadings();
    gPage = 0;
    std::atomic<bool> stop{false};
    CaptureStdout();
    std::thread source(runMarkerSource, s, twoZones(5), &stop);

    // Five readings of zone 2 switch to 2; the answers that are missing, empty
    // or outside every zone in between are no readings, so they do not hold
    // the switch off. Then five "gone" answers switch to the no-marker page.
    const std::optional<std::string> script[] = {
        "600:100:0", std::nullopt, "600:100:0", "",        "600:100:1", "2000:0:0", "600:100:0",
        "600:100:0", "10:10:3",    "10:10:4",   "10:10:5", "10:10:6",   "10:10:7",
    };
    std::vector<std::string> requests;
    std::vector<int> pages;
    for (const auto& answer : script) {
        const std::optional<std::string> request = service.receive(harness::Seconds(10));
        ASSERT_TRUE(request);
        requests.push_back(*request);
        if (answer)
            service.sendTo(s.replyPort, *answer);
        // The reading is fed before the next request goes out; that one is
        // left unanswered (no reading).
        ASSERT_TRUE(service.receive(harness::Seconds(10))) << "no request after " << requests.size();
        pages.push_back(gPage.load());
    }
    stop = true;
    source.join();
    const std::string out = GetCapturedStdout();

    for (const std::string& r : requests)
        EXPECT_EQ(r, "misses");
    EXPECT_EQ(pages, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 5}));
    EXPECT_EQ(out, "*************0 CHANGING PAGE!************** 2\n*************2 CHANGING PAGE!************** 5\n");
    clearPageReadings();
    gPage = 0;
}

// The player joins the source at its end: the stop must not wait for a long
// interval (10 s here) to run out, neither while waiting for an answer nor
// in the pause after one.
TEST(MarkerSource, StopEndsItWithinALongInterval)
{
    for (const bool answered : {false, true}) {
        harness::UdpSocket service;
        ASSERT_TRUE(service.bound());
        MarkerSourceSettings s;
        s.askPort = service.port();
        s.replyPort = harness::freeUdpPort();
        s.interval = std::chrono::milliseconds(10000);
        std::atomic<bool> stop{false}, ended{false};
        std::thread source([&] {
            runMarkerSource(s, twoZones(std::nullopt), &stop);
            ended = true;
        });
        ASSERT_TRUE(service.receive(harness::Seconds(10)));
        if (answered)
            service.sendTo(s.replyPort, "2000:0:0"); // outside every zone: no reading
        stop = true;
        EXPECT_TRUE(harness::eventually([&] { return ended.load(); }, harness::Seconds(5)))
            << (answered ? "after an answer" : "waiting for an answer");
        source.join();
    }
}

TEST(MarkerSource, BusyReplyPortTurnsItOff)
{
    harness::UdpSocket taken;
    ASSERT_TRUE(taken.bound());
    MarkerSourceSettings s;
    s.replyPort = taken.port();
    CaptureStdout();
    runMarkerSource(s, twoZones(std::nullopt), nullptr); // returns at once
    EXPECT_EQ(GetCapturedStdout(),
              "ERROR marker source is off: UDP port " + std::to_string(taken.port()) +
                  " cannot be used: Address already in use\n");
}

} // namespace
