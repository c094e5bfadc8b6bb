#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/filterDefinitions.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;
using testing::plainReference;
using testing::ReferenceDenoise;
using testing::referenceResult;
using testing::ricianReference;

TEST(PatchLength, IsTheCubeOfThePatchSide) {
    EXPECT_EQ(patchLengthFor(0), 1);
    EXPECT_EQ(patchLengthFor(1), 27);
    EXPECT_EQ(patchLengthFor(2), 125);
    EXPECT_EQ(patchLengthFor(3), 343);
    EXPECT_LE(patchLengthFor(-1), 0);
    EXPECT_EQ(patchLengthFor(644), 1289 * 1289 * 1289);
    // Every negative radius has no patch, the extremes included: 2r + 1 once
    // wrapped to 1 for INT_MIN and gave a patch of one voxel.
    for (int radius : {-645, -1000000000, std::numeric_limits<int>::min() + 1, std::numeric_limits<int>::min()})
        EXPECT_LE(patchLengthFor(radius), 0) << radius;
}

struct ConstantCase {
    const char* name;
    ReferenceDenoise denoise;
    double value;
    int patchRadius;
    double filterStrength;
    double expected;  // NAN: the input itself
};

// Constant volumes have no local variance, so no centre passes the
// preselection: the plain filter leaves them as they are, and the Rician one
// gives every voxel sqrt(max(v*v - 2h^2, 0)), its own patch bias-corrected.
TEST(DenoiseVolume, ConstantVolumesStayOrBecomeTheirBiasCorrectedValue) {
    const ConstantCase cases[] = {
        {"kestal zeros", plainReference, 0.0, 1, 1.0, NAN},
        {"kestal constant 5", plainReference, 5.0, 1, 1.0, NAN},
        {"kestal negative", plainReference, -4.0, 1, 1.0, NAN},
        {"kestal negative patch radius", plainReference, 3.0, -1, 1.0, NAN},
        {"brenvik negative patch radius", ricianReference, 3.0, -2, 2.0, NAN},
        {"brenvik 3 with h 2", ricianReference, 3.0, 1, 2.0, 1.0},
        {"brenvik 2 with h 2", ricianReference, 2.0, 1, 2.0, 0.0},
        {"brenvik 3 with h -2", ricianReference, 3.0, 1, -2.0, 1.0},
        {"brenvik -3 with h 0", ricianReference, -3.0, 1, 0.0, 3.0},
        {"brenvik zeros", ricianReference, 0.0, 1, 5.0, 0.0},
    };
    for (const ConstantCase& c : cases) {
        const OwnedVolume input(5, 4, 3, c.value);
        const std::vector<double> output =
            referenceResult(c.denoise, input.view(), 2, c.patchRadius, c.filterStrength);
        const double expected = std::isnan(c.expected) ? c.value : c.expected;
        for (double v : output) EXPECT_EQ(v, expected) << c.name;
    }
}

TEST(DenoiseVolume, PatchRadiusZeroEstimatesOnlyTheEvenGrid) {
    OwnedVolume noisy = testing::structuredVolume(5, 5, 4, 1.0, 2);
    const std::vector<double> plain = referenceResult(plainReference, noisy.view(), 2, 0, 2.0);
    const std::vector<double> rician = referenceResult(ricianReference, OwnedVolume(5, 5, 4, 3.0).view(), 2, 0, 2.0);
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
    EXPECT_TRUE(referenceResult(plainReference, OwnedVolume(0, 4, 4).view(), 2, 1, 1.0).empty());
    OwnedVolume noisy = testing::structuredVolume(6, 5, 7, 1.0, 4);
    EXPECT_EQ(referenceResult(ricianReference, noisy.view(), 2, 1, 1.0),
              referenceResult(ricianReference, noisy.view(), 2, 1, 1.0));
    // Without candidates each voxel is the average of equal own-patch estimates.
    const std::vector<double> own = referenceResult(ricianReference, noisy.view(), 0, 1, 0.5);
    for (std::size_t i = 0; i < own.size(); ++i) {
        const double v = noisy.samples[i];
        EXPECT_NEAR(own[i], std::sqrt(std::max(v * v - 0.5, 0.0)), 1e-12);
    }
}

}  // namespace
}  // namespace blocknlm
