#include <cmath>

#include <gtest/gtest.h>

#include "core/reference/localStatistics.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

struct Maps {
    OwnedVolume mean, variance;
};

Maps mapsOf(const OwnedVolume& input) {
    Maps maps{OwnedVolume(input.nx, input.ny, input.nz), OwnedVolume(input.nx, input.ny, input.nz)};
    reference::computeMeanMap(input.view(), maps.mean.view());
    reference::computeVarianceMap(input.view(), maps.mean.view(), maps.variance.view());
    return maps;
}

TEST(LocalStatistics, XRampGivesMirroredMeansAndBorderCountedVariances) {
    OwnedVolume input(3, 3, 3);
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) input.at(x, y, z) = x;
    Maps maps = mapsOf(input);
    const double expectedMean[3] = {18.0 / 27.0, 1.0, 45.0 / 27.0};
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_DOUBLE_EQ(maps.mean.at(x, y, z), expectedMean[x]) << x << "," << y << "," << z;
    EXPECT_EQ(maps.mean.at(1, 1, 1), 1.0);
    EXPECT_DOUBLE_EQ(maps.variance.at(0, 0, 0), 20.0 / 63.0);  // 8 neighbours, divisor 7
    EXPECT_DOUBLE_EQ(maps.variance.at(1, 0, 0), 8.0 / 11.0);   // 12 neighbours, divisor 11
    EXPECT_DOUBLE_EQ(maps.variance.at(1, 1, 1), 18.0 / 26.0);  // 27 neighbours, divisor 26
}

TEST(LocalStatistics, ConstantVolumesHaveTheirValueAndNoVariance) {
    Maps three = mapsOf(OwnedVolume(4, 3, 5, 3.0));
    Maps tenth = mapsOf(OwnedVolume(4, 3, 5, 0.1));
    for (std::size_t i = 0; i < three.mean.samples.size(); ++i) {
        EXPECT_EQ(three.mean.samples[i], 3.0);
        EXPECT_EQ(three.variance.samples[i], 0.0);
        EXPECT_GT(tenth.mean.samples[i], 0.1);  // 27 inexact additions
        EXPECT_GT(tenth.variance.samples[i], 0.0);
        EXPECT_LT(tenth.variance.samples[i], 1e-12);
    }
}

TEST(LocalStatistics, SingleSliceCountsEachVoxelThriceInTheMeanAndNineInTheVariance) {
    OwnedVolume input(3, 3, 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) input.at(x, y, 0) = x + 3 * y;
    Maps maps = mapsOf(input);
    // Centre: 3 * (0+1+...+8) / 27 = 4; the nine slice neighbours differ from 4 by -4..4.
    EXPECT_EQ(maps.mean.at(1, 1, 0), 4.0);
    EXPECT_DOUBLE_EQ(maps.variance.at(1, 1, 0), 60.0 / 8.0);
}

TEST(LocalStatistics, SingleVoxelHasItsValueAndNaNVariance) {
    Maps maps = mapsOf(OwnedVolume(1, 1, 1, 3.0));
    EXPECT_EQ(maps.mean.samples[0], 3.0);
    EXPECT_TRUE(std::isnan(maps.variance.samples[0]));
}

}  // namespace
}  // namespace blocknlm
