// Pieces the benchmark programs share: quiet engine output, the virtual
// display, a viewer window and medians.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <osg/Node>
#include <osgViewer/Viewer>

#include "harness.h"

namespace bench {

// Sends standard output and error (the engine's and the regions' lines) to
// /dev/null while it lives.
class QuietOutput {
public:
    QuietOutput()
    {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(1);
        err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~QuietOutput()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

private:
    int out_, err_;
};

// True if `display` runs; otherwise the benchmark is skipped.
inline bool displayRuns(benchmark::State& state, harness::VirtualDisplay& display)
{
    if (display.start())
        return true;
    state.SkipWithError("no virtual display");
    return false;
}

// Starts `display` and makes it this process's DISPLAY; see displayRuns().
inline bool useDisplay(benchmark::State& state, harness::VirtualDisplay& display)
{
    if (!displayRuns(state, display))
        return false;
    setenv("DISPLAY", display.name().c_str(), 1);
    return true;
}

// A single-threaded viewer of `scene` in a window of width x height at the
// top left, not yet realized.
inline osg::ref_ptr<osgViewer::Viewer> windowViewer(osg::Node* scene, int width, int height)
{
    osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
    viewer->setThreadingModel(osgViewer::Viewer::SingleThreaded);
    viewer->setUpViewInWindow(0, 0, width, height);
    viewer->setSceneData(scene);
    return viewer;
}

// The median of `v` (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace bench
