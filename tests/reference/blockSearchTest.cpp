#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/filterDefinitions.h"
#include "core/plainEstimator.h"
#include "core/reference/blockSearch.h"
#include "core/reference/localStatistics.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

struct PreselectionCase {
    const char* name;
    double centreMean, centreVariance, candidateMean, candidateVariance;
    bool accepted;
};

TEST(Preselection, BoundsAreExclusiveAndNaNFails) {
    const PreselectionCase cases[] = {
        {"equal statistics", 1.0, 1.0, 1.0, 1.0, true},
        {"mean ratio exactly 0.95", 0.95, 1.0, 1.0, 1.0, false},
        {"mean ratio exactly 1/0.95", 1.0, 1.0, 0.95, 1.0, false},
        {"mean ratio one double below 1/0.95", 1.0526315789473681, 1.0, 1.0, 1.0, true},
        {"mean ratio just above 0.95", 0.9501, 1.0, 1.0, 1.0, true},
        {"variance ratio exactly 0.5", 1.0, 0.5, 1.0, 1.0, false},
        {"variance ratio exactly 2.0", 1.0, 2.0, 1.0, 1.0, false},
        {"variance ratio just inside 2.0", 1.0, 1.999, 1.0, 1.0, true},
        {"candidate mean at the floor", 1e-5, 1.0, 1e-5, 1.0, false},
        {"candidate variance at the floor", 1.0, 1e-5, 1.0, 1e-5, false},
        {"NaN candidate variance", 1.0, 1.0, 1.0, NAN, false},
        {"negative means", -1.0, 1.0, -1.0, 1.0, false},
    };
    for (const PreselectionCase& c : cases)
        EXPECT_EQ(candidatePassesPreselection(c.centreMean, c.centreVariance, c.candidateMean, c.candidateVariance),
                  c.accepted)
            << c.name;
}

// Runs one block of the reference search at (x, y, z) and returns estimateSum.
std::vector<double> oneBlock(const OwnedVolume& input, int x, int y, int z, int searchRadius, int patchRadius,
                             double filterStrength, std::vector<double>* counts = nullptr) {
    OwnedVolume mean(input.nx, input.ny, input.nz), variance(input.nx, input.ny, input.nz);
    OwnedVolume sum(input.nx, input.ny, input.nz), count(input.nx, input.ny, input.nz);
    reference::computeMeanMap(input.view(), mean.view());
    reference::computeVarianceMap(input.view(), mean.view(), variance.view());
    std::vector<double> buffer(27, 99.0);  // not cleared beforehand on purpose
    reference::processBlock(input.view(), mean.view(), variance.view(), sum.view(), count.view(), buffer.data(), 27,
                            searchRadius, patchRadius, filterStrength, x, y, z, PlainEstimator{});
    if (counts) *counts = count.samples;
    return sum.samples;
}

TEST(ProcessBlock, WithoutCandidatesOrWithUnderflowingWeightsTheEstimateIsTheCentrePatch) {
    OwnedVolume input = testing::structuredVolume(7, 7, 7, 0.5, 11);
    const std::vector<double> ownPatch = oneBlock(input, 3, 3, 3, 0, 1, 1.0);
    for (int z = 2; z <= 4; ++z)
        for (int y = 2; y <= 4; ++y)
            for (int x = 2; x <= 4; ++x)
                EXPECT_EQ(ownPatch[static_cast<std::size_t>(voxelIndex(x, y, z, 7, 7))], input.at(x, y, z));
    // With a tiny h every accepted weight underflows to 0 and the centre gets 1.0.
    EXPECT_EQ(oneBlock(input, 3, 3, 3, 2, 1, 1e-200), ownPatch);
    EXPECT_EQ(oneBlock(input, 3, 3, 3, -3, 1, 1.0), ownPatch);
}

TEST(ProcessBlock, CentreFailingPreselectionGivesNoPlainEstimate) {
    OwnedVolume input(5, 5, 5, 5.0);  // constant: every local variance is 0
    std::vector<double> counts;
    const std::vector<double> sums = oneBlock(input, 2, 2, 2, 2, 1, 1.0, &counts);
    for (std::size_t i = 0; i < sums.size(); ++i) {
        EXPECT_EQ(sums[i], 0.0);
        EXPECT_EQ(counts[i], 0.0);
    }
}

TEST(ProcessBlock, IdenticalPatchesWeighOneAndAverageExactly) {
    // A periodic volume: the candidate two voxels along x has the centre's patch.
    OwnedVolume input(9, 5, 5);
    for (int z = 0; z < 5; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x) input.at(x, y, z) = 10.0 + (x % 2) + 2.0 * ((y + z) % 2);
    EXPECT_EQ(patchWeight(0.0, 3.0), 1.0);
    const std::vector<double> sums = oneBlock(input, 4, 2, 2, 2, 1, 1e-3);
    EXPECT_EQ(sums[static_cast<std::size_t>(voxelIndex(4, 2, 2, 9, 5))], input.at(4, 2, 2));
}

}  // namespace
}  // namespace blocknlm
