// What the X display offers the programs' windows: the size of screen 0 and
// multisampled visuals. Main thread, before the viewer is realised.
#pragma once

// Resolution of screen 0 of the display named by DISPLAY, in pixels; false
// (and 0 x 0) when there is no such display.
bool screenResolution(unsigned int& width, unsigned int& height);

// Whether a window manager runs on the display named by DISPLAY (one that
// sets the common _NET_SUPPORTING_WM_CHECK hint); false without a display.
bool windowManagerRunning();

// Asks for windows with `samples` samples per pixel (multisampling: smooth
// edges) when screen 0 of the display named by DISPLAY offers such a visual;
// otherwise leaves the windows as they are, without a message. When the
// scene graph's own OSG_MULTI_SAMPLES is set, that decides instead. Call
// before the viewer is realised. True when multisampling was asked for here.
// The player does not call it (its regions smooth their own edges); the
// benchmarks use it to compare.
bool requestMultisampling(int samples);
