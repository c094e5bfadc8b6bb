// A mask restricts the work, never the result: every voxel of the mask must
// be bit-identical to the run without one, whatever the mask's shape, the
// estimator, the thread count or the tile. Faults these tests catch: a
// block skipped although its patch reaches a mask voxel (an estimate
// missing from a voxel at the mask's edge), the mask read at the wrong
// place or stride (in a tile, the input box's), and state left from a
// masked run in the next unmasked one.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/tileEngine.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

// The ball reaches the volume's last slice but not its first, the corner touches three faces, and
// the scattered voxels are mostly isolated. With an empty mask the inside-the-mask comparisons
// have nothing to compare, so that case checks only that the runs complete and the next unmasked
// result is unchanged.
enum class MaskShape { ball, oneVoxel, corner, empty, everything, scattered };

// One byte per voxel, x running fastest, as voxelIndex orders the samples. The seed matters only
// to the scattered shape.
std::vector<std::uint8_t> makeMask(Extents e, MaskShape shape, unsigned seed) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(e.nx) * e.ny * e.nz, 0);
    std::mt19937 random(seed);
    for (int z = 0; z < e.nz; ++z)
        for (int y = 0; y < e.ny; ++y)
            for (int x = 0; x < e.nx; ++x) {
                // The centre is fractional and off the middle: for 23x19x17 it is (10.35, 9.5,
                // 9.35). The ball's radius is 0.3 nx, here 6.9 voxels, so it covers z = 3 to 16.
                const double dx = x - 0.45 * e.nx, dy = y - 0.5 * e.ny, dz = z - 0.55 * e.nz;
                bool inside = false;
                switch (shape) {
                    case MaskShape::ball: inside = dx * dx + dy * dy + dz * dz < 0.09 * e.nx * e.nx; break;
                    case MaskShape::oneVoxel: inside = x == e.nx / 2 + 1 && y == e.ny / 3 && z == e.nz / 2; break;
                    // For 23x19x17 this is x 20 to 22, y 0 to 1 and z 15 to 16, 12 voxels against
                    // the volume's border.
                    case MaskShape::corner: inside = x >= e.nx - 3 && y < 2 && z >= e.nz - 2; break;
                    case MaskShape::empty: break;
                    case MaskShape::everything: inside = true; break;
                    // One draw per voxel, so the mask depends on the loop order as well as the
                    // seed. About one voxel in 11 is inside.
                    case MaskShape::scattered: inside = random() % 11 == 0; break;
                }
                // Any non-zero byte is inside.
                mask[static_cast<std::size_t>(voxelIndex(x, y, z, e.nx, e.ny))] = inside ? (x % 2 ? 1 : 255) : 0;
            }
    return mask;
}

struct MaskCase {
    MaskShape shape;
    const char* name;
    int searchRadius, patchRadius, threads;
};

