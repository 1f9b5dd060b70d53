// The region bench's scene (the program layoutbench): four image regions and
// one model region on the player's overlay camera, with media named here, and
// a brightness uniform "Br" on the scene root that pulses over time.
//
// Threads: the main thread; AnimateCallback runs in the update traversal.
#pragma once

#include <osg/Group>
#include <osg/Uniform>
#include <osg/ref_ptr>

// Sets a uniform from the simulation time t of the update traversal, with
// s = sin(2 t), v = (s + 1) / 2, w = 1 - v: OFFSET (0.505, 0.8 v, 0), SIN and
// BR s, COLOR1 (w, 0, 0), COLOR2 (v, v, w). Without a frame stamp it changes
// nothing.
class AnimateCallback : public osg::Uniform::Callback {
public:
    enum Operation { OFFSET = 0, SIN = 1, BR = 2, COLOR1 = 3, COLOR2 = 4 };

    explicit AnimateCallback(Operation op) : _enabled(true), _operation(op) {}
    void operator()(osg::Uniform* uniform, osg::NodeVisitor* nv) override;

protected:
    ~AnimateCallback() override {}

    bool _enabled;
    Operation _operation;
};

// The bench's scene for a display of `width` x `height` pixels, its media
// loaded (the relative paths are found through the data file search path):
// "reg1" (0, 0, 20 % x 20 %, fit meet) and "reg3" (0, 65) play the example
// videos bench_clip1.mp4 and bench_clip2.mp4, "reg2" (0, 25, 100 % x 50 %,
// fit slice) shows koli_finland2.jpg, "reg4" (20, 65) is handed a web address
// that no reader turns into a picture, "reg3D" (10, 0) renders
// color_bars.osg. The regions are never started.
osg::ref_ptr<osg::Group> createBenchScene(unsigned int width, unsigned int height);
