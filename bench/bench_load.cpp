// Loading and switching costs of the engine:
//  - BM_LoadDocument: one load of a 200-region, 1000-item document (parse,
//    expansion pass, layout, timeline, working copy), without a window;
//  - BM_FrameAtPictureSwitch/{0,1,2}: on a virtual display, the time of the
//    frame at which a 1920 x 1080 JPEG is switched in, against the median
//    frame time of the same show; alone, beside a fading region and beside
//    a playing video.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <osg/Group>
#include <osg/Image>
#include <osgDB/WriteFile>
#include <osgViewer/Viewer>

#include "base/installPaths.h"
#include "benchSupport.h"
#include "engine/smilParser.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

// A working directory with tmp/ for the working copy, kept for the process.
const std::string& workDir()
{
    // Both statics are set up on the first call only; later calls return the same directory.
    static harness::TempDir dir;
    static bool made = [] {
        fs::create_directories(dir.path() + "/tmp");
        return true;
    }();
    (void)made;
    return dir.path();
}

// Writes a document in which all regions play at once, each with its own sequence of 2-second
// items. Even regions show pictures with an animated position, odd ones show text, so both kinds
// are loaded in equal parts. With 200 regions and 1000 items, each sequence has 5 items and lasts
// 10 seconds.
std::string bigDocument(int regions, int items)
{
    std::ostringstream d;
    d << "<smil><head><layout><root-layout>\n";
    for (int r = 0; r < regions; ++r) {
        // Places the regions in rows of 20: region 47 gets left 35 and top 20. 200 regions fill
        // ten rows, the last at top 90.
        const int left = (r % 20) * 5, top = (r / 20) * 10;
        if (r % 2 == 0)
            d << "<regionImage id='r" << r << "' left='" << left << "' top='" << top
              << "' width='5' height='10' fit='meet'/>\n";
        else
            d << "<regionText id='r" << r << "' left='" << left << "' top='" << top
              << "' width='5' height='10' fontSize='12'/>\n";
    }
    d << "</root-layout></layout></head><body><par>\n";
    // Integer division: a remainder is dropped, and `regions` must not be 0.
    const int perRegion = items / regions;
    for (int r = 0; r < regions; ++r) {
        d << "<seq>";
        for (int i = 0; i < perRegion; ++i) {
            if (r % 2 == 0)
                d << "<img region='r" << r << "' src='p" << i << ".jpg' dur='2'>"
                  << "<animate attributeName='position' to='" << i % 90 << ",10' dur='1'/></img>";
            else
                d << "<text region='r" << r << "' dur='2'>item " << i << "</text>";
        }
        d << "</seq>\n";
    }
    d << "</par></body></smil>\n";
    return d.str();
}

void BM_LoadDocument(benchmark::State& state)
{
    setupResourcePaths();
    const std::string path = workDir() + "/big.smil";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded.
    std::ofstream(path) << bigDocument(200, 1000);
    // The current directory belongs to the whole process and is not set back, so benchmarks run
    // later in this program start from here too.
    fs::current_path(workDir());

    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<PresentationParser> pp = new PresentationParser(root.get(), 1920, 1080);
    {
        // The engine writes a line per region and item; keep them off the report.
        bench::QuietOutput quiet;
        for (auto _ : state) {
            // Inside the timed loop, so the cost of clearing the previous load is part of the
            // result. The last load is not cleared, which lets the region count be read after the
            // loop.
            pp->clear();
            pp->load(path);
            benchmark::DoNotOptimize(pp->getShowDuration());
        }
    }
    state.counters["regions"] = static_cast<double>(pp->getRegions().size());
    state.SetLabel("one load (parse, layout, timeline, working copy)");
}
BENCHMARK(BM_LoadDocument)->Unit(benchmark::kMillisecond);

// Two 1920 x 1080 pictures of our own making as JPEG files.
void writePictures(const std::string& dir)
{
    for (int k = 0; k < 2; ++k) {
        osg::ref_ptr<osg::Image> image = new osg::Image;
        // Rows of 1920 x 3 = 5760 bytes lie one after another without padding, so a single pointer
        // can run through the whole picture.
        image->allocateImage(1920, 1080, 1, GL_RGB, GL_UNSIGNED_BYTE);
        unsigned char* p = image->data();
        for (int y = 0; y < 1080; ++y)
            for (int x = 0; x < 1920; ++x, p += 3) {
                p[0] = static_cast<unsigned char>((x * 255) / 1920);
                p[1] = static_cast<unsigned char>((y * 255) / 1080);
                // Only the blue channel differs between the two pictures: at x = y = 200 the first
                // has 400 & 0xff = 144, the second 0. Red and green are the same ramps from 0 to
                // 254 in both.
                p[2] = static_cast<unsigned char>(k ? ((x ^ y) & 0xff) : ((x + y) & 0xff));
            }
        osgDB::writeImageFile(*image, dir + "/big" + std::to_string(k) + ".jpg");
    }
}

