// Runs by tiles, forced by a small --memory, against runs in one piece.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

class TiledRun : public Cli {};

// A run by tiles writes the very file a run in one piece writes.
TEST_F(TiledRun, GivesTheSameFileAsOneRunInOnePiece) {
    OwnedVolume odd = blocknlm::testing::structuredVolume(61, 47, 39, 2.0, 81);
    blocknlm::testing::addSpecialRegions(odd, 82);  // a zero slab, NaN and an infinity
    RawNifti1(std::vector<short>{61, 47, 39}, odd.samples).write(path("odd.nii"));
    OwnedVolume firstOfSeries = blocknlm::testing::structuredVolume(45, 38, 33, 1.5, 83);
    blocknlm::testing::addSpecialRegions(firstOfSeries, 85);  // read whole, not mapped
    std::vector<double> series = firstOfSeries.samples;
    const std::vector<double> second = blocknlm::testing::structuredVolume(45, 38, 33, 3.0, 84).samples;
    series.insert(series.end(), second.begin(), second.end());
    writeNifti(path("series.nii.gz"), DT_FLOAT32, {45, 38, 33, 2}, series);
    std::vector<double> stored;
    for (double v : odd.samples) stored.push_back(std::isfinite(v) ? std::round(v * 20.0) : 0.0);
    writeNifti(path("scaled.nii"), DT_INT16, {61, 47, 39}, stored, 0.05, 1.0);
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "56,50,44", "--noise-percent", "4"}).status, 0);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // after INPUT and OUTPUT
        const char* input;
    };
    const Case cases[] = {
        {"plain, NaN and zero regions, odd extents", {"--noise", "gaussian", "--strength", "2", "--datatype", "float64"}, "odd.nii"},
        {"rician, automatic strength", {"--datatype", "float64"}, "ph.nii"},
        {"rician, wide patches and window", {"-p", "2", "-s", "6", "--strength", "4", "--datatype", "float64"}, "ph.nii"},
        {"a compressed series with NaN, read whole", {"--noise", "gaussian", "--strength", "1.5", "--datatype", "float64"}, "series.nii.gz"},
        {"int16 with its scaling kept", {"--strength", "2", "--datatype", "input"}, "scaled.nii"},
        {"float32 output", {"--strength", "2"}, "odd.nii"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> whole{"denoise", path(c.input), path("whole.nii"), "-q"};
        whole.insert(whole.end(), c.arguments.begin(), c.arguments.end());
        const RunResult expected = run(whole);
        ASSERT_EQ(expected.status, 0) << c.name << ": " << expected.errors;
        for (const char* budget : {"0.003", "0.0045"})
            for (const char* threads : {"1", "3"}) {
                std::vector<std::string> tiled{"denoise", path(c.input), path("tiled.nii"), "--memory", budget, "-j", threads};
                tiled.insert(tiled.end(), c.arguments.begin(), c.arguments.end());
                const RunResult result = run(tiled);
                ASSERT_EQ(result.status, 0) << c.name << ": " << result.errors;
                // The smaller budget is below what every case needs in one piece.
                if (std::string(budget) == "0.003") {
                    EXPECT_NE(result.errors.find("running by tiles"), std::string::npos) << c.name << ": " << result.errors;
                }
                EXPECT_TRUE(sampleBytes(path("tiled.nii")) == sampleBytes(path("whole.nii")))
                    << c.name << ", budget " << budget << " GiB, " << threads << " threads";
                unlink(path("tiled.nii").c_str());
            }
        unlink(path("whole.nii").c_str());
    }
}

TEST_F(TiledRun, WhatARunByTilesCannotDoIsRefusedBeforeIt) {
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "40,36,30"}).status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string messagePart;
    };
    const std::string in = path("ph.nii"), out = path("out.nii");
    const Case cases[] = {
        {"a preview", {"denoise", in, out, "--memory", "0.0015", "-j", "1", "--preview", path("look.png")}, 2,
         "--preview is not made by a run by tiles"},
        {"a compressed OUTPUT", {"denoise", in, path("out.nii.gz"), "--memory", "0.0015", "-j", "1"}, 2, "must be .nii for a run by tiles"},
        {"a budget below the noise estimate", {"denoise", in, out, "--memory", "0.0001"}, 5,
         "estimating the noise of '" + in + "' needs 1"},
        {"a budget below the smallest tile", {"denoise", in, out, "--memory", "0.0001", "--strength", "2"}, 5,
         "by tiles it needs at least"},
        {"an empty budget", {"denoise", in, out, "--memory", ""}, 2, "--memory needs a number of GiB"},
        {"a budget of 0", {"denoise", in, out, "--memory", "0"}, 2, "--memory must be a positive number of GiB"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(files(), std::vector<std::string>{"ph.nii"}) << c.name;
    }
}

// The guards of a run by tiles are decided on a first reading of the whole
// input; a file overwritten after it must be refused as each box is read,
// not filtered into a mix of two images or into values no guard allowed
// (float32 at its limit, NaN).
TEST_F(TiledRun, AnInputOverwrittenDuringTheRunIsRefusedAndLeavesNothing) {
    struct Case {
        const char* name;
        bool withinRange;  // the new samples are the file's own, moved
        bool timeRestored;  // its modification time set back after, as touch -r does
    };
    for (const Case c : {Case{"values beyond its range", false, false}, Case{"its own samples, moved", true, false},
                         Case{"its own samples, moved, and its time restored", true, true}}) {
        ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "128,128,128"}).status, 0) << c.name;
        const pid_t denoising =
            start({"denoise", path("ph.nii"), path("out.nii"), "--memory", "0.01", "-j", "1", "--strength", "3"});
        // Once the run has said its noise model, its first reading is done.
        for (int wait = 0; wait < 400 && readText(path(".stderr")).find("noise model") == std::string::npos; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_NE(readText(path(".stderr")).find("noise model"), std::string::npos) << c.name;
        // Every sample past the first planes, as another program might
        // rewrite the file in place.
        const int file = open(path("ph.nii").c_str(), O_RDWR);
        ASSERT_GE(file, 0);
        struct stat before;
        ASSERT_EQ(fstat(file, &before), 0);
        std::vector<float> overwritten(128 * 128 * 120);
        const off_t firstPlanes = 352 + 8 * 128 * 128 * static_cast<off_t>(sizeof(float));
        const std::size_t bytes = overwritten.size() * sizeof(float);
        if (c.withinRange) {
            ASSERT_EQ(pread(file, overwritten.data(), bytes, 352), static_cast<ssize_t>(bytes));
        } else {
            for (std::size_t i = 0; i < overwritten.size(); ++i)
                overwritten[i] = i % 2 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::quiet_NaN();
        }
        ASSERT_EQ(pwrite(file, overwritten.data(), bytes, firstPlanes), static_cast<ssize_t>(bytes));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        if (c.timeRestored) {
            ASSERT_EQ(futimens(file, times), 0);
        }
        close(file);
        const RunResult result = finish(denoising);
        EXPECT_EQ(result.status, 3) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find("changed while it was being read"), std::string::npos) << c.name << ": "
                                                                                          << result.errors;
        EXPECT_EQ(files(), std::vector<std::string>{"ph.nii"}) << c.name;
        unlink(path("ph.nii").c_str());
    }
}

}  // namespace
}  // namespace blocknlm::clitest
