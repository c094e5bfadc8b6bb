#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/plainEstimator.h"
#include "core/ricianEstimator.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

// Every sample is its own linear index + 1, so a slot's value names its voxel.
OwnedVolume indexVolume(int nx, int ny, int nz) {
    OwnedVolume v(nx, ny, nz);
    for (std::size_t i = 0; i < v.samples.size(); ++i) v.samples[i] = static_cast<double>(i + 1);
    return v;
}

double sampleAt(OwnedVolume& v, int x, int y, int z) { return v.at(x, y, z); }

TEST(PlainEstimator, SlotsRunYFastestThenXThenZ) {
    OwnedVolume v = indexVolume(5, 5, 5);
    std::vector<double> buffer(27, 0.0);
    PlainEstimator::accumulatePatch(v.samples.data(), 2, 2, 2, 1, buffer.data(), 1.0, {5, 5, 5});
    struct Slot {
        int k, x, y, z;
    };
    const Slot slots[] = {{0, 1, 1, 1}, {1, 1, 2, 1}, {2, 1, 3, 1}, {3, 2, 1, 1},
                          {9, 1, 1, 2}, {13, 2, 2, 2}, {26, 3, 3, 3}};
    for (const Slot& s : slots) EXPECT_EQ(buffer[s.k], sampleAt(v, s.x, s.y, s.z)) << "slot " << s.k;
}

TEST(PlainEstimator, CornerPatchSubstitutesTheCentreAndAggregatesOnlyInsideVoxels) {
    OwnedVolume v = indexVolume(3, 4, 2);
    std::vector<double> buffer(27, 0.0);
    PlainEstimator::accumulatePatch(v.samples.data(), 0, 0, 0, 1, buffer.data(), 1.0, {3, 4, 2});
    int own = 0;
    for (int dz = -1, k = 0; dz <= 1; ++dz)
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy, ++k) {
                const bool inside = dx >= 0 && dy >= 0 && dz >= 0;
                const double expected = inside ? sampleAt(v, dx, dy, dz) : sampleAt(v, 0, 0, 0);
                EXPECT_EQ(buffer[k], expected) << "slot " << k;
                own += inside;
            }
    EXPECT_EQ(own, 8);

    OwnedVolume sum(3, 4, 2), count(3, 4, 2);
    PlainEstimator::aggregateBlock(sum.samples.data(), count.samples.data(), 0, 0, 0, 1, buffer.data(), 2.0, {3, 4, 2});
    double counted = 0.0;
    for (double c : count.samples) counted += c;
    EXPECT_EQ(counted, 8.0);
    EXPECT_EQ(sum.at(0, 0, 0), buffer[13] / 2.0);
    EXPECT_EQ(sum.at(0, 1, 0), buffer[14] / 2.0);
    EXPECT_EQ(sum.at(1, 0, 0), buffer[16] / 2.0);
    EXPECT_EQ(sum.at(1, 1, 1), buffer[26] / 2.0);
}

TEST(PlainEstimator, OutsideVoxelTakesTheCentreNotAMirrorOrAClamp) {
    OwnedVolume v = indexVolume(3, 3, 3);
    std::vector<double> buffer(27, 0.0);
    PlainEstimator::accumulatePatch(v.samples.data(), 1, 0, 1, 1, buffer.data(), 1.0, {3, 3, 3});
    const int slotOfMinusOneXPlusOneY = ((0 + 1) * 3 + (-1 + 1)) * 3 + (1 + 1);
    EXPECT_EQ(buffer[slotOfMinusOneXPlusOneY], sampleAt(v, 0, 1, 1));
}

TEST(PlainEstimator, WeightedSumsAddInCallOrderAndNaNTotalGivesNaN) {
    OwnedVolume v(1, 1, 1, 3.0);
    std::vector<double> buffer(1, 0.0);
    PlainEstimator::accumulatePatch(v.samples.data(), 0, 0, 0, 0, buffer.data(), 0.1, {1, 1, 1});
    PlainEstimator::accumulatePatch(v.samples.data(), 0, 0, 0, 0, buffer.data(), 0.7, {1, 1, 1});
    EXPECT_EQ(buffer[0], (0.0 + 0.1 * 3.0) + 0.7 * 3.0);
    OwnedVolume sum(1, 1, 1), count(1, 1, 1);
    PlainEstimator::aggregateBlock(sum.samples.data(), count.samples.data(), 0, 0, 0, 0, buffer.data(), NAN, {1, 1, 1});
    EXPECT_TRUE(std::isnan(sum.samples[0]));
    EXPECT_EQ(count.samples[0], 1.0);
}

TEST(Estimators, NegativePatchRadiusTouchesNothing) {
    OwnedVolume v(2, 2, 2, 1.0), sum(2, 2, 2), count(2, 2, 2);
    double buffer[1] = {-7.0};
    PlainEstimator::accumulatePatch(v.samples.data(), 0, 0, 0, -1, buffer, 1.0, {2, 2, 2});
    RicianEstimator::accumulateSquaredPatch(v.samples.data(), 0, 0, 0, -1, buffer, 1.0, {2, 2, 2});
    PlainEstimator::aggregateBlock(sum.samples.data(), count.samples.data(), 0, 0, 0, -1, buffer, 1.0, {2, 2, 2});
    RicianEstimator::aggregateBlockRician(sum.samples.data(), count.samples.data(), 0, 0, 0, -1, buffer, 1.0, {2, 2, 2}, 0.0);
    EXPECT_EQ(buffer[0], -7.0);
    for (double c : count.samples) EXPECT_EQ(c, 0.0);
}

struct RicianCase {
    double sample, weight, totalWeight, bias, expectedSum;
};

TEST(RicianEstimator, SubtractsTheBiasAndCountsEveryContribution) {
    const RicianCase cases[] = {
        {3.0, 1.0, 1.0, 8.0, 1.0},    // 9 - 8
        {2.0, 1.0, 1.0, 8.0, 0.0},    // 4 - 8 is negative
        {2.0, 1.0, 1.0, 4.0, 0.0},    // quotient equal to the bias
        {-3.0, 1.0, 1.0, 0.0, 3.0},   // the sign of a sample does not matter
        {3.0, 1.0, NAN, 0.0, 0.0},    // a NaN quotient contributes 0
        {3.0, 0.5, 0.5, 0.0, 3.0},
    };
    for (const RicianCase& c : cases) {
        OwnedVolume v(1, 1, 1, c.sample), sum(1, 1, 1), count(1, 1, 1);
        std::vector<double> buffer(1, 0.0);
        RicianEstimator::accumulateSquaredPatch(v.samples.data(), 0, 0, 0, 0, buffer.data(), c.weight, {1, 1, 1});
        EXPECT_EQ(buffer[0], (c.sample * c.sample) * c.weight);
        RicianEstimator::aggregateBlockRician(sum.samples.data(), count.samples.data(), 0, 0, 0, 0, buffer.data(),
                                      c.totalWeight, {1, 1, 1}, c.bias);
        EXPECT_EQ(sum.samples[0], c.expectedSum) << "sample " << c.sample << ", bias " << c.bias;
        EXPECT_EQ(count.samples[0], 1.0);
    }
}

TEST(RicianEstimator, BiasIsTwiceTheSquaredStrengthWhateverItsSign) {
    EXPECT_EQ(riceBias(2.0), 8.0);
    EXPECT_EQ(riceBias(-2.0), 8.0);
    EXPECT_EQ(riceBias(0.0), 0.0);
    EXPECT_EQ(riceBias(0.1), (0.1 * 2.0) * 0.1);
}

}  // namespace
}  // namespace blocknlm
