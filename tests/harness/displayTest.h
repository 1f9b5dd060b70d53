// A GoogleTest fixture for suites whose tests share one virtual display,
// started once for the suite, and the options to run smilplay on it.
#pragma once

#include <algorithm>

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
    // As the player runs by default: without multisampling (an
    // OSG_MULTI_SAMPLES of the developer's environment is not passed on).
    static ProcessOptions playerOptions(std::vector<std::string> args, const std::string& cwd)
    {
        ProcessOptions o;
        o.args = std::move(args);
        o.env["DISPLAY"] = display_->name();
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
        o.unsetEnv.push_back("OSG_MULTI_SAMPLES");
        o.cwd = cwd;
        return o;
    }
    // The player with multisampling chosen by the user's OSG_MULTI_SAMPLES.
    static ProcessOptions withMultisampling(ProcessOptions o, const std::string& samples = "4")
    {
        o.env["OSG_MULTI_SAMPLES"] = samples;
        o.unsetEnv.erase(std::remove(o.unsetEnv.begin(), o.unsetEnv.end(), "OSG_MULTI_SAMPLES"), o.unsetEnv.end());
        return o;
    }

    static inline VirtualDisplay* display_ = nullptr;
};

} // namespace harness
