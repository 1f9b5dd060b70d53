// One frame's work of the regions: `update` of 100 regions that each hold 20
// items and keys in all five samplers (timing, opacity, rotation, position,
// pan-and-zoom). The "per_region" counter is the time of one region's update.
//
//   BM_FrameUpdate/0  image regions, between item switches
//   BM_FrameUpdate/1  text regions, between item switches
//   BM_ShowAt60Hz/0   image regions over the whole show at 60 frames per
//                     second, item switches (and their picture reads) included
#include <benchmark/benchmark.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <osg/Image>
#include <osg/Notify>
#include <osgDB/WriteFile>
#include <tinyxml.h>

#include "base/installPaths.h"
#include "regions/smilRegionImage.h"
#include "regions/smilRegionText.h"

namespace {

constexpr int kRegions = 100;
constexpr int kItems = 20;
constexpr double kItemDur = 5.0;

// A 16 x 16 picture for the items to show.
std::string smallPicture()
{
    static const std::string path = [] {
        osg::ref_ptr<osg::Image> image = new osg::Image;
        image->allocateImage(16, 16, 1, GL_RGB, GL_UNSIGNED_BYTE);
        std::fill(image->data(), image->data() + image->getTotalSizeInBytes(), 200);
        std::string p = "/tmp/bench_regions_picture.png";
        osgDB::writeImageFile(*image, p);
        return p;
    }();
    return path;
}

// 20 items per region, one after another, each moving, turning, panning and
// fading (explicit opacity on odd items, the default fades on even ones).
std::vector<osg::ref_ptr<BaseRegion>> makeRegions(bool text)
{
    setupResourcePaths();
    osg::setNotifyLevel(osg::FATAL);
    std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf()); // the key lines

    const std::string picture = smallPicture();
    std::vector<osg::ref_ptr<BaseRegion>> regions;
    for (int r = 0; r < kRegions; ++r) {
        osg::ref_ptr<BaseRegion> region;
        if (text)
            region = new SmilRegionText(r % 10 * 10, r / 10 * 10, 10, 10, r % 7, "t" + std::to_string(r));
        else
            region = new SmilRegionImage(r % 10 * 10, r / 10 * 10, 10, 10, r % 7, "i" + std::to_string(r));
        region->getTransform(osg::Vec2f(1920, 1080));
        for (int i = 0; i < kItems; ++i) {
            std::string xml = std::string(text ? "<text" : "<img src='" + picture + "'") + " dur='" +
                std::to_string(kItemDur) + "'>" +
                (i % 2 ? "<animate attributeName='alpha' from='0' to='1' dur='1'/>" : "") +
                "<animate attributeName='rotation' to='" + std::to_string(i * 10) +
                "' dur='2'/>"
                "<animate attributeName='position' to='" +
                std::to_string(i % 9 * 10) +
                ",50' dur='3'/>"
                "<animate attributeName='panZoom' to='10,10,50,50' dur='4'/>" +
                (text ? "item</text>" : "</img>");
            TiXmlDocument doc;
            doc.Parse(xml.c_str());
            region->parse(doc.RootElement(), i * kItemDur);
        }
        region->start();
        regions.push_back(region);
    }

    std::cout.rdbuf(out);
    return regions;
}

void BM_FrameUpdate(benchmark::State& state)
{
    std::vector<osg::ref_ptr<BaseRegion>> regions = makeRegions(state.range(0) == 1);
    // Catch up to item 10 first, so that the timed frames switch nothing.
    const double t0 = 10 * kItemDur + 0.5;
    std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
    for (int i = 0; i <= 11; ++i)
        for (auto& region : regions)
            region->update(t0);
    std::cout.rdbuf(out);

    double t = t0;
    for (auto _ : state) {
        for (auto& region : regions)
            region->update(t);
        t += 1e-7; // forwards, far from the next item end
    }
    state.counters["per_region"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRegions,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameUpdate)->Arg(0)->Arg(1);

void BM_ShowAt60Hz(benchmark::State& state)
{
    std::vector<osg::ref_ptr<BaseRegion>> regions = makeRegions(false);
    std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf()); // the picture size lines
    const double showLength = kItems * kItemDur;
    double t = 0.0;
    for (auto _ : state) {
        t += 1.0 / 60.0;
        if (t >= showLength) {
            t = 1.0 / 60.0;
            for (auto& region : regions)
                region->start();
        }
        for (auto& region : regions)
            region->update(t);
        if (sink.tellp() > (1 << 20))
            sink.str(std::string());
    }
    std::cout.rdbuf(out);
    state.counters["per_region"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRegions,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShowAt60Hz)->Arg(0);

} // namespace

BENCHMARK_MAIN();
