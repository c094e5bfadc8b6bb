// --mask: the voxels of the mask are the unmasked run's, bit for bit, the
// others keep the input's samples, and a mask off the input's grid is
// refused saying what differs.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

class MaskRun : public Cli {};

// A ball of 1s and 2.5s (any non-zero value is inside), or nothing.
std::vector<double> ballMask(int nx, int ny, int nz, int volumes = 1, bool empty = false) {
    std::vector<double> mask;
    for (int t = 0; t < volumes; ++t)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const double dx = x - 0.4 * nx, dy = y - 0.5 * ny, dz = z - 0.5 * nz;
                    const bool inside = !empty && dx * dx + dy * dy + dz * dz < 0.1 * nx * nx;
                    mask.push_back(inside ? (x % 2 ? 1.0 : 2.5) : 0.0);
                }
    return mask;
}

// The samples at the voxels whose mask is (or is not) 0, a series volume
// after volume.
std::vector<double> where(const std::vector<double>& samples, const std::vector<double>& mask, bool inside) {
    std::vector<double> picked;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if ((mask[i % mask.size()] != 0.0) == inside) picked.push_back(samples[i]);
    return picked;
}

TEST_F(MaskRun, EveryMaskVoxelIsTheUnmaskedResultAndTheRestIsTheInput) {
    OwnedVolume image = blocknlm::testing::structuredVolume(31, 27, 23, 2.0, 61);
    blocknlm::testing::addSpecialRegions(image, 62);  // NaN, an infinity and a zero slab, in and out of the ball
    RawNifti1({31, 27, 23}, image.samples).write(path("in.nii"));
    std::vector<double> series = image.samples;
    const std::vector<double> second = blocknlm::testing::structuredVolume(31, 27, 23, 3.0, 63).samples;
    series.insert(series.end(), second.begin(), second.end());
    RawNifti1({31, 27, 23, 2}, series).write(path("series.nii"));
    const std::vector<double> mask = ballMask(31, 27, 23);
    RawNifti1({31, 27, 23}, mask).write(path("mask.nii"));
    // A resampled mask's NaN background is outside, as its zeros would be.
    std::vector<double> nanBackground = mask;
    for (double& v : nanBackground)
        if (v == 0.0) v = std::nan("");
    RawNifti1({31, 27, 23}, nanBackground).write(path("nan-mask.nii"));

    struct Case {
        const char* name;
        const char* input;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"rician", "in.nii", {"--noise", "rician", "--strength", "2"}},
        {"gaussian, wide patches", "in.nii", {"--noise", "gaussian", "--strength", "2", "-p", "2", "-s", "3"}},
        {"a series under one 3-D mask", "series.nii", {"--strength", "2"}},
        {"by tiles", "in.nii", {"--strength", "2", "--memory", "0.004", "-j", "3"}},
        {"a mask with a NaN background", "in.nii", {"--strength", "2", "--mask", "NAN"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> plain{"denoise", path(c.input), path("plain.nii"), "--datatype", "float64", "-q"};
        for (const std::string& word : c.options)
            if (word != "--mask" && word != "NAN") plain.push_back(word);
        ASSERT_EQ(run(plain).status, 0) << c.name;
        std::vector<std::string> masked{"denoise", path(c.input), path("masked.nii"), "--datatype", "float64"};
        masked.insert(masked.end(), c.options.begin(), c.options.end());
        if (std::find(masked.begin(), masked.end(), "--mask") == masked.end()) {
            masked.push_back("-x");
            masked.push_back(path("mask.nii"));
        }
        for (std::string& word : masked)
            if (word == "NAN") word = path("nan-mask.nii");
        const RunResult result = run(masked);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.errors;
        const std::vector<double> expected = rawFloat64Samples(path("plain.nii"));
        const std::vector<double> got = rawFloat64Samples(path("masked.nii"));
        const std::vector<double>& input = std::string(c.input) == "series.nii" ? series : image.samples;
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(where(expected, mask, true), where(got, mask, true)))
            << c.name << ": inside the mask";
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(where(input, mask, false), where(got, mask, false)))
            << c.name << ": outside the mask";
        unlink(path("plain.nii").c_str());
        unlink(path("masked.nii").c_str());
    }

    // With --strength auto the mask is the object of the estimate; a run by
    // tiles estimates the same.
    ASSERT_EQ(run({"denoise", path("in.nii"), path("whole.nii"), "-x", path("mask.nii"), "-q"}).status, 0);
    ASSERT_EQ(run({"denoise", path("in.nii"), path("tiled.nii"), "-x", path("mask.nii"), "-q", "--memory", "0.004", "-j", "3"}).status, 0);
    EXPECT_TRUE(sampleBytes(path("whole.nii")) == sampleBytes(path("tiled.nii"))) << "automatic strength under a mask";
}

