// End-to-end runs of the blocknlm command-line tool on NIfTI files.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

TEST_F(Cli, Float64OutputIsBitIdenticalToTheFilterCoreForBothNoiseModels) {
    const OwnedVolume volume = blocknlm::testing::structuredVolume(11, 9, 8, 1.0, 31);
    writeNifti(path("in.nii"), DT_FLOAT64, {11, 9, 8}, volume.samples);
    for (const char* noise : {"rician", "gaussian"}) {
        const std::string out = path(std::string(noise) + ".nii.gz");
        const RunResult result = run({"denoise", path("in.nii"), out, "--datatype", "float64", "--strength", "1.3",
                                      "-s", "3", "-p", "1", "-j", "3", "-q", "--noise", noise});
        ASSERT_EQ(result.status, 0) << result.errors;
        EXPECT_TRUE(result.errors.empty()) << "quiet, yet: " << result.errors;
        Nifti written = readNifti(out);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->datatype, DT_FLOAT64);
        const blocknlm::testing::ReferenceDenoise core = std::string(noise) == "rician" ? ricianReference : plainReference;
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(referenceResult(core, {volume.samples.data(), 11, 9, 8}, 3, 1, 1.3),
                                                    samplesOf(*written)))
            << noise;
    }
}

TEST_F(Cli, GeometryIsKeptAndScalingReset) {
    const OwnedVolume volume = blocknlm::testing::structuredVolume(8, 7, 6, 1.0, 32);
    Nifti input = readNifti(path("none"));  // null
    {
        int64_t dims[8] = {3, 8, 7, 6, 1, 1, 1, 1};
        Nifti image(nifti_make_new_nim(dims, DT_FLOAT32, 1));
        fill<float>(image->data, volume.samples);
        image->pixdim[1] = image->dx = 0.9;
        image->pixdim[2] = image->dy = 1.1;
        image->pixdim[3] = image->dz = 2.5;
        image->xyz_units = NIFTI_UNITS_MM;
        image->time_units = NIFTI_UNITS_SEC;
        image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
        image->sform_code = NIFTI_XFORM_MNI_152;
        image->quatern_b = 0.1;
        image->quatern_c = -0.2;
        image->quatern_d = 0.3;
        image->qfac = -1.0;
        image->qoffset_x = 10.5;
        image->qoffset_y = -20.25;
        image->qoffset_z = 30.0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) image->sto_xyz.m[r][c] = 0.5 * r + 0.25 * c + (r == c ? 1.0 : 0.0);
        image->intent_code = NIFTI_INTENT_ESTIMATE;
        std::strcpy(image->intent_name, "magnitude");
        std::strcpy(image->descrip, "geometry fixture");
        image->scl_slope = 2.0;
        image->scl_inter = 1.0;
        nifti_set_filenames(image.get(), path("in.nii").c_str(), 0, 1);
        nifti_image_write(image.get());
    }
    input = readNifti(path("in.nii"));
    ASSERT_EQ(run({"denoise", path("in.nii"), path("out.nii"), "-q", "--strength", "1"}).status, 0);
    Nifti output = readNifti(path("out.nii"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->nifti_type, NIFTI_FTYPE_NIFTI1_1);
    EXPECT_EQ(output->datatype, DT_FLOAT32);
    EXPECT_EQ(output->scl_slope, 1.0);
    EXPECT_EQ(output->scl_inter, 0.0);
    for (int d = 1; d <= 3; ++d) EXPECT_EQ(output->pixdim[d], input->pixdim[d]);
    EXPECT_EQ(output->xyz_units, input->xyz_units);
    EXPECT_EQ(output->time_units, input->time_units);
    EXPECT_EQ(output->qform_code, input->qform_code);
    EXPECT_EQ(output->sform_code, input->sform_code);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(output->qto_xyz.m[r][c], input->qto_xyz.m[r][c]);
            EXPECT_EQ(output->sto_xyz.m[r][c], input->sto_xyz.m[r][c]);
        }
    EXPECT_EQ(output->intent_code, input->intent_code);
    EXPECT_STREQ(output->intent_name, input->intent_name);
    // The description records the run instead.
    EXPECT_EQ(std::string(output->descrip).rfind("blocknlm ", 0), 0u) << output->descrip;
}

