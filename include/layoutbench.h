// The entry of layoutbench: one fixed scene of image and model regions with a
// pulsing brightness uniform "Br".
#pragma once

#include <osg/Uniform>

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

// --help and --version print to standard output and end at once (status 0);
// any other argument is ignored.
int layoutbenchMain(int argc = 0, char** argv = nullptr);