TEST_F(MaskRun, AnEmptyMaskGivesTheInputWithAWarning) {
    OwnedVolume image = blocknlm::testing::structuredVolume(20, 18, 16, 2.0, 64);
    RawNifti1({20, 18, 16}, image.samples).write(path("in.nii"));
    RawNifti1({20, 18, 16}, ballMask(20, 18, 16, 1, true)).write(path("empty.nii"));
    const RunResult result = run({"denoise", path("in.nii"), path("out.nii"), "--datatype", "float64", "-x", path("empty.nii")});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_NE(result.errors.find("holds no voxel; OUTPUT is INPUT unfiltered"), std::string::npos) << result.errors;
    const std::string bytes = readText(path("out.nii"));
    EXPECT_EQ(std::string(bytes.data() + 148).rfind("blocknlm " BLOCKNLM_TEST_VERSION " unfiltered", 0), 0u)
        << "the record claims a strength: " << bytes.data() + 148;
    EXPECT_NE(bytes.find("\"Strength\": null"), std::string::npos);
    EXPECT_TRUE(blocknlm::testing::bitwiseEqual(image.samples, rawFloat64Samples(path("out.nii"))));
}

TEST_F(MaskRun, MasksOffTheGridAreRefusedSayingWhatDiffers) {
    OwnedVolume image = blocknlm::testing::structuredVolume(20, 18, 16, 2.0, 65);
    RawNifti1 input({20, 18, 16}, image.samples);
    input.header.qform_code = 1;  // the identity
    input.write(path("in.nii"));
    RawNifti1({19, 18, 16}, ballMask(19, 18, 16)).write(path("narrow.nii"));
    RawNifti1({20, 18, 16, 2}, ballMask(20, 18, 16, 2)).write(path("series.nii"));
    RawNifti1 shifted({20, 18, 16}, ballMask(20, 18, 16));
    shifted.header.qform_code = 1;
    shifted.header.qoffset_x = 0.01f;
    shifted.write(path("shifted.nii"));
    RawNifti1 nearly = shifted;
    nearly.header.qoffset_x = 5e-5f;  // within 1e-4: the same grid
    nearly.write(path("nearly.nii"));
    RawNifti1({20, 18, 16}, ballMask(20, 18, 16)).write(path("uncoded.nii"));
    struct Case {
        const char* mask;
        int status;
        const char* messagePart;
    };
    const Case cases[] = {
        {"narrow.nii", 3, "it is 19x18x16 voxels, but INPUT is 20x18x16; give a 3-D mask on the grid of INPUT"},
        {"series.nii", 3, "it is a series of 2 volumes; give a 3-D mask"},
        {"shifted.nii", 3, "its affine differs from INPUT's by more than 1e-4 in row 1, column 4 (0.01 against 0)"},
        {"missing.nii", 3, "cannot read"},
        {"nearly.nii", 0, "wrote"},
        // Neither code set: the voxel sizes about the centre, x flipped, as
        // nibabel reads it, which is not the input's identity.
        {"uncoded.nii", 3, "in row 1, column 1 (-1 against 1)"},
    };
    for (const Case& c : cases) {
        const RunResult result = run({"denoise", path("in.nii"), path("out.nii"), "--strength", "2", "-x", path(c.mask)});
        EXPECT_EQ(result.status, c.status) << c.mask << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.mask << ": " << result.errors;
        if (c.status != 0) {
            std::vector<std::string> left = files();
            EXPECT_EQ(std::count(left.begin(), left.end(), "out.nii"), 0) << c.mask;
        }
        unlink(path("out.nii").c_str());
    }
    const RunResult empty = run({"denoise", path("in.nii"), path("out.nii"), "--mask", ""});
    EXPECT_EQ(empty.status, 2) << empty.errors;
}

}  // namespace
}  // namespace blocknlm::clitest
