// A show of many text regions on the virtual display (1920 x 1080, llvmpipe):
//  - BM_TextRegionsFirstFrame/N/S: from the start of the load of a document
//    of N text regions (each a short text, laid out as a grid) until its
//    first frame has been drawn, in a window of S samples per pixel (0: not
//    multisampled, as the player runs by default); the counters give the load
//    alone, the first frame alone and the median of the next 20 frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <osg/Group>
#include <osgViewer/Viewer>

#include "base/displayInfo.h"
#include "base/installPaths.h"
#include "benchSupport.h"
#include "engine/smilParser.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// n text regions in a grid of 40 columns, each showing "text N" for a minute.
std::string textDocument(int n)
{
    std::ostringstream d;
    d << "<smil><head><layout><root-layout>\n";
    for (int r = 0; r < n; ++r)
        d << "<regionText id='t" << r << "' left='" << (r % 40) * 2 + 1 << "' top='" << (r / 40) % 25 * 4
          << "' width='3' height='4' fontSize='14'/>\n";
    d << "</root-layout></layout></head><body><par>\n";
    for (int r = 0; r < n; ++r)
        d << "<text region='t" << r << "' dur='60'>text " << r << "</text>\n";
    d << "</par></body></smil>\n";
    return d.str();
}

void BM_TextRegionsFirstFrame(benchmark::State& state)
{
    setupResourcePaths();
    harness::VirtualDisplay display(1920, 1080);
    if (!bench::useDisplay(state, display))
        return;
    harness::TempDir dir;
    const int regions = static_cast<int>(state.range(0));
    const std::string path = dir.path() + "/texts.smil";
    std::ofstream(path) << textDocument(regions);

    std::vector<double> loads, firsts, medians;
    for (auto _ : state) {
        bench::QuietOutput quiet;
        osg::ref_ptr<osg::Group> root = new osg::Group;
        osg::ref_ptr<osgViewer::Viewer> viewer = bench::windowViewer(root.get(), 1920, 1080);
        if (state.range(1))
            requestMultisampling(static_cast<int>(state.range(1)));
        viewer->realize();
        viewer->frame(); // the window and an empty scene

        auto t0 = Clock::now();
        osg::ref_ptr<PresentationParser> pp = new PresentationParser(root.get(), 1920, 1080);
        pp->insert2FileList(path);
        pp->load(0);
        const double load = msSince(t0);
        auto t1 = Clock::now();
        pp->update();
        viewer->frame();
        pp->framePresented();
        const double first = msSince(t1);
        state.SetIterationTime((load + first) / 1000.0);
        std::vector<double> next;
        for (int i = 0; i < 20; ++i) {
            auto t = Clock::now();
            pp->update();
            viewer->frame();
            next.push_back(msSince(t));
        }
        loads.push_back(load);
        firsts.push_back(first);
        medians.push_back(bench::median(next));
        pp->clear();
    }
    state.counters["load_ms"] = bench::median(loads);
    state.counters["first_frame_ms"] = bench::median(firsts);
    state.counters["next_frame_ms"] = bench::median(medians);
}
BENCHMARK(BM_TextRegionsFirstFrame)
    ->Args({100, 4})
    ->Args({1000, 4})
    ->Args({1000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
