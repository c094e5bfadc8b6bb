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

// What the general collection hands on, batch by batch: each candidate with
// its coordinates and whether its patch lies inside.
struct CandidateRecord {
    std::int64_t index;
    int x, y, z;
    bool patchInside;
    bool operator==(const CandidateRecord&) const = default;
};

struct Batches {
    engineDetail::WorkerScratch* scratch;
    std::vector<std::vector<CandidateRecord>> batches;
};

void takeCandidates(void* context, int count) {
    auto& collected = *static_cast<Batches*>(context);
    std::vector<CandidateRecord> batch;
    for (int i = 0; i < count; ++i) {
        const engineDetail::Candidate& c = collected.scratch->candidates[static_cast<std::size_t>(i)];
        batch.push_back({c.index, c.x, c.y, c.z, c.patchInside});
    }
    collected.batches.push_back(batch);
}

// The batches the general collection must hand on: the accepted positions in
// window order, a batch taken as soon as it holds engineDetail::candidateBatch
// candidates or borderLimit border candidates, and the rest left over.
std::vector<std::vector<CandidateRecord>> expectedBatches(const std::vector<std::int64_t>& accepted,
                                                          const CollectionCase& c, int borderLimit) {
    std::vector<std::vector<CandidateRecord>> batches(1);
    int borderCount = 0;
    const auto inside = [&](int v, int n) { return v >= c.patchRadius && v < n - c.patchRadius; };
    for (std::int64_t i : accepted) {
        const int x = static_cast<int>(i % c.nx), y = static_cast<int>(i / c.nx % c.ny);
        const int z = static_cast<int>(i / (static_cast<std::int64_t>(c.nx) * c.ny));
        const bool patchInside = inside(x, c.nx) && inside(y, c.ny) && inside(z, c.nz);
        batches.back().push_back({i, x, y, z, patchInside});
        borderCount += !patchInside;
        if (static_cast<int>(batches.back().size()) == engineDetail::candidateBatch || borderCount == borderLimit) {
            batches.emplace_back();
            borderCount = 0;
        }
    }
    return batches;
}

// Blocks near the volume's faces, whose rows mix candidates with patches
// inside and outside, with the border batch limit of patch radii 2 and 3
// and small ones that a row reaches in its middle, and windows in which every
// position passes, so that the full batch is taken in the middle of a row.
// Rows of at most 11 positions that are clamped at the volume's low or high
// x face read on past their end, into positions that would pass.
TEST(CandidateCollection, TheGeneralCollectionTakesEachBatchAtTheCandidateThatFillsIt) {
    struct BatchCase {
        const char* name;
        CollectionCase window;
        int borderLimit;   // border patches s.borderPatches holds; 0: none
        bool everyPasses;  // every position's statistics equal the centre's
    };
    const BatchCase cases[] = {
        {"rows of 11, every position passes", {13, 13, 13, 6, 6, 6, 5, 1}, 0, true},
        {"rows of 11 near a face, border limit 7", {13, 12, 14, 6, 3, 6, 5, 1}, 7, false},
        {"rows of 11 near a corner, border limit 1", {15, 14, 13, 7, 2, 10, 5, 1}, 1, false},
        {"rows of 11 near a face, the limit of radius 3", {20, 19, 18, 9, 5, 9, 5, 3}, 47, true},
        {"rows of 11 near a face, the limit of radius 2", {20, 19, 18, 9, 9, 14, 5, 2}, 131, true},
        {"rows of 8 clamped at the low x face", {14, 13, 12, 2, 6, 6, 5, 1}, 5, false},
        {"rows of 9 clamped at the high x face", {14, 13, 12, 10, 6, 6, 5, 1}, 0, true},
        {"rows of 7 clamped at the volume's last voxel", {14, 13, 12, 12, 11, 10, 5, 1}, 3, false},
        {"rows of 6 at the volume's first voxel", {14, 13, 12, 0, 0, 0, 5, 1}, 2, false},
        {"rows of 9, border limit 4", {13, 12, 14, 4, 6, 2, 4, 1}, 4, false},
        {"rows of 13, border limit 6", {15, 14, 13, 6, 3, 6, 6, 1}, 6, false},
        {"rows of 65 in two chunks, every position passes", {66, 40, 40, 32, 5, 20, 32, 1}, 47, true},
    };
    std::mt19937_64 generator(31);
    std::uniform_real_distribution<double> spread(0.8, 1.25);
    for (const BatchCase& t : cases) {
        const CollectionCase& c = t.window;
        const double centreMean = 10.0, centreVariance = 4.0;
        const std::int64_t voxels = static_cast<std::int64_t>(c.nx) * c.ny * c.nz;
        // One slot past the volume's end that would pass: a row that read it
        // would take it.
        std::vector<double> means(static_cast<std::size_t>(voxels) + 1, centreMean);
        std::vector<double> variances(static_cast<std::size_t>(voxels) + 1, centreVariance);
        if (!t.everyPasses)
            for (std::int64_t i = 0; i < voxels; ++i) {
                means[static_cast<std::size_t>(i)] = centreMean * spread(generator);
                variances[static_cast<std::size_t>(i)] = centreVariance * spread(generator);
            }
        const std::int64_t centre = voxelIndex(c.x, c.y, c.z, c.nx, c.ny);
        means[static_cast<std::size_t>(centre)] = centreMean;
        variances[static_cast<std::size_t>(centre)] = centreVariance;
        const std::vector<std::int64_t> accepted = acceptedByDivision(means, variances, c);
        const int limit = t.borderLimit > 0 ? t.borderLimit : engineDetail::candidateBatch;
        const std::vector<std::vector<CandidateRecord>> expected = expectedBatches(accepted, c, limit);
        ASSERT_GT(expected.size(), t.everyPasses || t.borderLimit > 0 ? 1u : 0u) << t.name;

        const std::vector<std::int64_t> noOffsets(1);
        const PatchGeometry patch{{c.nx, c.ny, c.nz}, static_cast<std::int64_t>(c.nx) * c.ny, c.patchRadius,
                                  patchLengthFor(c.patchRadius), noOffsets.data()};
        RatioBounds ratioBounds;
        ASSERT_TRUE(ratioBoundsFor(centreMean, centreVariance, ratioBounds)) << t.name;
        for (bool withBounds : {true, false}) {
            const std::string what = std::string(t.name) + (withBounds ? " with" : " without") + " ratio bounds";
            engineDetail::WorkerScratch scratch;
            scratch.candidates.resize(engineDetail::candidateBatch);
            scratch.borderPatches.resize(static_cast<std::size_t>(t.borderLimit) *
                                         static_cast<std::size_t>(patch.patchLength));
            Batches collected{&scratch, {}};
            takeCandidates(&collected,
                           collectCandidates(patch, means.data(), variances.data(), c.x, c.y, c.z, c.searchRadius,
                                             centreMean, centreVariance, withBounds ? &ratioBounds : nullptr, scratch,
                                             {&takeCandidates, &collected}));
            ASSERT_EQ(collected.batches.size(), expected.size()) << what;
            for (std::size_t b = 0; b < expected.size(); ++b)
                EXPECT_EQ(collected.batches[b], expected[b]) << what << ", batch " << b;
        }
    }
}

}  // namespace
}  // namespace blocknlm
