// Position service of the tracker: every UDP datagram that arrives on port
// 20400 (any local address) is answered with one datagram holding the current
// position text, sent to port 20401 of the local host (0.0.0.0), whatever the
// asker's address. Runs on a thread of its own for the whole process.
//
// A request whose content is exactly kMissesRequest ("misses") is answered
// with the position text, a colon and the number of frames in a row, up to
// the last one, in which no marker was found ("500:375:0" while the marker is
// seen); every other request gets the plain position text. Both answers are
// empty until the first frame has been processed.
#pragma once

#include <string>

#include "base/settings.h"

namespace spotwatch {

// The marker position text gPageS, "px:py" in thousandths of the frame width
// (e.g. "500:375"), empty until the first frame has been processed, and the
// count of frames without a marker that goes with it. This module owns both,
// under one lock; the functions below are the only way to them. The capture
// loop (main thread) publishes, the service thread reads; any thread may call
// any of them.

// Replaces the position text and its count of frames without a marker.
void publishPosition(const std::string& text, int missedFrames = 0);
// A copy of the position text.
std::string currentPosition();
// The answer to a request of `request` (its bytes as received).
std::string answerFor(const std::string& request);

constexpr char kMissesRequest[] = "misses";

// Writes `msg`, ": " and the description of errno to standard error and ends
// the whole process with status 0, whichever thread calls it.
[[noreturn]] void error(const char* msg);

// Thread function of the service; `Arg` is null (the ports 20400 and 20401)
// or points to the SpotwatchSettings whose ports it serves (the settings
// SPOTWATCH_LISTEN_PORT and SPOTWATCH_REPLY_PORT, so that tests can run
// beside a tracker in use); it copies them when it starts, so they must live
// until then. Never returns: it serves
// until the process ends, or ends the process through error() when a socket
// cannot be made or bound or a receive fails.
void* server_udp(void* Arg);

// The service loop itself, listening on `listenPort` and replying to
// 0.0.0.0:`replyPort`. Never returns.
[[noreturn]] void servePositions(int listenPort, int replyPort);

} // namespace spotwatch
