// The marker source: the red marker that spotwatch tracks chooses the page.
//
// On a thread of its own, the source asks spotwatch's position service for
// the marker's position several times a second (a datagram to UDP port 20400
// of the local host; the answer comes to UDP port 20401), maps the position
// to a page through the marker zones, and feeds that page to the debouncer
// setPage, which switches after five readings in a row that differ from the
// current page. It shares nothing with the main thread but what setPage
// touches.
//
// It asks with the request text kMarkerRequest, to which spotwatch answers
// "x:y:n", n being the number of camera frames in a row without a marker
// (0: seen in the last frame). Any other request gets the plain "x:y".
//
// Where and how often it asks is MarkerSourceSettings (base/settings.h): the
// settings SMILPLAY_MARKER_ZONES (empty: no marker source),
// SMILPLAY_MARKER_ASK_PORT, SMILPLAY_MARKER_REPLY_PORT and
// SMILPLAY_MARKER_INTERVAL_MS.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/settings.h"
#include "control/markerZones.h"

constexpr char kMarkerRequest[] = "misses";
// A marker missing from this many frames in a row is gone ("no marker"):
// a single frame without it (motion blur, a hand in front) is not.
constexpr int kMarkerGoneFrames = 3;
// How often runMarkerSource looks at its stop flag while it waits.
constexpr std::chrono::milliseconds kStopCheck{100};

// The page that one answer of the service stands for, or none for no
// reading: an empty answer (no frame yet), one that cannot be read, a
// position outside every zone, and a gone marker without a "no marker" page.
// A plain "x:y" answer (an older spotwatch) always counts as a marker that is
// there: spotwatch repeats the last position when it sees none.
std::optional<int> pageForAnswer(const MarkerZones& zones, const std::string& answer);

// The source's loop: asks once per interval, waits for the answer until the
// interval is over (no answer: no reading) and feeds each reading to
// setPage. Runs until *stop is true (checked at least every kStopCheck, so
// that a long interval does not hold up the end) or, with a null stop, for
// the life of the process. Returns at once, with the line
// "ERROR marker source is off: ..." on standard output, when its sockets
// cannot be made or bound (another player holds the reply port).
void runMarkerSource(const MarkerSourceSettings& settings, const MarkerZones& zones,
                     const std::atomic<bool>* stop = nullptr);
