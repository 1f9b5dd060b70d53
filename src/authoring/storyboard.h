// The storyboard of a show: one frame per item switch, drawn just after it,
// once the item's fade-in has ended, laid out as a contact sheet with the
// show time and the items of each frame under it.
//
// Switches whose moments coincide (items of a `par` switching together)
// share one frame. The sheet has up to kColumns frames a row, each shrunk to
// at most kThumbnailWidth pixels wide (the whole frame, by averaging), on a
// dark grey ground, read left to right and top to bottom in show order.
// Threads: the renderer's thread.
#pragma once

#include <string>
#include <vector>

#include <osg/Image>
#include <osg/ref_ptr>

#include "authoring/stillShow.h"

class OffscreenRenderer;

struct StoryboardFrame {
    double time = 0.0; // show seconds at which the frame is drawn
    std::vector<StillShow::Switch> items; // the switches it shows
};

// Frames of a storyboard from the show's switches (as StillShow::switches
// orders them): one per moment, switches within kSameMoment seconds of the
// first of a frame joining it; the first kMaxFrames of them (a sheet stays
// a size a viewer opens).
std::vector<StoryboardFrame> storyboardFrames(const std::vector<StillShow::Switch>& switches);
constexpr double kSameMoment = 0.01;
constexpr size_t kMaxFrames = 200;

// The caption under a frame: its show time ("12.0 s"), then one line per
// item ("region: file name" or "region: “text”"), at most kCaptionItems of
// them and a last line "… N more".
std::vector<std::string> frameCaption(const StoryboardFrame& frame);

// The show time as the caption writes it: seconds with one decimal, and
// minutes with seconds from a minute on ("75.5 s" is "1:15.5").
std::string showTimeText(double seconds);

// A picture `width` x `height` of `image` (RGB), every pixel the average of
// the pixels it covers.
osg::ref_ptr<osg::Image> shrinkImage(const osg::Image& image, int width, int height);

// Draws every frame of `frames` from `show` with `renderer` (at the
// renderer's size) and lays them out on a sheet; null, with the reason,
// when a frame could not be drawn.
osg::ref_ptr<osg::Image> drawStoryboard(StillShow& show, OffscreenRenderer& renderer,
                                        const std::vector<StoryboardFrame>& frames, std::string& error);

constexpr int kColumns = 4;
constexpr int kThumbnailWidth = 480;
constexpr size_t kCaptionItems = 3;
