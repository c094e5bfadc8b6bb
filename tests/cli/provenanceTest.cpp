// What a run writes beside OUTPUT and into it: the noise map, the record of
// the run in the header and a comment extension, and the JSON sidecar.
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

class Provenance : public Cli {};

// The samples of a float32 .nii written by blocknlm, read without the NIfTI
// library, from its vox_offset.
std::vector<double> rawFloat32Samples(const std::string& file) {
    const std::string bytes = readText(file);
    float offset = 0.0f;
    std::memcpy(&offset, bytes.data() + 108, 4);
    std::vector<float> values((bytes.size() - static_cast<std::size_t>(offset)) / sizeof(float));
    std::memcpy(values.data(), bytes.data() + static_cast<std::size_t>(offset), values.size() * sizeof(float));
    return {values.begin(), values.end()};
}

TEST_F(Provenance, TheNoiseMapIsTheResidualAndIsWrittenWithOutputOrNotAtAll) {
    OwnedVolume image = blocknlm::testing::structuredVolume(40, 40, 40, 2.0, 71);
    // Mostly flat, so that a compressed OUTPUT is small beside the map.
    for (std::size_t i = 0; i < image.samples.size(); ++i)
        if (i % 1000 >= 100) image.samples[i] = 100.0;
    blocknlm::testing::addSpecialRegions(image, 72);
    RawNifti1({40, 40, 40}, image.samples).write(path("in.nii"));
    const RunResult result = run({"denoise", path("in.nii"), path("out.nii"), "--datatype", "float64", "--strength",
                                  "2", "--noise-map", path("map.nii"), "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::vector<double> output = rawFloat64Samples(path("out.nii"));
    const std::vector<double> residual = rawFloat32Samples(path("map.nii"));
    ASSERT_EQ(residual.size(), image.samples.size());
    for (std::size_t i = 0; i < residual.size(); ++i) {
        if (!std::isfinite(image.samples[i])) {
            EXPECT_EQ(residual[i], 0.0) << i << ": OUTPUT keeps a non-finite sample, so nothing is removed there";
            continue;
        }
        // The residual is stored in float32.
        ASSERT_NEAR(residual[i] + output[i], image.samples[i], 1e-6 * (1.0 + std::fabs(image.samples[i]) + std::fabs(output[i]))) << i;
    }

    // A noise map that cannot be written takes OUTPUT with it.
    const auto smallFiles = [] {
        const rlimit limit{150000, 150000};  // OUTPUT, compressed, fits; the 256 KB map does not
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    const RunResult failed = run({"denoise", path("in.nii"), path("second.nii.gz"), "--strength", "2",
                                  "--noise-map", path("second-map.nii"), "-q"},
                                 smallFiles);
    EXPECT_EQ(failed.status, 4) << failed.errors;
    EXPECT_NE(failed.errors.find("second-map.nii"), std::string::npos) << failed.errors;
    EXPECT_EQ(files(), (std::vector<std::string>{"in.nii", "map.nii", "out.nii"}));
}

TEST_F(Provenance, OutputRecordsTheRunInItsHeaderAndACommentAndTheSidecarToo) {
    OwnedVolume image = blocknlm::testing::structuredVolume(24, 21, 18, 2.0, 73);
    for (double& v : image.samples) v = std::fabs(v) + 20.0;
    RawNifti1 input({24, 21, 18}, image.samples);
    std::snprintf(input.header.descrip, sizeof input.header.descrip, "%s",
                  "a description longer than the run's own summary, ID=12345");
    input.write(path("sub-01_T1w.nii"));
    const RunResult result = run({"denoise", path("sub-01_T1w.nii"), path("out.nii"), "-s", "3", "--json",
                                  path("out.json"), "--nthreads", "2", "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::string bytes = readText(path("out.nii"));
    const std::string description(bytes.data() + 148, 80);
    EXPECT_EQ(description.rfind("blocknlm " BLOCKNLM_TEST_VERSION " rician s3 p1 h=", 0), 0u) << description;
    EXPECT_EQ(description.find("ID=12345"), std::string::npos) << "the input's description survives past the NUL";
    // The extension: the flag, its size (a multiple of 16), code 6, then JSON.
    ASSERT_EQ(bytes[348], 1);
    std::int32_t size = 0, code = 0;
    std::memcpy(&size, bytes.data() + 352, 4);
    std::memcpy(&code, bytes.data() + 356, 4);
    float offset = 0.0f;
    std::memcpy(&offset, bytes.data() + 108, 4);
    EXPECT_EQ(code, 6);
    EXPECT_EQ(size % 16, 0);
    EXPECT_EQ(static_cast<int>(offset), 352 + size);
    const std::string comment(bytes.data() + 360, static_cast<std::size_t>(size - 8));
    for (const std::string& part : {std::string("\"CommandLine\": [\"") + BLOCKNLM_BINARY + "\", \"denoise\", \"" +
                                       path("sub-01_T1w.nii") + "\"",
                                   std::string("\"Version\": \"" BLOCKNLM_TEST_VERSION "\""),
                                   std::string("\"NoiseModel\": \"rician\""),
                                   std::string("\"NoiseModelChosenAutomatically\": true"),
                                   std::string("\"StrengthEstimated\": true"), std::string("\"NoiseSigma\": [")})
        EXPECT_NE(comment.find(part), std::string::npos) << part << " in " << comment;
    const std::string sidecar = readText(path("out.json"));
    for (const std::string& part : {std::string("\"GeneratedBy\": [{\"Name\": \"blocknlm\", \"Version\": \"" BLOCKNLM_TEST_VERSION "\"}]"),
                                   "\"Sources\": [\"" + path("sub-01_T1w.nii") + "\"]", std::string("\"SearchRadius\": 3"),
                                   std::string("\"NoiseSigma\": [")})
        EXPECT_NE(sidecar.find(part), std::string::npos) << part << " in " << sidecar;
}

// JSON has no room for bytes that are not UTF-8: a Latin-1 file name
// becomes U+FFFD, well-formed UTF-8 stays as it is.
TEST_F(Provenance, TheRecordIsValidJsonWhateverTheNames) {
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "20,18,16"}).status, 0);
    ASSERT_EQ(rename(path("ph.nii").c_str(), path("lat\xe9 \"\xc3\xa9\".nii").c_str()), 0);
    const RunResult result = run({"denoise", path("lat\xe9 \"\xc3\xa9\".nii"), path("out.nii"), "--json", path("out.json"),
                                  "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::string sidecar = readText(path("out.json"));
    EXPECT_NE(sidecar.find("lat\\ufffd \\\"\xc3\xa9\\\".nii\"]"), std::string::npos) << sidecar;
}

TEST_F(Provenance, WhatCannotBeWrittenBesideOutputIsRefusedBeforeTheRun) {
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "30,28,26"}).status, 0);
    writeText(path("ph.json"), "{}");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* messagePart;
    };
    const std::string in = path("ph.nii"), out = path("out.nii");
    const Case cases[] = {
        {"a noise map of another type", {"denoise", in, out, "--noise-map", path("map.png")}, 2, "--noise-map"},
        {"a noise map that is OUTPUT", {"denoise", in, out, "--noise-map", out, "--force"}, 2,
         "names the same file as OUTPUT"},
        {"a noise map that is OUTPUT by another name", {"denoise", in, out, "--noise-map", path("./out.nii")}, 2,
         "names the same file as OUTPUT"},
        {"a sidecar that is the noise map", {"denoise", in, out, "--noise-map", path("m.nii"), "--json", path("m.nii")},
         2, "--json"},
        {"a mask that is OUTPUT", {"denoise", in, out, "--mask", out, "--force"}, 2, "--mask"},
        {"a mask that the noise map would replace", {"denoise", in, out, "--mask", path("m.nii"), "--noise-map",
                                                     path("m.nii"), "--force"}, 2, "names the same file"},
        {"a sidecar not .json", {"denoise", in, out, "--json", path("out.txt")}, 2, "--json"},
        {"an existing sidecar", {"denoise", in, out, "--json", path("ph.json")}, 4, "ph.json"},
        {"a noise map by tiles", {"denoise", in, out, "--noise-map", path("map.nii"), "--memory", "0.0005", "-j", "1"}, 2,
         "--noise-map is not made by a run by tiles"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(files(), (std::vector<std::string>{"ph.json", "ph.nii"})) << c.name;
    }
}

}  // namespace
}  // namespace blocknlm::clitest
