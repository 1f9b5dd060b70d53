// A GoogleTest fixture for suites whose tests share one virtual display,
// started once for the suite, and the options to run smilplay on it.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"

namespace harness {

template <int Width = 1280, int Height = 720> class DisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        display_ = new VirtualDisplay(Width, Height);
        ASSERT_TRUE(display_->start());
    }
    static void TearDownTestSuite()
    {
        delete display_;
        display_ = nullptr;
    }

    // smilplay with `args` on this display, in `cwd`, with page commands on a
    // free port of its own (so that parallel players do not share 20400).
    // Without multisampling: on the virtual display it is done in software
    // and costs CPU time that frame timing on a busy machine cannot spare; a
    // test of smooth edges asks for it with withMultisampling.
    static ProcessOptions playerOptions(std::vector<std::string> args, const std::string& cwd)
    {
        ProcessOptions o;
        o.args = std::move(args);
        o.env["DISPLAY"] = display_->name();
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
        o.env["OSG_MULTI_SAMPLES"] = "0";
        o.cwd = cwd;
        return o;
    }
    // The player as it runs by default: multisampling where the display
    // offers it.
    static ProcessOptions withMultisampling(ProcessOptions o)
    {
        o.env.erase("OSG_MULTI_SAMPLES");
        o.unsetEnv.push_back("OSG_MULTI_SAMPLES");
        return o;
    }

    static inline VirtualDisplay* display_ = nullptr;
};

} // namespace harness
