// The noise sigma as an image: denoise --sigma-map writes the sigma the run
// followed at each voxel, committed with OUTPUT; noise --map writes the map
// beside the global sigma it prints.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/noiseMapFixture.h"
#include "core/noise/noiseEstimate.h"
#include "core/run/noiseLevel.h"

namespace blocknlm::clitest {
namespace {

class SigmaMap : public NoiseMapRun {
protected:
    // The file is one float32 volume on the grid of input (a NIfTI image
    // already read), with its geometry.
    static void expectOneVolumeOnTheGridOf(const std::string& file, const nifti_image& input, const char* name) {
        const Nifti image = readNifti(file);
        ASSERT_TRUE(image) << name;
        EXPECT_EQ(image->datatype, DT_FLOAT32) << name;
        EXPECT_EQ(image->dim[0], 3) << name;
        EXPECT_EQ(image->nt, 1) << name;
        EXPECT_EQ(image->nx, input.nx) << name;
        EXPECT_EQ(image->ny, input.ny) << name;
        EXPECT_EQ(image->nz, input.nz) << name;
        EXPECT_EQ(image->qform_code, input.qform_code) << name;
        EXPECT_EQ(image->sform_code, input.sform_code) << name;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 4; ++column) {
                EXPECT_EQ(image->qto_xyz.m[row][column], input.qto_xyz.m[row][column]) << name;
                EXPECT_EQ(image->sto_xyz.m[row][column], input.sto_xyz.m[row][column]) << name;
            }
    }

    // Every value is the float32 of expected(voxel).
    template <class Expected>
    static void expectValues(const std::vector<double>& written, const std::vector<int64_t>& extents,
                             const Expected& expected, const char* name) {
        ASSERT_EQ(written.size(), static_cast<std::size_t>(extents[0] * extents[1] * extents[2])) << name;
        std::size_t i = 0;
        for (int z = 0; z < extents[2]; ++z)
            for (int y = 0; y < extents[1]; ++y)
                for (int x = 0; x < extents[0]; ++x, ++i)
                    ASSERT_EQ(written[i], static_cast<double>(static_cast<float>(expected(x, y, z))))
                        << name << ": voxel " << x << "," << y << "," << z;
    }
};

TEST_F(SigmaMap, DenoiseWritesTheSigmaTheRunFollowed) {
    const std::string rising = phantom("rising.nii", choiceExtents, "rising");
    const std::string uniform = phantom("uniform.nii", choiceExtents, "uniform");
    const std::vector<double> small = samplesOfFile(phantom("small.nii", smallExtents, "rising"));
    RawNifti1({64, 64, 56}, small).write(path("raw.nii"));
    const std::vector<double> mask = ballMask(smallExtents);
    RawNifti1({64, 64, 56}, mask).write(path("mask.nii"));
    std::vector<double> series(small.size(), 50.0);  // allows no estimate
    series.insert(series.end(), small.begin(), small.end());
    writeNifti(path("series.nii"), DT_FLOAT32, {64, 64, 56, 2}, series);

    const std::vector<double> risingSamples = samplesOfFile(rising), uniformSamples = samplesOfFile(uniform);
    const NoiseMapEstimate risingMap = mapOf(risingSamples.data(), choiceExtents);
    const NoiseMapEstimate uniformMap = mapOf(uniformSamples.data(), choiceExtents);
    ASSERT_GT(risingMap.spread, noiseMapSpreadThreshold);
    ASSERT_LE(uniformMap.spread, noiseMapSpreadThreshold);
    const NoiseMapEstimate maskedMap = mapOf(small.data(), smallExtents, &mask);
    const NoiseMapEstimate smallMap = mapOf(small.data(), smallExtents);
    const double smallSigma = estimateNoise(small.data(), 64, 64, 56, true).sigma;
    ASSERT_EQ(smallMap.global.sigma, smallSigma) << "the map's global part is the global estimate";
    // Uniform noise keeps one sigma, times the air's factor in the clear air.
    ASSERT_FALSE(uniformMap.clearAir.empty());
    NoiseMap uniformFollowed = uniformMap.clearAir;
    for (double& value : uniformFollowed.sigma) value *= uniformMap.global.sigma;

    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        const NoiseMap* map;          // the map followed, or none
        double sigma;                 // the one sigma followed without it
        std::vector<int64_t> extents;
    };
    const Case cases[] = {
        {"rising noise: the map", rising, {}, &risingMap.map, 0.0, choiceExtents},
        {"uniform noise: one sigma, the air's factor in the clear air", uniform, {}, &uniformFollowed, 0.0,
         choiceExtents},
        {"one sigma asked for", path("raw.nii"), {"--noise-level", "global"}, nullptr, smallSigma, smallExtents},
        {"the map of the mask's object", path("raw.nii"), {"--noise-level", "map", "-x", path("mask.nii")}, &maskedMap.map,
         0.0, smallExtents},
        {"a series: the map of its second volume", path("series.nii"), {"--noise-level", "map"}, &smallMap.map, 0.0,
         smallExtents},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"denoise", c.input, path("out.nii"), "--sigma-map", path("sigma.nii.gz")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find("wrote " + path("out.nii") + ", " + path("sigma.nii.gz")), std::string::npos)
            << c.name << ": " << result.errors;
        const Nifti input = readNifti(c.input);
        ASSERT_TRUE(input);
        expectOneVolumeOnTheGridOf(path("sigma.nii.gz"), *input, c.name);
        const std::vector<double> written = samplesOfFile(path("sigma.nii.gz"));
        if (c.map)
            expectValues(written, c.extents, [&](int x, int y, int z) { return c.map->at(x, y, z); }, c.name);
        else
            expectValues(written, c.extents, [&](int, int, int) { return c.sigma; }, c.name);
        // It records the run as OUTPUT does.
        EXPECT_STREQ(readNifti(path("sigma.nii.gz"))->descrip, readNifti(path("out.nii"))->descrip) << c.name;
        unlink(path("out.nii").c_str());
        unlink(path("sigma.nii.gz").c_str());
    }
}

