// --noise-level: the automatic strength follows the local noise map where the
// noise varies over the object, one sigma where it does not; the log, the
// records and the batch table say which; one piece and tiles agree bit for
// bit under the map; at the global level the automatic strength clears the
// air, and the records say so; what cannot go with the map is refused before
// the run.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/noiseMapFixture.h"

namespace blocknlm::clitest {
namespace {

class NoiseLevel : public NoiseMapRun {};

// The header's description, up to its NUL.
std::string descriptionOf(const std::string& file) {
    const std::string bytes = readText(file);
    return bytes.size() < 228 ? std::string() : std::string(bytes.data() + 148, strnlen(bytes.data() + 148, 80));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string sixDigits(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

TEST_F(NoiseLevel, TheAutomaticLevelFollowsTheMapWhereTheNoiseRisesAndOneSigmaWhereItIsUniform) {
    const std::string rising = phantom("rising.nii", choiceExtents, "rising");
    const std::string uniform = phantom("uniform.nii", choiceExtents, "uniform");
    const NoiseMapEstimate risingMap = mapOf(samplesOfFile(rising).data(), choiceExtents);
    const NoiseMapEstimate uniformMap = mapOf(samplesOfFile(uniform).data(), choiceExtents);
    // A head too small for its map's spread to be judged.
    const std::vector<int64_t> smallExtents{40, 40, 40};
    const std::string small = phantom("small.nii", smallExtents, "rising");
    const NoiseMapEstimate smallMap = mapOf(samplesOfFile(small).data(), smallExtents);
    // The fixtures must be ones the choice is about.
    ASSERT_GT(risingMap.spread, noiseMapSpreadThreshold);
    ASSERT_LE(uniformMap.spread, noiseMapSpreadThreshold);
    ASSERT_TRUE(smallMap.objectCells > 0 && !smallMap.spreadJudged()) << smallMap.objectCells;

    const auto facts = [](const NoiseMapEstimate& map) {
        return "\"NoiseMapObjectRange\": [" + shortestText(map.objectLowest) + ", " + shortestText(map.objectHighest) +
               "],\n  \"NoiseMapSpread\": " + shortestText(map.spread) + ",\n  \"NoiseMapNote\": null,";
    };
    const std::string smallNote = "the object spans only " + std::to_string(smallMap.objectCells) +
                                  " cells of the map, too few to tell a varying noise from a uniform one";
    const std::string smallFacts = "\"NoiseMapObjectRange\": [" + shortestText(smallMap.objectLowest) + ", " +
                                   shortestText(smallMap.objectHighest) + "],\n  \"NoiseMapSpread\": null,\n  " +
                                   "\"NoiseMapNote\": \"" + smallNote + "\",";
    const std::string threshold = messageText(noiseMapSpreadThreshold);
    const std::string noFacts = "\"NoiseMapObjectRange\": null,\n  \"NoiseMapSpread\": null,\n  \"NoiseMapNote\": null,";
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        std::vector<std::string> said;    // parts of the log
        std::vector<std::string> record;  // parts of the sidecar
        bool followsMap;
        bool clearsAir;  // the strength times the air's factor: "+air" ends the header's description
    };
    const std::string airFactor = "\"StrengthAirFactor\": " + shortestText(noiseMapAirFactor) + ",";
    const std::string noAirFactor = "\"StrengthAirFactor\": null,";
    const bool smallClearsAir = clearsAirAtGlobalLevel(blocknlm::NoiseLevel::automatic, smallMap);
    const Case cases[] = {
        {"rising noise, automatic", rising, {},
         {"noise level map (sigma " + messageText(risingMap.objectLowest) + " to " + messageText(risingMap.objectHighest) +
              " over the object, spread " + messageText(risingMap.spread) + " above " + threshold +
              "); strength 1.05 sigma(x)",
          "estimated noise sigma " + sixDigits(risingMap.global.sigma) + " (SNR "},
         {"\"Strength\": 1.05,\n  \"StrengthUnits\": \"noise map sigma\"", "\"NoiseLevel\": \"map\"",
          "\"NoiseLevelChosenAutomatically\": true", facts(risingMap), noAirFactor},
         true, false},
        {"uniform noise, automatic", uniform, {},
         {"noise level global (the map's spread " + messageText(uniformMap.spread) + " is at most " + threshold + ")\n"
          "blocknlm: estimated noise sigma"},
         {"\"StrengthUnits\": \"sample\"", "\"NoiseLevel\": \"global\"", "\"NoiseLevelChosenAutomatically\": true",
          facts(uniformMap), airFactor},
         false, true},
        {"uniform noise, one sigma asked for", uniform, {"--noise-level", "global"},
         {"noise level global (as --noise-level global asks)"},
         {"\"StrengthUnits\": \"sample\"", "\"NoiseLevel\": \"global\"", "\"NoiseLevelChosenAutomatically\": false",
          noFacts, noAirFactor},
         false, false},
        {"uniform noise, the map asked for", uniform, {"--noise-level", "map"},
         {"noise level map (as --noise-level map asks; sigma " + messageText(uniformMap.objectLowest) + " to " +
          messageText(uniformMap.objectHighest) + " over the object, spread " + messageText(uniformMap.spread) + ")"},
         {"\"StrengthUnits\": \"noise map sigma\"", "\"NoiseLevel\": \"map\"", "\"NoiseLevelChosenAutomatically\": false",
          facts(uniformMap), noAirFactor},
         true, false},
        {"a small head, automatic", small, {}, {"noise level global (" + smallNote + ")"},
         {"\"StrengthUnits\": \"sample\"", "\"NoiseLevel\": \"global\"", smallFacts,
          smallClearsAir ? airFactor : noAirFactor},
         false, smallClearsAir},
        {"a small head, the map asked for", small, {"--noise-level", "map"},
         {"noise level map (as --noise-level map asks; sigma " + messageText(smallMap.objectLowest) + " to " +
          messageText(smallMap.objectHighest) + " over the object, " + smallNote + ")"},
         {"\"StrengthUnits\": \"noise map sigma\"", "\"NoiseLevel\": \"map\"", smallFacts, noAirFactor}, true,
         false},
        {"rising noise, one sigma asked for", rising, {"--noise-level", "global"},
         {"noise level global (as --noise-level global asks)"},
         {"\"StrengthUnits\": \"sample\"", "\"NoiseLevel\": \"global\"", "\"NoiseLevelChosenAutomatically\": false",
          noFacts, noAirFactor},
         false, false},
        {"rising noise, a strength given", rising, {"--strength", "4"}, {},
         {"\"Strength\": 4,\n  \"StrengthUnits\": \"sample\"", "\"NoiseLevel\": \"global\"",
          "\"NoiseLevelChosenAutomatically\": false", noFacts, noAirFactor},
         false, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"denoise", c.input, path("out.nii"), "--json", path("out.json")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.errors;
        for (const std::string& part : c.said) EXPECT_TRUE(contains(result.errors, part)) << c.name << ": " << part << " in\n" << result.errors;
        if (c.options.size() == 2 && c.options[0] == "--strength") {
            EXPECT_FALSE(contains(result.errors, "noise level")) << c.name << ": " << result.errors;
        }
        const std::string sidecar = readText(path("out.json"));
        for (const std::string& part : c.record) EXPECT_TRUE(contains(sidecar, part)) << c.name << ": " << part << " in\n" << sidecar;
        // The comment extension holds the same record.
        const std::string output = readText(path("out.nii"));
        EXPECT_TRUE(contains(output, c.record[1])) << c.name;
        const std::string description = descriptionOf(path("out.nii"));
        EXPECT_EQ(description.size() >= 10 && description.compare(description.size() - 10, 10, "h=1.05*map") == 0,
                  c.followsMap)
            << c.name << ": " << description;
        EXPECT_EQ(description.size() >= 4 && description.compare(description.size() - 4, 4, "+air") == 0, c.clearsAir)
            << c.name << ": " << description;
        unlink(path("out.nii").c_str());
        unlink(path("out.json").c_str());
    }

    // The choice is the level it names: automatic on rising noise writes what
    // the map asked for writes, and not what one sigma writes; on uniform
    // noise it writes what one sigma writes but in the clear air, which it
    // filters harder.
    const auto samplesOfRun = [&](const std::string& input, const char* level) {
        EXPECT_EQ(run({"denoise", input, path("level.nii"), "-q", "--noise-level", level, "--force"}).status, 0) << level;
        return sampleBytes(path("level.nii"));
    };
    const std::string risingAutomatic = samplesOfRun(rising, "auto");
    EXPECT_TRUE(risingAutomatic == samplesOfRun(rising, "map"));
    EXPECT_FALSE(risingAutomatic == samplesOfRun(rising, "global"));
    EXPECT_FALSE(samplesOfRun(uniform, "auto") == samplesOfRun(uniform, "global"));

    // A batch runs each file as alone, and its table says which strength is
    // in the map's units.
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    const RunResult batch = run({"denoise", rising, uniform, "--output-dir", path("out"), "-j", "4"});
    ASSERT_EQ(batch.status, 0) << batch.errors;
    const std::size_t risingRow = batch.output.find(rising + " "), uniformRow = batch.output.find(uniform + " ");
    ASSERT_NE(risingRow, std::string::npos) << batch.output;
    ASSERT_NE(uniformRow, std::string::npos) << batch.output;
    const std::string risingLine = batch.output.substr(risingRow, batch.output.find('\n', risingRow) - risingRow);
    const std::string uniformLine = batch.output.substr(uniformRow, batch.output.find('\n', uniformRow) - uniformRow);
    EXPECT_TRUE(contains(risingLine, " 1.05*map ")) << risingLine;
    EXPECT_FALSE(contains(uniformLine, "*map")) << uniformLine;
    for (const auto& [input, level] : {std::pair{rising, "auto"}, std::pair{uniform, "auto"}}) {
        ASSERT_EQ(run({"denoise", input, path("alone.nii"), "-q", "--noise-level", level, "--force"}).status, 0);
        const std::string stem = input.substr(input.rfind('/') + 1, input.size() - input.rfind('/') - 5);
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(samplesOfFile(path("alone.nii")),
                                                    samplesOfFile(path("out/" + stem + "_desc-denoised.nii.gz"))))
            << input;
    }
}

// Under the map each tile divides its samples by the map and multiplies its
// result back, with the map of the whole volume: the file by tiles is the
// file in one piece, and so is the map it says it followed.
TEST_F(NoiseLevel, OnePieceAndTilesWriteTheSameFilesUnderTheMap) {
    const std::string small = phantom("small.nii", smallExtents, "rising");
    phantom("large.nii", choiceExtents, "rising");
    // NaN and an infinity in the rising noise, with a mask.
    std::vector<double> special = samplesOfFile(small);
    for (std::size_t i = 0; i < special.size(); ++i)
        if (i % 4096 < 64) special[i] = std::nan("");
    special[special.size() / 2 + 40] = INFINITY;
    RawNifti1({64, 64, 56}, special).write(path("special.nii"));
    RawNifti1({64, 64, 56}, ballMask(smallExtents)).write(path("mask.nii"));
    // A series whose first volume allows no estimate: the map is the second's.
    std::vector<double> series(special.size(), 50.0);
    const std::vector<double> second = samplesOfFile(small);
    series.insert(series.end(), second.begin(), second.end());
    writeNifti(path("series.nii.gz"), DT_FLOAT32, {64, 64, 56, 2}, series);

    struct Case {
        const char* name;
        const char* input;
        std::vector<std::string> options;
        const char* budget;  // GiB: below the run in one piece
    };
    const Case cases[] = {
        {"the map asked for", "small.nii", {"--noise-level", "map", "--datatype", "float64"}, "0.003"},
        {"the map chosen automatically", "large.nii", {}, "0.01"},
        {"NaN samples and a mask", "special.nii", {"--noise-level", "map", "--datatype", "float64", "-x", path("mask.nii")}, "0.003"},
        {"a series estimated on its second volume", "series.nii.gz", {"--noise-level", "map"}, "0.007"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> whole{"denoise", path(c.input), path("whole.nii"), "--sigma-map", path("whole-sigma.nii")};
        whole.insert(whole.end(), c.options.begin(), c.options.end());
        const RunResult expected = run(whole);
        ASSERT_EQ(expected.status, 0) << c.name << ": " << expected.errors;
        ASSERT_TRUE(contains(expected.errors, "noise level map")) << c.name << ": " << expected.errors;
        ASSERT_FALSE(contains(expected.errors, "running by tiles")) << c.name << ": " << expected.errors;
        for (const char* threads : {"1", "3"}) {
            std::vector<std::string> tiled{"denoise", path(c.input), path("tiled.nii"), "--sigma-map",
                                           path("tiled-sigma.nii.gz"), "--memory", c.budget, "-j", threads};
            tiled.insert(tiled.end(), c.options.begin(), c.options.end());
            const RunResult result = run(tiled);
            ASSERT_EQ(result.status, 0) << c.name << ": " << result.errors;
            EXPECT_TRUE(contains(result.errors, "running by tiles")) << c.name << ": " << result.errors;
            EXPECT_TRUE(sampleBytes(path("tiled.nii")) == sampleBytes(path("whole.nii"))) << c.name << ", " << threads << " threads";
            EXPECT_TRUE(blocknlm::testing::bitwiseEqual(samplesOfFile(path("whole-sigma.nii")),
                                                        samplesOfFile(path("tiled-sigma.nii.gz"))))
                << c.name << ", " << threads << " threads";
            unlink(path("tiled.nii").c_str());
            unlink(path("tiled-sigma.nii.gz").c_str());
        }
        if (std::string(c.input) == "special.nii") {
            // Non-finite samples and the voxels outside the mask are kept as they were.
            const std::vector<double> output = rawFloat64Samples(path("whole.nii"));
            const std::vector<double> mask = ballMask(smallExtents);
            for (std::size_t i = 0; i < output.size(); ++i) {
                if (!std::isfinite(special[i]) || mask[i] == 0.0) {
                    ASSERT_TRUE(std::memcmp(&output[i], &special[i], sizeof(double)) == 0) << i;
                }
            }
        }
        if (std::string(c.input) == "series.nii.gz") {
            EXPECT_TRUE(contains(expected.errors, "noise estimated on volume 2 of the series")) << expected.errors;
        }
        unlink(path("whole.nii").c_str());
        unlink(path("whole-sigma.nii").c_str());
    }
}

// A skull-stripped volume is exactly 0 outside the brain: the map has no
// estimate of its own there and is filled from the brain, and those zeros
// stay 0, but for the few next to the brain that any strength filters.
TEST_F(NoiseLevel, ASkullStrippedVolumeKeepsItsZerosUnderTheMap) {
    std::vector<double> samples = samplesOfFile(phantom("head.nii", smallExtents, "rising"));
    std::vector<bool> brain(samples.size());
    std::size_t i = 0;
    for (int64_t z = 0; z < smallExtents[2]; ++z)
        for (int64_t y = 0; y < smallExtents[1]; ++y)
            for (int64_t x = 0; x < smallExtents[0]; ++x, ++i) {
                const double dx = (x - 31.5) / 20.0, dy = (y - 31.5) / 24.0, dz = (z - 27.5) / 18.0;
                brain[i] = dx * dx + dy * dy + dz * dz <= 1.0;
                if (!brain[i]) samples[i] = 0.0;
            }
    RawNifti1({64, 64, 56}, samples).write(path("stripped.nii"));
    const RunResult result = run({"denoise", path("stripped.nii"), path("out.nii"), "--noise-level", "map", "--datatype",
                                  "float64", "--sigma-map", path("sigma.nii")});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::vector<double> output = rawFloat64Samples(path("out.nii"));
    const std::vector<double> sigma = samplesOfFile(path("sigma.nii"));
    ASSERT_EQ(output.size(), samples.size());
    // A voxel's output draws on the blocks centred within the patch radius
    // of it, each filtered only if a sample within the patch radius of its
    // centre is not 0.
    const auto nearBrain = [&](int64_t x, int64_t y, int64_t z) {
        for (int64_t k = std::max<int64_t>(z - 2, 0); k <= std::min<int64_t>(z + 2, smallExtents[2] - 1); ++k)
            for (int64_t j = std::max<int64_t>(y - 2, 0); j <= std::min<int64_t>(y + 2, smallExtents[1] - 1); ++j)
                for (int64_t l = std::max<int64_t>(x - 2, 0); l <= std::min<int64_t>(x + 2, smallExtents[0] - 1); ++l)
                    if (brain[static_cast<std::size_t>((k * smallExtents[1] + j) * smallExtents[0] + l)]) return true;
        return false;
    };
    std::size_t zerosKept = 0, brainChanged = 0, brainCount = 0;
    i = 0;
    for (int64_t z = 0; z < smallExtents[2]; ++z)
        for (int64_t y = 0; y < smallExtents[1]; ++y)
            for (int64_t x = 0; x < smallExtents[0]; ++x, ++i) {
                ASSERT_TRUE(std::isfinite(output[i])) << i;
                ASSERT_TRUE(std::isfinite(sigma[i]) && sigma[i] > 0.0) << i << ": " << sigma[i];
                if (brain[i]) {
                    ++brainCount;
                    brainChanged += output[i] != samples[i];
                } else if (!nearBrain(x, y, z)) {
                    ASSERT_EQ(output[i], 0.0) << "voxel " << x << "," << y << "," << z;
                    ++zerosKept;
                }
            }
    EXPECT_GT(zerosKept, samples.size() / 3);
    EXPECT_GT(brainChanged, brainCount / 2) << "the brain was not filtered";
}

TEST_F(NoiseLevel, WhatCannotGoWithTheMapIsRefusedBeforeTheRun) {
    // Written raw, so that an empty mask written alike lies on its grid.
    RawNifti1({40, 36, 30}, samplesOfFile(phantom("ph.nii", {40, 36, 30}, "rising"))).write(path("ph.nii"));
    RawNifti1({40, 36, 30}, std::vector<double>(40 * 36 * 30, 0.0)).write(path("empty.nii"));
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::vector<std::string> options;  // after INPUT OUTPUT
        int status;
        std::string messagePart;
    };
    const Case cases[] = {
        {"the map with a strength", {"--noise-level", "map", "--strength", "3"}, 2,
         "--noise-level map sets the strength from the noise map, in units of its sigma; leave --strength at auto, or "
         "give --strength 3 without --noise-level map"},
        {"a sigma map with a strength", {"--sigma-map", path("s.nii"), "--strength", "3"}, 2,
         "--sigma-map needs --strength auto: with --strength 3 the run follows no noise estimate; leave --strength at "
         "auto, or leave out --sigma-map"},
        {"an unknown noise level", {"--noise-level", "local"}, 2, "--noise-level must be auto, global or map, not 'local'"},
        {"an empty noise level", {"--noise-level", ""}, 2, "--noise-level must be auto, global or map, not ''"},
        {"a sigma map of another type", {"--sigma-map", path("s.png")}, 2, "--sigma-map '" + path("s.png") + "' must end in .nii or .nii.gz"},
        {"an empty sigma map name", {"--sigma-map", ""}, 2, "--sigma-map needs a file name"},
        {"a sigma map that is OUTPUT", {"--sigma-map", path("out.nii")}, 2,
         "--sigma-map '" + path("out.nii") + "' names the same file as OUTPUT"},
        {"a sigma map that is the residual", {"--noise-map", path("m.nii"), "--sigma-map", path("m.nii")}, 2,
         "--sigma-map '" + path("m.nii") + "' names the same file as --noise-map"},
        {"a sigma map under an empty mask", {"--sigma-map", path("s.nii"), "-x", path("empty.nii")}, 3,
         "holds no voxel, so the run follows no noise sigma for --sigma-map; give a mask with voxels inside, or leave "
         "out --sigma-map"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"denoise", path("ph.nii"), path("out.nii")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult result = run(arguments);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_TRUE(contains(result.errors, c.messagePart)) << c.name << ": " << result.errors;
        EXPECT_EQ(files(), (std::vector<std::string>{"empty.nii", "out", "ph.nii"})) << c.name;
    }
    const RunResult batch = run({"denoise", path("ph.nii"), "--output-dir", path("out"), "--sigma-map", path("s.nii")});
    EXPECT_EQ(batch.status, 2) << batch.errors;
    EXPECT_TRUE(contains(batch.errors, "--sigma-map names one file, so it cannot be given with --output-dir")) << batch.errors;
    const RunResult strengthInBatch =
        run({"denoise", path("ph.nii"), "--output-dir", path("out"), "--noise-level", "map", "--strength", "2"});
    EXPECT_EQ(strengthInBatch.status, 2) << strengthInBatch.errors;
    EXPECT_TRUE(contains(strengthInBatch.errors, "--noise-level map sets the strength")) << strengthInBatch.errors;
    EXPECT_EQ(files(), (std::vector<std::string>{"empty.nii", "out", "ph.nii"}));
}

}  // namespace
}  // namespace blocknlm::clitest
