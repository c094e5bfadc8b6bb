// The command line on samples at the edges of what it can take: NaN and
// infinities, values beyond float32 or whose squares leave the double range,
// faint or finely stepped data, saturated voxels and whole volumes of NaN,
// and images that the automatic estimate or psnr cannot use.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/hostileFixture.h"

namespace blocknlm::clitest {
namespace {

TEST_F(Hostile, SamplesTheFilterCannotTakeAreRefusedOrKept) {
    const auto scaled = [&](const std::string& name, double factor, double offset = 0.0) {
        std::vector<double> values;
        for (double v : volume.samples) values.push_back(v * factor + offset);
        RawNifti1(std::vector<short>{nx, ny, nz}, values).write(path(name));
    };
    scaled("huge.nii", 1e40);
    scaled("beyondSquares.nii", 1e160);
    scaled("tiny.nii", 1e-300);
    scaled("belowFloat.nii", 1e-40);
    scaled("negative.nii", 1.0, -volume.samples[0] - 5.0);
    scaled("zero.nii", 0.0);
    RawNifti1(std::vector<short>{nx, ny, nz}, std::vector<double>(nx * ny * nz, std::nan(""))).write(path("allnan.nii"));
    writeNifti(path("slope.nii"), DT_INT16, {nx, ny, nz}, std::vector<double>(nx * ny * nz, 7.0), 3.4e38, 0.0);

    const std::vector<Refusal> cases = {
        {"only NaN samples", {"denoise", "@allnan.nii", "@out.nii"}, 3, "no finite sample"},
        {"samples beyond float32, written as float32", {"denoise", "@huge.nii", "@out.nii", "--strength", "1e40"}, 4,
         "beyond the float32 range; write it with --datatype float64"},
        {"scl_slope 3.4e38 scales past float32", {"denoise", "@slope.nii", "@out.nii", "--strength", "1"}, 4,
         "float32 range"},
        {"the Rician model on negative samples", {"denoise", "@negative.nii", "@out.nii", "--noise", "rician"}, 3,
         "negative samples"},
        {"samples whose squares overflow a double",
         {"denoise", "@beyondSquares.nii", "@out.nii", "--strength", "1", "--datatype", "float64"}, 3,
         "squares overflow"},
        {"samples whose squares fall below the normal doubles",
         {"denoise", "@tiny.nii", "@out.nii", "--strength", "1", "--datatype", "float64"}, 3,
         "fall below the normal double range"},
        {"a strength whose square underflows", {"denoise", "@in.nii", "@out.nii", "--strength", "1e-170"}, 2,
         "--strength 1e-170 squares outside"},
        {"a strength whose square overflows", {"denoise", "@in.nii", "@out.nii", "--strength", "1e160"}, 2,
         "--strength 1e160 squares outside"},
        {"samples below float32, written as float32", {"denoise", "@belowFloat.nii", "@out.nii", "--strength", "1e-40"},
         4, "below the float32 range; write it with --datatype float64"},
        {"the noise of an all-zero image", {"noise", "@zero.nii"}, 3, "cannot estimate the noise of"},
    };
    expectRefusals(cases);

    // The automatic model is the Gaussian one for data with negative
    // samples, and the Rician one for magnitudes.
    const RunResult automatic = run({"denoise", path("negative.nii"), path("out.nii"), "--strength", "1"});
    EXPECT_EQ(automatic.status, 0) << automatic.errors;
    EXPECT_NE(automatic.errors.find("noise model gaussian"), std::string::npos) << automatic.errors;
    const RunResult magnitude = run({"denoise", path("in.nii"), path("out2.nii"), "--strength", "1"});
    EXPECT_NE(magnitude.errors.find("noise model rician"), std::string::npos) << magnitude.errors;
}

// NaN and infinities are 0 to the filter, and come out as they went in.
TEST_F(Hostile, NonFiniteSamplesAreKeptAndSeenAsZero) {
    OwnedVolume special = blocknlm::testing::structuredVolume(12, 11, 10, 2.0, 72);
    std::vector<double> zeroed = special.samples;
    const double payloadNaN = -std::nan("0x5ab");
    for (std::size_t i = 0; i < special.samples.size(); i += 9) {  // about 11 % of the voxels
        const double odd = i % 27 == 0 ? std::numeric_limits<double>::infinity()
                                       : i % 36 == 0 ? -std::numeric_limits<double>::infinity() : payloadNaN;
        special.samples[i] = odd;
        zeroed[i] = 0.0;
    }
    RawNifti1(std::vector<short>{12, 11, 10}, special.samples).write(path("holes.nii"));
    RawNifti1(std::vector<short>{12, 11, 10}, zeroed).write(path("zeroed.nii"));
    const RunResult result = run({"denoise", path("holes.nii"), path("out.nii"), "--datatype", "float64", "--strength",
                                  "2", "-s", "3", "--noise", "gaussian", "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::vector<double> output = rawFloat64Samples(path("out.nii"));
    std::vector<double> expected = referenceResult(plainReference, {zeroed.data(), 12, 11, 10}, 3, 1, 2.0);
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!std::isfinite(special.samples[i])) expected[i] = special.samples[i];
    ASSERT_EQ(output.size(), expected.size());
    EXPECT_EQ(std::memcmp(output.data(), expected.data(), expected.size() * sizeof(double)), 0)
        << "not bit-identical, NaN payloads included";

    // In float32 too, where the library's read-back took them for damage.
    const RunResult single = run({"denoise", path("holes.nii"), path("out32.nii"), "--strength", "2", "-q"});
    EXPECT_EQ(single.status, 0) << single.errors;

    // The automatic strength leaves them out rather than taking them for 0.
    const auto sigmaOf = [&](const std::string& name) {
        const RunResult noise = run({"noise", path(name), "--noise", "gaussian"});
        EXPECT_EQ(noise.status, 0) << noise.errors;
        return std::atof(noise.output.c_str());
    };
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "48,48,48", "--noise-percent", "4"}).status, 0);
    Nifti phantom = readNifti(path("ph.nii"));
    std::vector<double> holed = samplesOf(*phantom);
    for (std::size_t i = 0; i < holed.size(); i += 10) holed[i] = std::nan("");
    RawNifti1(std::vector<short>{48, 48, 48}, holed).write(path("ph-nan.nii"));
    EXPECT_NEAR(sigmaOf("ph-nan.nii"), sigmaOf("ph.nii"), 0.25 * sigmaOf("ph.nii"));
}