TEST_F(SigmaMap, TheSigmaMapIsCommittedWithOutputOrNotAtAll) {
    // int16 in and out: OUTPUT takes 2 bytes a voxel, the map 4.
    std::vector<double> stored;
    for (double v : samplesOfFile(phantom("ph.nii", smallExtents, "rising"))) stored.push_back(std::round(v * 10.0));
    writeNifti(path("in.nii"), DT_INT16, smallExtents, stored, 0.1, 0.0);
    const auto smallFiles = [] {
        const rlimit limit{700000, 700000};  // OUTPUT fits, the 917 KB map does not
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    const RunResult failed = run({"denoise", path("in.nii"), path("out.nii"), "--datatype", "input", "--sigma-map",
                                  path("sigma.nii"), "--json", path("out.json"), "-q"},
                                 smallFiles);
    EXPECT_EQ(failed.status, 4) << failed.errors;
    EXPECT_NE(failed.errors.find("cannot write '" + path("sigma.nii") + "'"), std::string::npos) << failed.errors;
    EXPECT_EQ(files(), (std::vector<std::string>{"in.nii", "ph.nii"}));
    const RunResult written = run({"denoise", path("in.nii"), path("out.nii"), "--datatype", "input", "--sigma-map",
                                   path("sigma.nii"), "--json", path("out.json"), "-q"});
    EXPECT_EQ(written.status, 0) << written.errors;
    EXPECT_EQ(files(), (std::vector<std::string>{"in.nii", "out.json", "out.nii", "ph.nii", "sigma.nii"}));
}

// noise --map prints what noise prints, and writes the map of the volume it
// estimated, with the object the mask's when given.
TEST_F(SigmaMap, NoiseWritesTheMapBesideTheSigmaItPrints) {
    const std::string rising = phantom("rising.nii", choiceExtents, "rising");
    const std::vector<double> small = samplesOfFile(phantom("small.nii", smallExtents, "rising"));
    RawNifti1({64, 64, 56}, small).write(path("raw.nii"));
    const std::vector<double> mask = ballMask(smallExtents);
    RawNifti1({64, 64, 56}, mask).write(path("mask.nii"));
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        NoiseMapEstimate expected;
        std::vector<int64_t> extents;
    };
    const Case cases[] = {
        {"the whole volume", rising, {}, mapOf(samplesOfFile(rising).data(), choiceExtents), choiceExtents},
        {"the mask's object", path("raw.nii"), {"--mask", path("mask.nii")}, mapOf(small.data(), smallExtents, &mask),
         smallExtents},
    };
    for (const Case& c : cases) {
        std::vector<std::string> plain{"noise", c.input};
        plain.insert(plain.end(), c.options.begin(), c.options.end());
        const RunResult estimate = run(plain);
        ASSERT_EQ(estimate.status, 0) << c.name << ": " << estimate.errors;
        char sigma[32];
        std::snprintf(sigma, sizeof sigma, "%.6g\n", c.expected.global.sigma);
        EXPECT_EQ(estimate.output, sigma) << c.name;
        std::vector<std::string> withMap = plain;
        withMap.insert(withMap.end(), {"--map", path("map.nii")});
        const RunResult result = run(withMap);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.errors;
        EXPECT_EQ(result.output, estimate.output) << c.name;
        const NoiseMapEstimate& e = c.expected;
        // An object too small to judge says why in place of a spread.
        const std::string spread = e.spreadJudged() ? "spread " + messageText(e.spread) : unjudgedSpreadReason(e);
        EXPECT_EQ(result.errors, "blocknlm: noise map " + messageText(e.objectLowest) + " to " +
                                     messageText(e.objectHighest) + " over the object (" + spread + "), " +
                                     messageText(e.lowest) + " to " + messageText(e.highest) + " in all\n")
            << c.name;
        const Nifti input = readNifti(c.input);
        ASSERT_TRUE(input);
        expectOneVolumeOnTheGridOf(path("map.nii"), *input, c.name);
        expectValues(samplesOfFile(path("map.nii")), c.extents, [&](int x, int y, int z) { return e.map.at(x, y, z); },
                     c.name);
        const std::string recorded =
            e.spreadJudged() ? "\"NoiseMapSpread\": " + shortestText(e.spread) + ",\n  \"NoiseMapNote\": null"
                             : "\"NoiseMapSpread\": null,\n  \"NoiseMapNote\": \"" + unjudgedSpreadReason(e) + "\"";
        EXPECT_NE(readText(path("map.nii")).find(recorded), std::string::npos) << c.name;
        // Another run replaces it only with --force.
        std::vector<std::string> again = withMap;
        const RunResult refused = run(again);
        EXPECT_EQ(refused.status, 4) << c.name << ": " << refused.errors;
        EXPECT_TRUE(refused.output.empty()) << c.name;
        again.push_back("--force");
        EXPECT_EQ(run(again).status, 0) << c.name;
        unlink(path("map.nii").c_str());
    }

    struct Refusal {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string messagePart;
    };
    const Refusal refusals[] = {
        {"a map of another type", {"noise", path("raw.nii"), "--map", path("map.png")}, 2,
         "--map '" + path("map.png") + "' must end in .nii or .nii.gz"},
        {"an empty map name", {"noise", path("raw.nii"), "--map", ""}, 2, "--map needs a file name"},
        {"a map that is INPUT", {"noise", path("raw.nii"), "--map", path("raw.nii"), "--force"}, 4, "raw.nii"},
        {"a map that is MASK", {"noise", path("raw.nii"), "--mask", path("mask.nii"), "--map", path("mask.nii"), "--force"},
         4, "mask.nii"},
        {"a mask off the grid", {"noise", path("raw.nii"), "--mask", rising, "--map", path("map.nii")}, 3,
         "cannot use MASK '" + rising + "'"},
    };
    for (const Refusal& r : refusals) {
        const RunResult result = run(r.arguments);
        EXPECT_EQ(result.status, r.status) << r.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(r.messagePart), std::string::npos) << r.name << ": " << result.errors;
        EXPECT_TRUE(result.output.empty()) << r.name;
        EXPECT_EQ(files(), (std::vector<std::string>{"mask.nii", "raw.nii", "rising.nii", "small.nii"})) << r.name;
    }
}

}  // namespace
}  // namespace blocknlm::clitest
