// A block whose window lies inside the volume collects its candidates without
// the window clamp and the inside tests, recording offsets alone. Its list
// must be the general collection's, in window order and batch for batch.
#include <cmath>
#include <cstdint>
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

}  // namespace
}  // namespace blocknlm
