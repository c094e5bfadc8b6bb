// The rules of a run through the tile driver equal the same rules on the
// whole volume, to the bit: the reference filter on the samples as the
// filter sees them (non-finite ones as 0), then the input kept at non-finite
// samples and outside the mask. Faults these tests catch: a tile that
// filters its NaN (the result would spread it over its neighbours), a
// non-finite sample lost from the output (0 written in its place), the mask
// read at the wrong place in a box, a tile without a voxel of the mask
// filtered anyway, and a tile edge or thread count that changes a bit.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run/runPolicy.h"
#include "core/run/tiledRun.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

// The whole run's result as the rules define it, from the reference filter.
std::vector<double> expectedResult(const OwnedVolume& input, const FilterParameters& parameters, bool rician,
                                   const std::vector<std::uint8_t>& mask) {
    OwnedVolume view(input.nx, input.ny, input.nz);
    makeFilterView(input.samples.data(), input.samples.size(), view.samples.data());
    std::vector<double> result =
        testing::referenceResult(rician ? testing::ricianReference : testing::plainReference, view.view(),
                                 parameters.searchRadius, parameters.patchRadius, parameters.filterStrength);
    keepInputSamples(input.samples.data(), result.data(), result.size(), mask.empty() ? nullptr : mask.data(),
                     static_cast<std::int64_t>(input.samples.size()));
    return result;
}

// Special samples: a NaN slab through a face, +Inf and -Inf voxels, a zero
// region.
void addNonFiniteSamples(OwnedVolume& volume) {
    for (int z = 0; z < volume.nz; ++z)
        for (int y = 0; y < volume.ny; ++y) {
            volume.at(0, y, z) = std::nan("");
            if (volume.nx > 3) volume.at(volume.nx - 2, y, z) = 0.0;
        }
    volume.at(volume.nx / 2, volume.ny / 2, volume.nz / 2) = INFINITY;
    volume.at(volume.nx / 3, 0, volume.nz - 1) = -INFINITY;
}

// A ball of 1s in a NaN background, as a resampled mask is stored.
std::vector<double> ballMaskSamples(const OwnedVolume& volume) {
    std::vector<double> samples(volume.samples.size(), std::nan(""));
    for (int z = 0; z < volume.nz; ++z)
        for (int y = 0; y < volume.ny; ++y)
            for (int x = 0; x < volume.nx; ++x) {
                const double dx = x - 0.5 * volume.nx, dy = y - 0.4 * volume.ny, dz = z - 0.5 * volume.nz;
                if (dx * dx + dy * dy + dz * dz < 0.1 * volume.nx * volume.nx)
                    samples[static_cast<std::size_t>(voxelIndex(x, y, z, volume.nx, volume.ny))] = 1.0;
            }
    return samples;
}

struct TiledCase {
    const char* name;
    int nx, ny, nz;
    int searchRadius, patchRadius;
    bool rician, nonFinite, masked;
    int tileEdge, threads;
};

const TiledCase tiledCases[] = {
    {"rician, NaN and Inf, tiles of 8, one thread", 23, 19, 17, 2, 1, true, true, false, 8, 1},
    {"plain, NaN and Inf, tiles of 12, three threads", 23, 19, 17, 3, 1, false, true, false, 12, 3},
    {"rician, NaN-background mask, tiles of 8", 21, 18, 15, 2, 1, true, false, true, 8, 2},
    {"plain, mask and NaN samples, patch radius 2", 20, 17, 13, 2, 2, false, true, true, 8, 2},
    {"a slice one voxel thick", 30, 27, 1, 3, 1, true, true, false, 8, 2},
    {"a line", 41, 1, 1, 4, 1, false, true, false, 12, 1},
    {"tiles larger than the volume", 13, 11, 9, 2, 1, true, true, true, 64, 2},
};

TEST(TiledRun, TheRunsRulesByTilesEqualThemOnTheWholeVolume) {
    for (const TiledCase& c : tiledCases) {
        OwnedVolume input = testing::structuredVolume(c.nx, c.ny, c.nz, 1.5, 11);
        if (c.nonFinite) addNonFiniteSamples(input);
        std::vector<std::uint8_t> mask;
        if (c.masked) {
            const std::vector<double> maskSamples = ballMaskSamples(input);
            mask.resize(maskSamples.size());
            const std::int64_t inside = markMaskVoxels(maskSamples.data(), maskSamples.size(), mask.data());
            ASSERT_GT(inside, 0) << c.name;
            ASSERT_LT(inside, static_cast<std::int64_t>(mask.size())) << c.name << ": NaN counted inside";
        }
        const FilterParameters parameters{c.searchRadius, c.patchRadius, 1.6};
        const std::vector<double> expected = expectedResult(input, parameters, c.rician, mask);
        std::vector<double> output(input.samples.size(), -5.0);
        MemoryBoxes boxes({c.nx, c.ny, c.nz}, input.samples.data(), output.data());
        MemoryMask maskBoxes({c.nx, c.ny, c.nz}, mask.data());
        const TiledRunRequest request{{c.nx, c.ny, c.nz}, 1, parameters, c.rician, c.threads, c.tileEdge, std::nullopt};
        runByTiles(request, boxes, c.masked ? &maskBoxes : nullptr, boxes);
        EXPECT_TRUE(testing::bitwiseEqual(expected, output)) << c.name;
        // Non-finite samples come back with their own bits, not as some NaN.
        for (std::size_t i = 0; i < output.size(); ++i)
            if (!std::isfinite(input.samples[i])) {
                ASSERT_EQ(std::signbit(output[i]), std::signbit(input.samples[i])) << c.name << " at " << i;
                ASSERT_EQ(std::isinf(output[i]), std::isinf(input.samples[i])) << c.name << " at " << i;
            }
    }
}

