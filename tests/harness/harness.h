// Test harness for end-to-end tests: a virtual X display, our programs run as
// child processes with captured output, screenshots as pixels, key presses
// through XTest, and small TCP / UDP / HTTP clients on loopback.
//
// Tests include this header only; each concern has a header of its own that
// states its units and threads:
//   timing.h     Seconds, eventually(), realTimeChecks()
//   paths.h      the tree under test, TempDir
//   processes.h  Process, run(), /proc readings of a process
//   image.h      Pixel, Image (pixels, image files, PNG)
//   display.h    VirtualDisplay (Xvfb), screenshot, sendKey, waitForWindow, glRenderer
//   net.h        free ports, TCP / UDP clients, httpPost, FixedPortLock
//   broker.h     MqttBroker (mosquitto), mosquitto_pub / mosquitto_sub clients
//
// Everything here is synchronous and bounded in time; nothing waits forever.
// All objects clean up in their destructors (the display is stopped, child
// processes are killed and reaped).
#pragma once

#include "broker.h"
#include "display.h"
#include "image.h"
#include "net.h"
#include "paths.h"
#include "processes.h"
#include "timing.h"