// Takes the unmasked run of the whole volume as the expected result, then compares the masked run
// and the masked tiles with it, at mask voxels only. What a masked run writes outside the mask is
// left unchecked.
template <class Estimator>
void expectMaskedEqualsUnmasked(const Estimator& estimator, const OwnedVolume& input, Extents e,
                                const FilterParameters& parameters, const std::vector<std::uint8_t>& mask,
                                int threads, const std::string& name) {
    BlockEngine<Estimator> engine(e, parameters, estimator, threads);
    // The -7.0 fill makes a mask voxel that the masked run never writes show up as a difference.
    std::vector<double> whole(input.samples.size()), masked(input.samples.size(), -7.0), again(whole.size());
    // All three runs share one engine, and their order matters: the masked run must lie between
    // the two unmasked ones for state it leaves behind to reach the last.
    engine.run(input.samples.data(), whole.data());
    engine.run(input.samples.data(), masked.data(), {}, nullptr, mask.data());
    engine.run(input.samples.data(), again.data());
    std::vector<double> expectedInside, maskedInside;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != 0) {
            expectedInside.push_back(whole[i]);
            maskedInside.push_back(masked[i]);
        }
    EXPECT_TRUE(testing::bitwiseEqual(expectedInside, maskedInside)) << name << ": inside the mask";
    EXPECT_TRUE(testing::bitwiseEqual(whole, again)) << name << ": a masked run changed the next unmasked one";

    // The same through tiles, each given the mask of its input box.
    const Extents tile{7, 6, 5};
    // One engine serves all 64 tiles, so state left by one tile's mask could also show in a later
    // tile.
    TileEngine<Estimator> tiles(e, tile, parameters, estimator, threads);
    std::vector<double> tiled(whole.size(), -7.0);
    for (int z0 = 0; z0 < e.nz; z0 += tile.nz)
        for (int y0 = 0; y0 < e.ny; y0 += tile.ny)
            for (int x0 = 0; x0 < e.nx; x0 += tile.nx) {
                // The tile size divides none of the test's extents, so the last tiles are clipped:
                // x runs 0, 7, 14, 21 and the last tile is 2 voxels wide.
                const TileBox box{x0, std::min(e.nx, x0 + tile.nx), y0, std::min(e.ny, y0 + tile.ny),
                                  z0, std::min(e.nz, z0 + tile.nz)};
                // Samples and mask are both cut to this larger box, in the same order, so one
                // index addresses the same voxel in each.
                const TileBox in = tileInputBox(e, box, parameters);
                std::vector<double> samples;
                std::vector<std::uint8_t> boxMask;
                for (int z = in.z0; z < in.z1; ++z)
                    for (int y = in.y0; y < in.y1; ++y)
                        for (int x = in.x0; x < in.x1; ++x) {
                            const auto at = static_cast<std::size_t>(voxelIndex(x, y, z, e.nx, e.ny));
                            samples.push_back(input.samples[at]);
                            boxMask.push_back(mask[at]);
                        }
                // The output holds the tile's own voxels only, not those of the input box.
                std::vector<double> out(static_cast<std::size_t>(box.voxels()));
                tiles.run(box, samples.data(), out.data(), {}, nullptr, boxMask.data());
                // Walks the output in its storage order, x fastest, while voxelIndex places each
                // value in the whole volume.
                std::size_t i = 0;
                for (int z = box.z0; z < box.z1; ++z)
                    for (int y = box.y0; y < box.y1; ++y)
                        for (int x = box.x0; x < box.x1; ++x)
                            tiled[static_cast<std::size_t>(voxelIndex(x, y, z, e.nx, e.ny))] = out[i++];
            }
    std::vector<double> tiledInside;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != 0) tiledInside.push_back(tiled[i]);
    EXPECT_TRUE(testing::bitwiseEqual(expectedInside, tiledInside)) << name << ": inside the mask, by tiles";
}

TEST(MaskedRun, EveryVoxelOfTheMaskIsTheUnmaskedResult) {
    const MaskCase cases[] = {
        {MaskShape::ball, "a ball", 3, 1, 1},
        {MaskShape::ball, "a ball, wide patches", 2, 2, 3},
        {MaskShape::oneVoxel, "one voxel", 3, 1, 2},
        {MaskShape::oneVoxel, "one voxel, patch radius 3", 2, 3, 3},
        {MaskShape::corner, "a corner of the volume", 2, 1, 4},
        {MaskShape::scattered, "scattered voxels", 2, 1, 3},
        {MaskShape::everything, "every voxel", 2, 1, 2},
        {MaskShape::empty, "no voxel", 2, 1, 2},
        {MaskShape::ball, "no patch", 2, -1, 2},
    };
    const Extents e{23, 19, 17};
    OwnedVolume input = testing::structuredVolume(e.nx, e.ny, e.nz, 1.3, 41);
    testing::addSpecialRegions(input, 42);
    // Each case gets its own seed, and both estimators share that case's mask.
    unsigned seed = 50;
    for (const MaskCase& c : cases) {
        const FilterParameters parameters{c.searchRadius, c.patchRadius, 1.5};
        const std::vector<std::uint8_t> mask = makeMask(e, c.shape, seed++);
        const std::string name = std::string(c.name) + " S" + std::to_string(c.searchRadius) + " r" +
                                 std::to_string(c.patchRadius) + " on " + std::to_string(c.threads) + " threads";
        expectMaskedEqualsUnmasked(PlainEstimator{}, input, e, parameters, mask, c.threads, "kestal " + name);
        expectMaskedEqualsUnmasked(RicianEstimator::forFilterStrength(parameters.filterStrength), input, e,
                                   parameters, mask, c.threads, "brenvik " + name);
    }
}

}  // namespace
}  // namespace blocknlm