TEST_F(Cli, EveryDatatypeIsReadWithItsScaling) {
    struct TypeCase {
        int datatype;
        const char* name;
    };
    const TypeCase types[] = {{DT_UINT8, "uint8"},   {DT_INT8, "int8"},     {DT_INT16, "int16"},
                              {DT_UINT16, "uint16"}, {DT_INT32, "int32"},   {DT_UINT32, "uint32"},
                              {DT_INT64, "int64"},   {DT_UINT64, "uint64"}, {DT_FLOAT32, "float32"},
                              {DT_FLOAT64, "float64"}};
    OwnedVolume volume = blocknlm::testing::structuredVolume(9, 7, 5, 2.0, 33);
    std::vector<double> stored;
    for (double v : volume.samples) stored.push_back(std::round(v * 3.0));  // 30 .. 100: fits every type
    std::vector<double> scaled;
    for (double v : stored) scaled.push_back(v * 0.5 + 2.0);
    const std::vector<double> expected = referenceResult(ricianReference, {scaled.data(), 9, 7, 5}, 2, 1, 2.0);
    for (const TypeCase& type : types) {
        const std::string input = path(std::string("in-") + type.name + ".nii");
        writeNifti(input, type.datatype, {9, 7, 5}, stored, 0.5, 2.0, type.datatype == DT_INT16 ? 4 : 1);
        const std::string output = path(std::string("out-") + type.name + ".nii");
        const RunResult result = run({"denoise", input, output, "--datatype", "float64", "--strength", "2", "-s", "2", "-q"});
        ASSERT_EQ(result.status, 0) << type.name << ": " << result.errors;
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(expected, samplesOf(*readNifti(output)))) << type.name;
    }
    // --datatype input rounds back to the input's type, in the input's scaling.
    ASSERT_EQ(run({"denoise", path("in-int16.nii"), path("back.nii"), "--datatype", "input", "--strength", "2", "-s", "2", "-q"}).status, 0);
    Nifti back = readNifti(path("back.nii"));
    EXPECT_EQ(back->datatype, DT_INT16);
    EXPECT_EQ(back->scl_slope, 0.5);
    EXPECT_EQ(back->scl_inter, 2.0);
    const std::vector<double> rounded = samplesOf(*back);
    for (std::size_t i = 0; i < rounded.size(); ++i) EXPECT_EQ(rounded[i], std::round((expected[i] - 2.0) / 0.5)) << i;
}

// Several volumes run at once with the threads shared among them: the file
// is the one a run on one thread writes, whatever the split, and the noise
// estimates of the record, made at once, are those made one after another.
TEST_F(Cli, SeriesFiltersEveryVolumeOnItsOwn) {
    std::vector<double> series, expected;
    for (unsigned seed = 34; seed < 39; ++seed) {
        OwnedVolume volume = blocknlm::testing::structuredVolume(7, 6, 5, 1.0 + (seed % 3), seed);
        if (seed == 36) blocknlm::testing::addSpecialRegions(volume, seed);
        series.insert(series.end(), volume.samples.begin(), volume.samples.end());
        // The filter sees NaN and infinite samples as 0; OUTPUT keeps them.
        for (double& v : volume.samples)
            if (!std::isfinite(v)) v = 0.0;
        const std::vector<double> alone = referenceResult(plainReference, volume.view(), 5, 1, 1.5);
        expected.insert(expected.end(), alone.begin(), alone.end());
    }
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!std::isfinite(series[i])) expected[i] = series[i];
    RawNifti1({7, 6, 5, 5}, series).write(path("series.nii"));
    for (const char* threads : {"1", "0", "7"}) {
        const std::string out = path(std::string("out-") + threads + ".nii");
        const RunResult result = run({"denoise", path("series.nii"), out, "--datatype", "float64", "--strength", "1.5",
                                      "-q", "--noise", "gaussian", "-j", threads});
        ASSERT_EQ(result.status, 0) << threads << " threads: " << result.errors;
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(expected, rawFloat64Samples(out))) << threads << " threads";
        EXPECT_TRUE(sampleBytes(out) == sampleBytes(path("out-1.nii"))) << threads << " threads";
    }
    // Volumes large enough to estimate, each with its own noise.
    std::vector<double> estimable;
    for (unsigned seed = 40; seed < 44; ++seed) {
        const OwnedVolume volume = blocknlm::testing::structuredVolume(24, 22, 20, 1.0 + (seed % 3), seed);
        estimable.insert(estimable.end(), volume.samples.begin(), volume.samples.end());
    }
    RawNifti1({24, 22, 20, 4}, estimable).write(path("estimable.nii"));
    std::string firstSigmas;
    for (const char* threads : {"1", "0", "7"}) {
        const std::string sidecar = path(std::string("estimable-") + threads + ".json");
        const RunResult result = run({"denoise", path("estimable.nii"), path("estimable-out.nii"), "--strength", "1.5",
                                      "-q", "--force", "-j", threads, "--json", sidecar});
        ASSERT_EQ(result.status, 0) << threads << " threads: " << result.errors;
        const std::string record = readText(sidecar);
        const std::size_t at = record.find("\"NoiseSigma\"");
        ASSERT_NE(at, std::string::npos) << record;
        const std::string sigmas = record.substr(at, record.find('\n', at) - at);
        EXPECT_EQ(sigmas.find("null"), std::string::npos) << sigmas;
        if (firstSigmas.empty()) firstSigmas = sigmas;
        EXPECT_EQ(sigmas, firstSigmas) << threads << " threads";
    }
}