// Data too faint for the preselection's variance floor, or stepped more
// finely than float32 can store, is refused with what to do instead.
TEST_F(Hostile, FaintOrFinelySteppedSamplesAreRefusedWithAWayOut) {
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "32,32,32", "--noise-percent", "4"}).status, 0);
    const std::vector<double> noisy = samplesOf(*readNifti(path("ph.nii")));
    std::vector<double> faint;
    for (double v : noisy) faint.push_back(v * 1e-4);
    RawNifti1(std::vector<short>{32, 32, 32}, faint).write(path("faint.nii"));
    std::vector<double> stored;
    for (double v : noisy) stored.push_back(std::round(v * 10.0));
    writeNifti(path("offset.nii"), DT_INT16, {32, 32, 32}, stored, 0.1, 1e9);
    expectRefusals({
        {"local variances below the preselection floor, auto", {"denoise", "@faint.nii", "@out.nii"}, 3,
         "scale it up first (by 1000, say)"},
        {"local variances below the preselection floor, given", {"denoise", "@faint.nii", "@out.nii", "--strength", "4e-4"}, 3,
         "scale it up first"},
        {"steps finer than float32 holds", {"denoise", "@offset.nii", "@out.nii", "--strength", "1"}, 4,
         "finer than float32 holds there"},
    });
}

// One tiny sample beside ordinary ones does not upset the squares.
TEST_F(Hostile, OneTinySampleAmongOrdinaryOnesIsFiltered) {
    std::vector<double> values = volume.samples;
    values[5] = 1e-300;
    RawNifti1(std::vector<short>{nx, ny, nz}, values).write(path("onetiny.nii"));
    const RunResult result = run({"denoise", path("onetiny.nii"), path("t.nii"), "--strength", "1", "-q"});
    EXPECT_EQ(result.status, 0) << result.errors;
}

