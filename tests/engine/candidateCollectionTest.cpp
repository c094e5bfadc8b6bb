// A block whose window lies inside the volume collects its candidates without
// the window clamp and the inside tests, recording offsets alone. Its list
// must be the general collection's, in window order and batch for batch; and
// both must take exactly the positions the divisions of the preselection
// accept.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engineKernels.h"
#include "core/filterDefinitions.h"

namespace blocknlm {
namespace {

struct Collected {
    engineDetail::WorkerScratch* scratch;
    bool interior;
    std::vector<std::int64_t> indexes;
    std::vector<int> batchSizes;
};

void takeBatch(void* context, int count) {
    auto& collected = *static_cast<Collected*>(context);
    for (int i = 0; i < count; ++i)
        collected.indexes.push_back(collected.interior ? collected.scratch->interiorOffsets[static_cast<std::size_t>(i)]
                                                       : collected.scratch->candidates[static_cast<std::size_t>(i)].index);
    collected.batchSizes.push_back(count);
}

struct CollectionCase {
    int nx, ny, nz;
    int x, y, z;  // the block centre: its window with patches just inside the volume
    int searchRadius, patchRadius;
};

TEST(CandidateCollection, AnInteriorBlockCollectsWhatTheClampedWindowDoesInItsOrder) {
    const CollectionCase cases[] = {
        {13, 13, 13, 6, 6, 6, 5, 1},      // the window and its patches fill the volume
        {16, 15, 14, 6, 7, 5, 3, 2},      // off centre, every face at a different distance
        {23, 17, 19, 7, 8, 9, 4, 3},
        {66, 65, 65, 32, 32, 32, 32, 0},  // rows of 65 positions: two chunks each, and many batches
        {3, 3, 3, 1, 1, 1, 1, 0},
    };
    std::mt19937_64 generator(11);
    std::uniform_real_distribution<double> spread(0.9, 1.1);
    for (const CollectionCase& c : cases) {
        const std::int64_t voxels = static_cast<std::int64_t>(c.nx) * c.ny * c.nz;
        std::vector<double> means(static_cast<std::size_t>(voxels)), variances(static_cast<std::size_t>(voxels));
        for (std::size_t i = 0; i < means.size(); ++i) {
            means[i] = 10.0 * spread(generator);
            variances[i] = 4.0 * spread(generator) * spread(generator);
            // Statistics the preselection refuses: NaN, and below its floor.
            if (i % 37 == 5) means[i] = std::nan("");
            if (i % 41 == 7) variances[i] = preselectionFloor / 2;
        }
        const std::int64_t centre = voxelIndex(c.x, c.y, c.z, c.nx, c.ny);
        const std::vector<std::int64_t> noOffsets(1);
        const PatchGeometry patch{{c.nx, c.ny, c.nz}, static_cast<std::int64_t>(c.nx) * c.ny, c.patchRadius,
                                  patchLengthFor(c.patchRadius), noOffsets.data()};
        for (bool withBounds : {true, false}) {
            RatioBounds ratioBounds;
            ASSERT_TRUE(ratioBoundsFor(means[centre], variances[centre], ratioBounds));
            const RatioBounds* bounds = withBounds ? &ratioBounds : nullptr;
            engineDetail::WorkerScratch scratch;
            scratch.candidates.resize(engineDetail::candidateBatch);
            scratch.interiorOffsets.resize(engineDetail::interiorOffsetCapacity);
            Collected general{&scratch, false, {}, {}}, interior{&scratch, true, {}, {}};
            takeBatch(&general, collectCandidates(patch, means.data(), variances.data(), c.x, c.y, c.z, c.searchRadius,
                                                  means[centre], variances[centre], bounds, scratch,
                                                  {&takeBatch, &general}));
            takeBatch(&interior,
                      collectInteriorCandidates(patch, means.data(), variances.data(), c.x, c.y, c.z, c.searchRadius,
                                                means[centre], variances[centre], bounds, scratch,
                                                {&takeBatch, &interior}));
            const std::string what = std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz) +
                                     " s" + std::to_string(c.searchRadius) + (withBounds ? " with" : " without") +
                                     " ratio bounds";
            EXPECT_FALSE(general.indexes.empty()) << what;
            EXPECT_EQ(interior.indexes, general.indexes) << what;
            for (int size : interior.batchSizes)
                EXPECT_LE(size, engineDetail::interiorOffsetCapacity - 8) << what;
        }
    }
}

// The window positions, in window order and without the centre, that
// candidatePassesPreselection accepts: what both collectors must take.
std::vector<std::int64_t> acceptedByDivision(const std::vector<double>& means, const std::vector<double>& variances,
                                             const CollectionCase& c) {
    std::vector<std::int64_t> accepted;
    const std::int64_t centre = voxelIndex(c.x, c.y, c.z, c.nx, c.ny);
    const int s = c.searchRadius;
    for (int z = std::max(c.z - s, 0); z <= std::min(c.z + s, c.nz - 1); ++z)
        for (int y = std::max(c.y - s, 0); y <= std::min(c.y + s, c.ny - 1); ++y)
            for (int x = std::max(c.x - s, 0); x <= std::min(c.x + s, c.nx - 1); ++x) {
                const std::int64_t i = voxelIndex(x, y, z, c.nx, c.ny);
                const auto at = static_cast<std::size_t>(i);
                if (i != centre && candidatePassesPreselection(means[static_cast<std::size_t>(centre)],
                                                               variances[static_cast<std::size_t>(centre)], means[at],
                                                               variances[at]))
                    accepted.push_back(i);
            }
    return accepted;
}

// Statistics at the lower bounds that hold the floor, at the upper bounds and
// an ulp either side, and values that fail in their own ways, in rows of 11
// (the default search radius, unrolled) and of other lengths; centres whose
// floor lies above their ratio bounds and below them. The windows that end
// at the volume's last voxel are followed, in memory, by statistics that
// would pass: a row that read one position too far would take it.
TEST(CandidateCollection, BothCollectorsTakeWhatTheDivisionsAcceptAtEveryBound) {
    struct StatisticsCase {
        const char* name;
        double centreMean, centreVariance;
        CollectionCase window;
        bool interior;  // the window lies inside the volume
    };
    const StatisticsCase cases[] = {
        {"rows of 11, bounds above the floor", 10.0, 4.0, {13, 12, 14, 6, 6, 6, 5, 1}, true},
        {"rows of 11, the floor above both bounds", 1.02e-5, 1.5e-5, {13, 12, 14, 5, 5, 7, 5, 1}, true},
        {"rows of 11, the floor above the mean's bound", 1.02e-5, 4.0, {13, 12, 14, 6, 6, 6, 5, 1}, true},
        {"rows of 11, the floor above the variance's bound", 10.0, 1.5e-5, {13, 12, 14, 6, 6, 6, 5, 1}, true},
        {"rows of 11 ending at the volume's last voxel", 10.0, 4.0, {14, 13, 12, 8, 7, 6, 5, 0}, true},
        {"rows of 7 clamped at the volume's last voxel", 1.02e-5, 1.5e-5, {14, 13, 12, 12, 11, 10, 5, 0}, false},
        {"rows of 9, bounds above the floor", 10.0, 4.0, {13, 12, 14, 6, 6, 6, 4, 1}, true},
        {"rows of 9, the floor above both bounds", 1.02e-5, 1.5e-5, {13, 12, 14, 6, 6, 6, 4, 1}, true},
    };
    const double denormal = std::numeric_limits<double>::denorm_min();
    std::mt19937_64 generator(23);
    for (const StatisticsCase& t : cases) {
        const CollectionCase& c = t.window;
        RatioBounds ratioBounds;
        ASSERT_TRUE(ratioBoundsFor(t.centreMean, t.centreVariance, ratioBounds)) << t.name;
        const auto near = [](double value, std::vector<double>& into) {
            for (double v : {std::nextafter(value, 0.0), value, std::nextafter(value, INFINITY)}) into.push_back(v);
        };
        std::vector<double> meanPool = {NAN, INFINITY, -INFINITY, 0.0, -0.0, denormal, -1.0};
        std::vector<double> variancePool = meanPool;
        near(preselectionFloor, meanPool);
        near(ratioBounds.meanAbove, meanPool);
        near(ratioBounds.meanBelow, meanPool);
        near(preselectionFloor, variancePool);
        near(ratioBounds.varianceAbove, variancePool);
        near(ratioBounds.varianceBelow, variancePool);
        // Half the positions take a statistic that passes on its own, so that
        // the other one decides.
        std::uniform_int_distribution<std::size_t> pickMean(0, meanPool.size() - 1);
        std::uniform_int_distribution<std::size_t> pickVariance(0, variancePool.size() - 1);
        const std::int64_t voxels = static_cast<std::int64_t>(c.nx) * c.ny * c.nz;
        std::vector<double> means(static_cast<std::size_t>(voxels) + 2, t.centreMean);
        std::vector<double> variances(static_cast<std::size_t>(voxels) + 2, t.centreVariance);
        for (std::int64_t i = 0; i < voxels; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (generator() % 4 != 0) means[at] = meanPool[pickMean(generator)];
            if (generator() % 4 != 0) variances[at] = variancePool[pickVariance(generator)];
        }
        const std::int64_t centre = voxelIndex(c.x, c.y, c.z, c.nx, c.ny);
        means[static_cast<std::size_t>(centre)] = t.centreMean;
        variances[static_cast<std::size_t>(centre)] = t.centreVariance;
        const std::vector<std::int64_t> expected = acceptedByDivision(means, variances, c);
        ASSERT_FALSE(expected.empty()) << t.name;

        const std::vector<std::int64_t> noOffsets(1);
        const PatchGeometry patch{{c.nx, c.ny, c.nz}, static_cast<std::int64_t>(c.nx) * c.ny, c.patchRadius,
                                  patchLengthFor(c.patchRadius), noOffsets.data()};
        for (bool withBounds : {true, false}) {
            const RatioBounds* bounds = withBounds ? &ratioBounds : nullptr;
            const std::string what = std::string(t.name) + (withBounds ? " with" : " without") + " ratio bounds";
            engineDetail::WorkerScratch scratch;
            scratch.candidates.resize(engineDetail::candidateBatch);
            scratch.interiorOffsets.resize(engineDetail::interiorOffsetCapacity);
            Collected general{&scratch, false, {}, {}}, interior{&scratch, true, {}, {}};
            takeBatch(&general, collectCandidates(patch, means.data(), variances.data(), c.x, c.y, c.z, c.searchRadius,
                                                  t.centreMean, t.centreVariance, bounds, scratch,
                                                  {&takeBatch, &general}));
            EXPECT_EQ(general.indexes, expected) << what;
            if (!t.interior) continue;
            takeBatch(&interior,
                      collectInteriorCandidates(patch, means.data(), variances.data(), c.x, c.y, c.z, c.searchRadius,
                                                t.centreMean, t.centreVariance, bounds, scratch,
                                                {&takeBatch, &interior}));
            EXPECT_EQ(interior.indexes, expected) << what;
        }
    }
}

}  // namespace
}  // namespace blocknlm