// Plays a whole show frame by frame, times each frame, and sorts the times into two lists by
// whether region "pic" moved to another item during that frame. The medians of the two lists are
// then compared, which sets the cost of a switch against ordinary frames of the same run.
void BM_FrameAtPictureSwitch(benchmark::State& state)
{
    setupResourcePaths();
    harness::VirtualDisplay display(1920, 1080);
    // Must come before the viewer is realized, since its window opens on the DISPLAY set here.
    if (!bench::useDisplay(state, display))
        return;
    const std::string dir = workDir();
    writePictures(dir);
    // Each picture lasts 1 second, so the show runs for 12 seconds.
    const int switches = 12;
    std::ostringstream show;
    // Beside the switching region: nothing, a region fading all the time, or
    // a playing video.
    const int beside = static_cast<int>(state.range(0));
    // Region "side" is declared in all three variants and stays empty when the picture plays
    // alone, so the layout is the same for each.
    show << "<smil><head><layout><root-layout>"
            "<regionImage id='pic' left='0' top='0' width='100' height='100' fit='meet'/>"
            "<regionImage id='side' left='70' top='70' width='25' height='25' fit='fill' z='1'/>"
            "</root-layout></layout></head><body><par><seq>";
    // The two files alternate, so each item brings a picture other than the one on screen.
    for (int i = 0; i < switches; ++i)
        show << "<img region='pic' src='" << dir << "/big" << (i % 2) << ".jpg' dur='1'/>";
    show << "</seq>";
    // The fade lasts as long as all the switches together, so each switch happens while it is
    // running.
    if (beside == 1)
        show << "<img region='side' src='" << dir << "/big1.jpg' dur='" << switches
             << "'><animate attributeName='alpha' from='0' to='1' dur='" << switches << "'/></img>";
    if (beside == 2)
        show << "<img region='side' src='" << harness::sourceDir() << "/examples/videos/bench_clip1.mp4' dur='"
             << switches << "'><animate attributeName='alpha' to='1'/></img>";
    show << "</par></body></smil>";
    const std::string path = dir + "/switch.smil";
    std::ofstream(path) << show.str();

    std::vector<double> normal, atSwitch;
    {
        // Declared first in this block and so destroyed last: lines written while the parser and
        // viewer are torn down are swallowed too, and output is back before the results are
        // reported.
        bench::QuietOutput quiet;
        osg::ref_ptr<osg::Group> root = new osg::Group;
        osg::ref_ptr<osgViewer::Viewer> viewer = bench::windowViewer(root.get(), 1920, 1080);
        osg::ref_ptr<PresentationParser> pp = new PresentationParser(root.get(), 1920, 1080);
        // Done before the loop, so that opening the window does not count in any frame time.
        viewer->realize();

        for (auto _ : state) {
            pp->clear();
            pp->insert2FileList(path);
            // The path was just added to the list, and its entry is addressed as the last one.
            pp->load(pp->fileCount() - 1);
            // Looked up again after each load, because clear() precedes it; at() throws if the
            // show has no region "pic".
            const BaseRegion* region = pp->getRegions().at("pic").get();
            while (pp->isRunning()) {
                // Read before update(), which may move the region on; comparing it with the value
                // after the frame tells a switch from an ordinary frame.
                unsigned before = region->getCurrentItem();
                // The time covers the update, the drawing and framePresented(), that is, all the
                // work of one pass of the loop.
                auto t0 = std::chrono::steady_clock::now();
                pp->update();
                viewer->frame();
                pp->framePresented();
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                (region->getCurrentItem() != before ? atSwitch : normal).push_back(ms);
            }
        }
    }

    // The median keeps a few stray slow frames from deciding the result. It is 0 for an empty
    // list, hence the test before dividing: medians of 4 ms and 10 ms give a ratio of 2.5.
    const double m = bench::median(normal), s = bench::median(atSwitch);
    state.counters["median_frame_ms"] = m;
    state.counters["switch_frame_ms"] = s;
    state.counters["switch_over_median"] = m > 0 ? s / m : 0;
    state.counters["switches"] = static_cast<double>(atSwitch.size());
    // The slowest other frame: where the read-ahead's texture uploads land.
    state.counters["slowest_other_frame_ms"] = normal.empty() ? 0 : *std::max_element(normal.begin(), normal.end());
    static const char* const labels[] = {"alone", "beside a fade", "beside a video"};
    // Indexed by the benchmark's argument, so a new variant needs a label here as well as an Arg
    // below.
    state.SetLabel(labels[beside]);
}
// One iteration is already a full show with many frames. Fixing the count keeps the library from
// replaying it to find a number of iterations of its own.
BENCHMARK(BM_FrameAtPictureSwitch)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
