#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/ricianEstimator.h"
#include "core/reference/referenceDenoise.h"
#include "core/plainEstimator.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;
using Denoise = void (*)(const Volume&, int, int, double, Volume&);

std::vector<double> denoised(Denoise denoise, const OwnedVolume& input, int searchRadius, int patchRadius,
                             double filterStrength) {
    OwnedVolume output(input.nx, input.ny, input.nz, -1.0);
    Volume view = output.view();
    denoise(input.view(), searchRadius, patchRadius, filterStrength, view);
    return output.samples;
}

TEST(PatchLength, IsTheCubeOfThePatchSide) {
    EXPECT_EQ(patchLengthFor(0), 1);
    EXPECT_EQ(patchLengthFor(1), 27);
    EXPECT_EQ(patchLengthFor(2), 125);
    EXPECT_EQ(patchLengthFor(3), 343);
    EXPECT_LE(patchLengthFor(-1), 0);
    EXPECT_EQ(patchLengthFor(644), 1289 * 1289 * 1289);
    // Every negative radius has no patch, the extremes included: 2r + 1 once
    // wrapped to 1 for INT_MIN and gave a patch of one voxel (fault 17, fault 24).
    for (int radius : {-645, -1000000000, std::numeric_limits<int>::min() + 1, std::numeric_limits<int>::min()})
        EXPECT_LE(patchLengthFor(radius), 0) << radius;
}

struct ConstantCase {
    const char* name;
    Denoise denoise;
    double value;
    int patchRadius;
    double filterStrength;
    double expected;  // NAN: the input itself
};

TEST(DenoiseVolume, ConstantVolumesGiveTheSpecifiedValues) {
    const ConstantCase cases[] = {
        {"kestal zeros", kestal::denoiseVolume, 0.0, 1, 1.0, NAN},
        {"kestal constant 5", kestal::denoiseVolume, 5.0, 1, 1.0, NAN},
        {"kestal negative", kestal::denoiseVolume, -4.0, 1, 1.0, NAN},
        {"kestal negative patch radius", kestal::denoiseVolume, 3.0, -1, 1.0, NAN},
        {"brenvik negative patch radius", brenvik::denoiseVolume, 3.0, -2, 2.0, NAN},
        {"brenvik 3 with h 2", brenvik::denoiseVolume, 3.0, 1, 2.0, 1.0},
        {"brenvik 2 with h 2", brenvik::denoiseVolume, 2.0, 1, 2.0, 0.0},
        {"brenvik 3 with h -2", brenvik::denoiseVolume, 3.0, 1, -2.0, 1.0},
        {"brenvik -3 with h 0", brenvik::denoiseVolume, -3.0, 1, 0.0, 3.0},
        {"brenvik zeros", brenvik::denoiseVolume, 0.0, 1, 5.0, 0.0},
    };
    for (const ConstantCase& c : cases) {
        const OwnedVolume input(5, 4, 3, c.value);
        const std::vector<double> output = denoised(c.denoise, input, 2, c.patchRadius, c.filterStrength);
        const double expected = std::isnan(c.expected) ? c.value : c.expected;
        for (double v : output) EXPECT_EQ(v, expected) << c.name;
    }
}

TEST(DenoiseVolume, PatchRadiusZeroEstimatesOnlyTheEvenGrid) {
    OwnedVolume noisy = testing::structuredVolume(5, 5, 4, 1.0, 2);
    const std::vector<double> plain = denoised(kestal::denoiseVolume, noisy, 2, 0, 2.0);
    const std::vector<double> rician = denoised(brenvik::denoiseVolume, OwnedVolume(5, 5, 4, 3.0), 2, 0, 2.0);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x) {
                const auto i = static_cast<std::size_t>(voxelIndex(x, y, z, 5, 5));
                const bool even = x % 2 == 0 && y % 2 == 0 && z % 2 == 0;
                if (!even) {
                    EXPECT_EQ(plain[i], noisy.samples[i]);
                }
                EXPECT_EQ(rician[i], even ? 1.0 : 3.0);
            }
}

TEST(DenoiseVolume, EmptyAndRepeatedCallsAreWellDefined) {
    EXPECT_TRUE(denoised(kestal::denoiseVolume, OwnedVolume(0, 4, 4), 2, 1, 1.0).empty());
    OwnedVolume noisy = testing::structuredVolume(6, 5, 7, 1.0, 4);
    EXPECT_EQ(denoised(brenvik::denoiseVolume, noisy, 2, 1, 1.0), denoised(brenvik::denoiseVolume, noisy, 2, 1, 1.0));
    // Without candidates each voxel is the average of equal own-patch estimates.
    const std::vector<double> own = denoised(brenvik::denoiseVolume, noisy, 0, 1, 0.5);
    for (std::size_t i = 0; i < own.size(); ++i) {
        const double v = noisy.samples[i];
        EXPECT_NEAR(own[i], std::sqrt(std::max(v * v - 0.5, 0.0)), 1e-12);
    }
}

}  // namespace
}  // namespace blocknlm
