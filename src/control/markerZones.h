// Marker zones: which page a position of the red marker selects.
//
// A zone file names rectangles in the tracker's position units (thousandths
// of the camera picture's width, for both coordinates: on a 4:3 camera x runs
// 0..999 and y 0..749, from the picture's top-left corner) and the page each
// one selects, plus an optional page for "no marker":
//
//   <zones noMarker="0">
//     <zone left="0" top="0" width="333" height="750" page="1"/>
//     <zone left="333" top="0" width="333" height="750" page="2"/>
//   </zones>
//
// A zone covers left <= x < left + width and top <= y < top + height. Where
// zones overlap, the first one listed wins. Without noMarker, a marker that
// leaves the picture keeps the current page.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct MarkerZone {
    int left = 0, top = 0, width = 0, height = 0; // position units
    int page = 0; // index in the presentation list
};

struct MarkerZones {
    std::vector<MarkerZone> zones; // in file order
    std::optional<int> noMarkerPage; // none: the page stays when the marker is gone

    // The page of the first zone that holds (x, y); none outside every zone.
    std::optional<int> pageAt(int x, int y) const;
};

// Reads a zone file. On failure returns false and puts one line into `why`:
// where (the file, and the line of the XML when there is one) and what is
// wrong, e.g. "zones.xml line 3: zone without \"page\"". With `pages` 0 or
// more (the presentation list's length), a zone or noMarker page outside the
// list is refused too: "zones.xml line 3: page 5 is not in the presentation
// list (3 presentations)".
bool readMarkerZones(const std::string& path, MarkerZones& out, std::string& why, int pages = -1);