TEST_F(Cli, AutomaticStrengthRecoversTheKnownSigma) {
    for (const char* percent : {"2", "5", "9"}) {
        const std::string phantom = path(std::string("phantom-") + percent + ".nii");
        ASSERT_EQ(run({"phantom", phantom, "--size", "96,96,96", "--noise-percent", percent, "--seed", "7"}).status, 0);
        const RunResult result = run({"noise", phantom});
        ASSERT_EQ(result.status, 0) << result.errors;
        const double sigma = std::stod(result.output), expected = std::stod(percent);  // brightest tissue is 100
        EXPECT_NEAR(sigma, expected, 0.1 * expected) << percent << " % noise";
        unlink(phantom.c_str());
    }
}

TEST_F(Cli, PhantomIsReproducibleForItsSeed) {
    for (const char* name : {"a.nii", "b.nii", "c.nii"}) {
        const char* seed = name[0] == 'c' ? "8" : "7";
        ASSERT_EQ(run({"phantom", path(name), "--size", "20,24,16", "--seed", seed, "--clean", path(std::string("clean-") + name)}).status, 0);
    }
    EXPECT_EQ(readText(path("a.nii")), readText(path("b.nii")));
    EXPECT_NE(readText(path("a.nii")), readText(path("c.nii")));
    EXPECT_EQ(readText(path("clean-a.nii")), readText(path("clean-c.nii")));  // the seed moves only the noise
    Nifti phantom = readNifti(path("a.nii"));
    EXPECT_EQ(phantom->nx, 20);
    EXPECT_EQ(phantom->ny, 24);
    EXPECT_EQ(phantom->nz, 16);
}

TEST_F(Cli, RefusedRunsSayWhyAndLeaveNoFileBehind) {
    const OwnedVolume volume = blocknlm::testing::structuredVolume(6, 6, 6, 1.0, 36);
    writeNifti(path("good.nii"), DT_FLOAT32, {6, 6, 6}, volume.samples);
    writeNifti(path("complex.nii"), DT_COMPLEX64, {4, 4, 4}, {});
    writeNifti(path("rgb.nii"), DT_RGB24, {4, 4, 4}, {});
    writeNifti(path("fived.nii"), DT_FLOAT32, {4, 4, 4, 2, 2}, std::vector<double>(256, 1.0));
    std::ofstream(path("text.nii")) << "not an image at all, though long enough to hold a header ............"
                                       "..........................................................................."
                                       "...........................................................................";
    {
        const std::string whole = readText(path("good.nii"));
        std::ofstream(path("truncated.nii"), std::ios::binary) << whole.substr(0, whole.size() - 100);
    }
    const std::set<std::string> before = [&] {
        std::vector<std::string> names = files();
        return std::set<std::string>(names.begin(), names.end());
    }();
    struct Refused {
        std::vector<std::string> arguments;
        int status;
        const char* messagePart;
    };
    const std::string out = path("out.nii");
    const Refused cases[] = {
        {{"denoise", path("missing.nii"), out}, 3, "No such file"},
        {{"denoise", path("text.nii"), out}, 3, "not a NIfTI"},
        {{"denoise", path("truncated.nii"), out}, 3, "truncated"},
        {{"denoise", path("complex.nii"), out}, 3, "complex"},
        {{"denoise", path("rgb.nii"), out}, 3, "colour"},
        {{"denoise", path("fived.nii"), out}, 3, "5 dimensions"},
        {{"denoise", path("good.nii"), out, "-j", "-1"}, 2, "--threads"},
        {{"denoise", path("good.nii"), out, "--strength", "strong"}, 2, "--strength"},
        {{"denoise", path("good.nii"), out, "--strength", "nan"}, 2, "--strength"},
        {{"denoise", path("good.nii"), out, "--noise", "poisson"}, 2, "--noise"},
        {{"denoise", path("good.nii"), out, "-p", "645"}, 2, "--patch-radius"},
        {{"denoise", path("good.nii"), out, "--datatype", "int12"}, 2, "--datatype"},
        {{"denoise", path("good.nii"), path("missing-folder/out.nii")}, 4, "does not exist"},
        {{"denoise", path("good.nii"), path("out.img")}, 2, ".nii"},
        {{"denoise", path("good.nii"), out, "--preview", path("p.jpg")}, 2, ".png"},
        {{"frobnicate"}, 2, ""},
    };
    for (const Refused& c : cases) {
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[1] << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << result.errors;
        std::vector<std::string> names = files();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), before) << "left behind after " << result.errors;
    }
}