TEST(TiledRun, ASeriesByTilesIsEachVolumeAlone) {
    OwnedVolume first = testing::structuredVolume(17, 14, 11, 1.0, 3);
    OwnedVolume second = testing::structuredVolume(17, 14, 11, 2.0, 4);
    addNonFiniteSamples(second);
    std::vector<double> series(first.samples);
    series.insert(series.end(), second.samples.begin(), second.samples.end());
    const FilterParameters parameters{2, 1, 2.0};
    std::vector<double> expected = expectedResult(first, parameters, true, {});
    const std::vector<double> secondExpected = expectedResult(second, parameters, true, {});
    expected.insert(expected.end(), secondExpected.begin(), secondExpected.end());
    std::vector<double> output(series.size());
    MemoryBoxes boxes({17, 14, 11}, series.data(), output.data());
    std::vector<std::int64_t> progress;
    runByTiles({{17, 14, 11}, 2, parameters, true, 2, 8, std::nullopt}, boxes, nullptr, boxes,
               [&](std::int64_t done, std::int64_t total) { progress.push_back(done * 1000 + total); });
    EXPECT_TRUE(testing::bitwiseEqual(expected, output));
    // 3 x 2 x 2 tiles a volume, reported one after another over both volumes.
    ASSERT_EQ(progress.size(), 24u);
    EXPECT_EQ(progress.front(), 1 * 1000 + 24);
    EXPECT_EQ(progress.back(), 24 * 1000 + 24);
}

TEST(TileFilter, ABoxWithoutAMaskVoxelIsItsInputAndOneWithIsFiltered) {
    const Extents volume{20, 16, 12};
    OwnedVolume input = testing::structuredVolume(volume.nx, volume.ny, volume.nz, 1.0, 5);
    const FilterParameters parameters{2, 1, 1.5};
    std::vector<std::uint8_t> mask(input.samples.size(), 0);
    mask[static_cast<std::size_t>(voxelIndex(19, 15, 11, volume.nx, volume.ny))] = 1;  // far from the box below
    const std::vector<double> expected = expectedResult(input, parameters, false, mask);
    TileFilter filter(volume, {8, 8, 8}, parameters, false, 1);
    const TileBox box{0, 6, 0, 5, 0, 4};
    const TileBox in = tileInputBox(volume, box, parameters);
    std::vector<double> samples(static_cast<std::size_t>(in.voxels()));
    std::vector<std::uint8_t> boxMask(samples.size());
    MemoryBoxes({volume.nx, volume.ny, volume.nz}, input.samples.data(), nullptr).readBox(0, in, samples.data());
    MemoryMask(volume, mask.data()).readBox(in, boxMask.data());
    std::vector<double> result(static_cast<std::size_t>(box.voxels()), -1.0);
    filter.filter(box, samples.data(), boxMask.data(), result.data());
    std::vector<double> expectedBox(result.size());
    MemoryBoxes({volume.nx, volume.ny, volume.nz}, expected.data(), nullptr).readBox(0, box, expectedBox.data());
    EXPECT_TRUE(testing::bitwiseEqual(expectedBox, result));
    // The same box with its own voxel inside: filtered there.
    boxMask.assign(boxMask.size(), 0);
    mask.assign(mask.size(), 0);
    mask[static_cast<std::size_t>(voxelIndex(3, 2, 1, volume.nx, volume.ny))] = 1;
    MemoryMask(volume, mask.data()).readBox(in, boxMask.data());
    filter.filter(box, samples.data(), boxMask.data(), result.data());
    const std::vector<double> filtered = expectedResult(input, parameters, false, mask);
    MemoryBoxes({volume.nx, volume.ny, volume.nz}, filtered.data(), nullptr).readBox(0, box, expectedBox.data());
    EXPECT_TRUE(testing::bitwiseEqual(expectedBox, result));
    EXPECT_NE(result[static_cast<std::size_t>((1 * 5 + 2) * 6 + 3)], input.at(3, 2, 1));
}

}  // namespace
}  // namespace blocknlm
