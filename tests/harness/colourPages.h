// Three presentations for page-switching tests, told apart by a screenshot:
// a.smil, b.smil and c.smil each show a picture of their own colour over the
// upper-left quarter of the screen and a text region "label" with the words
// "presentation <name>", for ten minutes; list.xml lists them in that order.
#pragma once

#include <string>

#include "harness.h"

namespace harness {

inline const Pixel kPageColours[] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 230}};
inline const char* const kPageNames[] = {"a", "b", "c"};

// Writes the three presentations, their pictures and list.xml into `dir`;
// false if a picture could not be written.
inline bool writeColourPages(const TempDir& dir)
{
    for (int i = 0; i < 3; ++i) {
        Image picture;
        picture.width = picture.height = 8;
        for (int p = 0; p < 64; ++p)
            picture.rgb.insert(picture.rgb.end(), {kPageColours[i].r, kPageColours[i].g, kPageColours[i].b});
        if (!picture.savePng(dir.path() + "/" + kPageNames[i] + ".png"))
            return false;
        dir.write(std::string(kPageNames[i]) + ".smil",
                  std::string("<smil><head><layout><root-layout>") +
                      "<regionImage id='bg' left='0' top='0' width='50' height='50' src='" + kPageNames[i] +
                      ".png'/><regionText id='label' left='0' top='60' width='80' height='30' fontSize='40'/>"
                      "</root-layout></layout></head><body><seq>"
                      "<text region='label' dur='600'>presentation " +
                      kPageNames[i] + "</text></seq></body></smil>");
    }
    dir.write("list.xml",
              "<presentationList><presentation src='a.smil'/><presentation src='b.smil'/>"
              "<presentation src='c.smil'/></presentationList>");
    return true;
}

// `shot` shows presentation `page`: the middle of its picture has its colour.
inline bool showsColourPage(const Image& shot, int page)
{
    return !shot.empty() && Image::near(shot.at(shot.width / 4, shot.height / 4), kPageColours[page], 40);
}

} // namespace harness