TEST_F(Cli, OutputIsNeverOverwrittenUnlessForcedAndInputNeverWritten) {
    const OwnedVolume volume = blocknlm::testing::structuredVolume(6, 6, 6, 1.0, 37);
    writeNifti(path("in.nii"), DT_FLOAT32, {6, 6, 6}, volume.samples);
    const std::string original = readText(path("in.nii"));
    std::ofstream(path("out.nii")) << "precious";
    ASSERT_EQ(symlink(path("in.nii").c_str(), path("link.nii").c_str()), 0);
    ASSERT_EQ(link(path("in.nii").c_str(), path("hard.nii").c_str()), 0);

    RunResult result = run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1"});
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.errors.find("--force"), std::string::npos);
    EXPECT_EQ(readText(path("out.nii")), "precious");
    for (const char* same : {"in.nii", "link.nii", "hard.nii"}) {
        result = run({"denoise", path("in.nii"), path(same), "--strength", "1", "--force"});
        EXPECT_EQ(result.status, 4) << same;
        EXPECT_NE(result.errors.find("is the input"), std::string::npos) << same << ": " << result.errors;
    }
    EXPECT_EQ(run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1", "--force", "-q"}).status, 0);
    EXPECT_TRUE(readNifti(path("out.nii")));
    EXPECT_EQ(readText(path("in.nii")), original);
    EXPECT_EQ(files(), (std::vector<std::string>{"hard.nii", "in.nii", "link.nii", "out.nii"}));
}

TEST_F(Cli, InterruptedRunLeavesNoPartialOutput) {
    ASSERT_EQ(run({"phantom", path("big.nii"), "--size", "128,128,128"}).status, 0);
    const pid_t child = start({"denoise", path("big.nii"), path("out.nii"), "-j", "1", "--strength", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(child, SIGINT);
    const RunResult result = finish(child);
    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(files(), std::vector<std::string>{"big.nii"});
}

TEST_F(Cli, PreviewIsAPictureBesideTheOutput) {
    ASSERT_EQ(run({"phantom", path("ph.nii.gz"), "--size", "40,48,36", "--noise-percent", "5"}).status, 0);
    const RunResult result = run({"denoise", path("ph.nii.gz"), path("out.nii.gz"), "--preview", path("look.png")});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_NE(result.errors.find("estimated noise sigma"), std::string::npos) << result.errors;
    const std::string png = readText(path("look.png"));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_GT(be32(16), 600u);  // width: labels and three panels
    EXPECT_GT(be32(20), 600u);  // height: three rows
}

TEST_F(Cli, VersionAndHelpShowTheDefaultsAndTheEstimator) {
    const RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.output.find("blocknlm"), std::string::npos);
    const RunResult help = run({"denoise", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"--search-radius INT=5", "--patch-radius INT=1", "--strength TEXT=auto", "rician",
                             "--nthreads INT=0", "unlike MRtrix3", "float32", "Donoho", "Koay", "Exit codes",
                             // how NaN and infinite samples are treated
                             "NaN and infinite samples: the filter sees them as 0",
                             // by tiles beyond the budget
                             "--memory"})
        EXPECT_NE(help.output.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace blocknlm::clitest