// --datatype input keeps the input's scaling: no value is clamped, and each
// is stored to within half the slope.
TEST_F(Hostile, DatatypeInputKeepsTheScalingOfTheInput) {
    std::vector<double> stored;
    for (double v : volume.samples) stored.push_back(std::round(v * 50.0));  // about 500 .. 1700, times 100
    writeNifti(path("scaled.nii"), DT_INT16, {nx, ny, nz}, stored, 100.0, 0.0);
    for (const char* type : {"input", "float64"})
        ASSERT_EQ(run({"denoise", path("scaled.nii"), path(std::string("scaled-") + type + ".nii"), "--datatype", type,
                       "--strength", "50", "-q"}).status, 0) << type;
    Nifti kept = readNifti(path("scaled-input.nii"));
    EXPECT_EQ(kept->datatype, DT_INT16);
    EXPECT_EQ(kept->scl_slope, 100.0);
    const std::vector<double> exact = rawFloat64Samples(path("scaled-float64.nii"));
    const std::vector<double> storedBack = samplesOf(*kept);
    double worst = 0.0;
    for (std::size_t i = 0; i < exact.size(); ++i) worst = std::max(worst, std::fabs(storedBack[i] * 100.0 - exact[i]));
    EXPECT_LE(worst, 50.0);
}

TEST_F(Hostile, TheNoiseEstimateSurvivesANaNVolumeAndSaturatedVoxels) {
    // A series whose first volume is all NaN is estimated on its second.
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "32,32,32", "--noise-percent", "4"}).status, 0);
    const std::vector<double> phantom = samplesOf(*readNifti(path("ph.nii")));
    std::vector<double> series(phantom.size(), std::nan(""));
    series.insert(series.end(), phantom.begin(), phantom.end());
    RawNifti1(std::vector<short>{32, 32, 32, 2}, series).write(path("series.nii"));
    RunResult result = run({"denoise", path("series.nii"), path("series-out.nii")});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_NE(result.errors.find("noise estimated on volume 2"), std::string::npos) << result.errors;

    // A saturated fraction of the voxels neither captures the estimate nor
    // wipes the image out: it is estimated, or refused with a way out.
    std::vector<double> saturated = phantom;
    for (std::size_t i = 0; i < saturated.size(); i += 97) saturated[i] = 30000.0;  // 1 % of the voxels
    RawNifti1(std::vector<short>{32, 32, 32}, saturated).write(path("saturated.nii"));
    result = run({"noise", path("saturated.nii")});
    if (result.status == 0) EXPECT_NEAR(std::atof(result.output.c_str()), 4.0, 0.6) << result.output;
    else EXPECT_NE(result.errors.find("give --strength"), std::string::npos) << result.errors;
}

// psnr in units of the peak: the same figure at any scale.
TEST_F(Hostile, PsnrIsTheSameFigureAtAnyScale) {
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "32,32,32", "--noise-percent", "4", "--clean", path("c.nii")}).status, 0);
    const std::vector<double> noisy = samplesOf(*readNifti(path("ph.nii")));
    const std::vector<double> clean = samplesOf(*readNifti(path("c.nii")));
    const auto scaledCopy = [&](const std::vector<double>& values, double factor, const std::string& name) {
        std::vector<double> scaled;
        for (double v : values) scaled.push_back(v * factor);
        RawNifti1(std::vector<short>{32, 32, 32}, scaled).write(path(name));
    };
    scaledCopy(noisy, 1e300, "huge.nii");
    scaledCopy(clean, 1e300, "huge-clean.nii");
    scaledCopy(noisy, 1e-200, "minute.nii");
    scaledCopy(clean, 1e-200, "minute-clean.nii");
    const RunResult plain = run({"psnr", path("c.nii"), path("ph.nii")});
    for (const char* scale : {"huge", "minute"}) {
        const RunResult scaled = run({"psnr", path(std::string(scale) + "-clean.nii"), path(std::string(scale) + ".nii")});
        ASSERT_EQ(scaled.status, 0) << scale << ": " << scaled.errors;
        EXPECT_NEAR(std::atof(scaled.output.c_str()), std::atof(plain.output.c_str()), 0.02) << scale;
    }
}

TEST_F(Hostile, PsnrRefusesImagesItCannotCompare) {
    writeNifti(path("other.nii"), DT_FLOAT64, {nx, ny, nz + 1}, std::vector<double>(nx * ny * (nz + 1), 1.0));
    writeNifti(path("zero.nii"), DT_FLOAT64, {nx, ny, nz}, std::vector<double>(nx * ny * nz, 0.0));
    expectRefusals({
        {"psnr of images of two shapes", {"psnr", "@in.nii", "@other.nii"}, 3, "differ in shape"},
        {"psnr against an all-zero reference", {"psnr", "@zero.nii", "@in.nii"}, 3, "no finite non-zero sample"},
    });
}

}  // namespace
}  // namespace blocknlm::clitest
