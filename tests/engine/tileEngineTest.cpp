// A tile must give the whole-volume result on its voxels, bit for bit. The
// faults of tiling these tests catch:
//   - a halo too small: some read that reaches the tile is missed;
//   - the block grid taken from the tile instead of the volume (centres at
//     the tile's even coordinates, or the blocks just outside the tile that
//     reach into it left out);
//   - border rules at the tile's faces instead of the volume's (mirroring,
//     window clamp, inside tests, the variance count);
//   - the output box written at the wrong place or stride;
//   - state of one tile left in the plan for the next (grid, ring, offsets),
//     so that order or tile size changes a bit;
//   - coordinates past 2^31 voxels or near 2^31 wrapping in 32 bits;
//   - a box outside the volume or the plan read or written instead of refused.
// Each case of the first test begins with the one of the first four it aims
// at: halo, grid, faces or output.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/tileEngine.h"
#include "core/reference/denoiseVolume.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

std::string boxName(const TileBox& b) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of
    // "[" + std::to_string(...) once it is inlined.
    std::string name;
    for (const auto& [begin, end] : {std::pair{b.x0, b.x1}, std::pair{b.y0, b.y1}, std::pair{b.z0, b.z1}})
        name.append(name.empty() ? "[" : "x[").append(std::to_string(begin)).append(",").append(std::to_string(end)).append(")");
    return name;
}

// The samples of box out of a volume of samples, x fastest.
std::vector<double> samplesOf(const std::vector<double>& volume, Extents e, const TileBox& box) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(box.voxels()));
    for (int z = box.z0; z < box.z1; ++z)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                out.push_back(volume[static_cast<std::size_t>(voxelIndex(x, y, z, e.nx, e.ny))]);
    return out;
}

template <class Estimator>
std::vector<double> tileResult(TileEngine<Estimator>& engine, const std::vector<double>& volume, const TileBox& box,
                               const FilterParameters& parameters) {
    const Extents e = engine.volume();
    const std::vector<double> input = samplesOf(volume, e, tileInputBox(e, box, parameters));
    std::vector<double> output(static_cast<std::size_t>(box.voxels()), -1.0);
    engine.run(box, input.data(), output.data());
    return output;
}

struct TileCase {
    const char* name;
    Extents volume;
    int searchRadius, patchRadius;
    TileBox box;
    int threads;
    bool specialRegions;  // a zero slab, a NaN and an infinite voxel
};

// Both estimators, each case against the reference's whole-volume result.
TEST(TileEngine, EveryTileEqualsTheWholeVolumeRunOnItsVoxels) {
    const TileCase cases[] = {
        {"grid: one voxel at the origin", {21, 18, 15}, 2, 1, {0, 1, 0, 1, 0, 1}, 1, false},
        {"grid: one voxel at odd coordinates", {21, 18, 15}, 2, 1, {7, 8, 5, 6, 3, 4}, 2, false},
        {"grid: two voxels, odd and even offsets", {21, 18, 15}, 2, 1, {3, 5, 4, 6, 1, 3}, 3, false},
        {"grid: three voxels", {21, 18, 15}, 2, 1, {5, 8, 9, 12, 6, 9}, 1, false},
        {"faces: seven voxels, high x, low y and high z faces", {21, 18, 15}, 2, 1, {14, 21, 0, 7, 8, 15}, 2,
         false},
        {"faces: seven voxels, low x, high y and low z faces", {21, 18, 15}, 3, 1, {0, 7, 11, 18, 0, 7}, 3,
         false},
        {"faces: the far corner, one voxel", {21, 18, 15}, 2, 1, {20, 21, 17, 18, 14, 15}, 2, false},
        {"output: sixteen voxels, not cubic", {21, 18, 15}, 2, 1, {5, 21, 2, 18, 0, 15}, 4, false},
        {"faces: as large as the volume", {21, 18, 15}, 2, 1, {0, 21, 0, 18, 0, 15}, 3, false},
        {"halo: search radius far beyond the tile", {21, 18, 15}, 6, 1, {9, 11, 8, 10, 7, 9}, 2, false},
        {"halo: patch radius 0", {21, 18, 15}, 2, 0, {3, 10, 4, 9, 2, 5}, 2, false},
        {"halo: patch radius 3", {21, 18, 15}, 2, 3, {4, 11, 3, 8, 6, 13}, 3, false},
        {"faces: patch radius 3 at the faces", {21, 18, 15}, 1, 3, {0, 7, 11, 18, 0, 3}, 2, false},
        {"halo: no window, patch only", {21, 18, 15}, -1, 1, {6, 13, 5, 12, 4, 11}, 1, false},
        {"output: no patch, the input itself", {21, 18, 15}, 2, -1, {6, 13, 5, 12, 4, 11}, 2, false},
        {"faces: NaN, infinite and zero regions", {21, 18, 15}, 2, 1, {3, 19, 1, 17, 0, 15}, 3, true},
        {"faces: NaN regions, odd seven-voxel tile", {21, 18, 15}, 3, 2, {7, 14, 5, 12, 3, 10}, 5, true},
        {"faces: one slice", {30, 25, 1}, 3, 1, {5, 12, 7, 20, 0, 1}, 2, false},
        {"faces: a patch wider than the volume", {6, 5, 2}, 2, 3, {1, 4, 0, 5, 0, 2}, 2, false},
        // Slices of the input and output boxes beyond engineDetail::slabVoxels,
        // split into slabs of the statistics and output passes: output rows
        // shorter than the box's, and whole rows of part of each slice.
        {"slabs: part rows of wide slices", {90, 60, 4}, 2, 1, {3, 87, 1, 60, 0, 4}, 7, true},
        {"slabs: whole rows of part slices", {90, 60, 4}, 2, 1, {0, 90, 5, 55, 1, 4}, 3, true},
    };
    unsigned seed = 90;
    for (const TileCase& c : cases) {
        const FilterParameters parameters{c.searchRadius, c.patchRadius, 1.4};
        OwnedVolume input = testing::structuredVolume(c.volume.nx, c.volume.ny, c.volume.nz, 1.2, seed++);
        if (c.specialRegions) testing::addSpecialRegions(input, seed);
        const std::string name = std::string(c.name) + " " + boxName(c.box) + " S" +
                                 std::to_string(c.searchRadius) + " r" + std::to_string(c.patchRadius) + " on " +
                                 std::to_string(c.threads) + " threads";

        const auto plainWhole = testing::referenceResult(testing::plainReference, input.view(), c.searchRadius,
                                                         c.patchRadius, parameters.filterStrength);
        TileEngine<PlainEstimator> plain(c.volume, c.box.extents(), parameters, {}, c.threads);
        EXPECT_TRUE(testing::bitwiseEqual(samplesOf(plainWhole, c.volume, c.box),
                                          tileResult(plain, input.samples, c.box, parameters)))
            << "kestal " << name;

        const auto ricianWhole = testing::referenceResult(testing::ricianReference, input.view(), c.searchRadius,
                                                          c.patchRadius, parameters.filterStrength);
        TileEngine<RicianEstimator> rician(c.volume, c.box.extents(), parameters,
                                           RicianEstimator::forFilterStrength(parameters.filterStrength), c.threads);
        EXPECT_TRUE(testing::bitwiseEqual(samplesOf(ricianWhole, c.volume, c.box),
                                          tileResult(rician, input.samples, c.box, parameters)))
            << "brenvik " << name;
    }
}

struct StitchCase {
    const char* name;
    Extents tile;
    int searchRadius, patchRadius, threads;
};

// One engine runs every tile of a volume in a scrambled order, the tiles at
// the high faces cut short; the stitched volume is the whole-volume result.
TEST(TileEngine, TilesInScrambledOrderStitchTheWholeVolume) {
    const StitchCase cases[] = {
        {"odd tiles", {5, 7, 4}, 2, 1, 3},
        {"thin tiles, one thread", {3, 2, 7}, 3, 1, 1},
        {"tiles larger than half the volume", {16, 16, 16}, 2, 2, 4},
        {"one-voxel tiles", {1, 1, 1}, 1, 1, 2},
    };
    const Extents volume{17, 14, 11};
    OwnedVolume input = testing::structuredVolume(volume.nx, volume.ny, volume.nz, 1.2, 77);
    testing::addSpecialRegions(input, 78);
    std::mt19937 shuffler(5);
    for (const StitchCase& c : cases) {
        const FilterParameters parameters{c.searchRadius, c.patchRadius, 1.3};
        std::vector<TileBox> tiles;
        for (int z = 0; z < volume.nz; z += c.tile.nz)
            for (int y = 0; y < volume.ny; y += c.tile.ny)
                for (int x = 0; x < volume.nx; x += c.tile.nx)
                    tiles.push_back({x, std::min(volume.nx, x + c.tile.nx), y, std::min(volume.ny, y + c.tile.ny), z,
                                     std::min(volume.nz, z + c.tile.nz)});
        std::shuffle(tiles.begin(), tiles.end(), shuffler);

        const auto expect = [&](auto estimator, testing::ReferenceDenoise denoise, const char* plugin) {
            using Estimator = decltype(estimator);
            TileEngine<Estimator> engine(volume, c.tile, parameters, estimator, c.threads);
            std::vector<double> stitched(input.samples.size(), -1.0);
            for (const TileBox& box : tiles) {
                const std::vector<double> result = tileResult(engine, input.samples, box, parameters);
                std::size_t i = 0;
                for (int z = box.z0; z < box.z1; ++z)
                    for (int y = box.y0; y < box.y1; ++y)
                        for (int x = box.x0; x < box.x1; ++x)
                            stitched[static_cast<std::size_t>(voxelIndex(x, y, z, volume.nx, volume.ny))] = result[i++];
            }
            EXPECT_TRUE(testing::bitwiseEqual(testing::referenceResult(denoise, input.view(), c.searchRadius,
                                                                       c.patchRadius, parameters.filterStrength),
                                              stitched))
                << c.name << " " << plugin << " tiles of " << c.tile.nx << "x" << c.tile.ny << "x" << c.tile.nz;
        };
        expect(PlainEstimator{}, testing::plainReference, "kestal");
        expect(RicianEstimator::forFilterStrength(parameters.filterStrength), testing::ricianReference, "brenvik");
    }
}

struct HaloCase {
    int searchRadius, patchRadius;
    std::int64_t halo;
    // Whether a volume of ordinary samples shows the bound reached. Without
    // a window the statistics at a centre only decide whether its block
    // gives an estimate, and they pass the floor for every sample here.
    bool reached;
};

// The halo is checked on the definition itself, not on the tile engine: the
// reference run on the volume cut short along one axis, h voxels past a box
// whose far face has a block centre patchRadius beyond it, gives the whole
// run's result on the box for h = tileHalo and differs somewhere for
// h = tileHalo - 1. Cutting the far side only keeps the grid's origin, and so
// its parity, that of the volume.
TEST(TileHalo, IsTheLeastDistanceThatKeepsEveryBit) {
    const HaloCase cases[] = {
        {2, 1, 4, true}, {3, 1, 5, true}, {2, 0, 3, true}, {3, 0, 4, true}, {1, 3, 7, true},
        {2, 2, 6, true}, {0, 1, 2, false}, {-1, 3, 4, false}, {0, 0, 1, false},
    };
    const Extents volume{26, 25, 24};
    const OwnedVolume input = testing::structuredVolume(volume.nx, volume.ny, volume.nz, 1.5, 31);
    for (const HaloCase& c : cases) {
        const FilterParameters parameters{c.searchRadius, c.patchRadius, 1.6};
        EXPECT_EQ(tileHalo(parameters), c.halo) << "S" << c.searchRadius << " r" << c.patchRadius;
        const auto whole = testing::referenceResult(testing::plainReference, input.view(), c.searchRadius,
                                                    c.patchRadius, parameters.filterStrength);
        for (int axis = 0; axis < 3; ++axis) {
            // The box's last voxel is end - 1, with end - 1 + patchRadius even.
            const int end = 9 + (c.patchRadius % 2 == 1 ? 1 : 0);
            for (const std::int64_t halo : {c.halo, c.halo - 1}) {
                if (halo < c.halo && !c.reached) continue;
                Extents cut = volume;
                (axis == 0 ? cut.nx : axis == 1 ? cut.ny : cut.nz) = end + static_cast<int>(halo);
                TileBox box{0, volume.nx, 0, volume.ny, 0, volume.nz};
                (axis == 0 ? box.x1 : axis == 1 ? box.y1 : box.z1) = end;
                OwnedVolume part(cut.nx, cut.ny, cut.nz);
                part.samples = samplesOf(input.samples, volume, {0, cut.nx, 0, cut.ny, 0, cut.nz});
                const auto partResult = testing::referenceResult(testing::plainReference, part.view(), c.searchRadius,
                                                                 c.patchRadius, parameters.filterStrength);
                const bool same = testing::bitwiseEqual(samplesOf(whole, volume, box), samplesOf(partResult, cut, box));
                EXPECT_EQ(same, halo == c.halo)
                    << "S" << c.searchRadius << " r" << c.patchRadius << " axis " << axis << " halo "
                    << halo << (same ? " keeps every bit" : " changes the result");
            }
        }
    }
}

// A volume of more than 2^31 voxels is never built: its samples are a
// function of the global coordinates, and a tile's input box is filled from
// it. Where the tile's result can be known from a small volume: a tile's
// result depends only on the samples within tileHalo of it and on the faces
// of the volume within that distance (TileHalo above checks this on the
// definition itself), and the grid is fixed by the parity of the coordinates.
// So a small volume cut out of the large one, starting at an even coordinate,
// holding every sample within the halo of the tile, with the large volume's
// faces where these lie within the halo and its own faces farther than the
// halo elsewhere, has the large volume's result on the tile.
double sampleAt(std::int64_t x, std::int64_t y, std::int64_t z) {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
                      static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    const double noise = static_cast<double>(h % 4096) / 4096.0 * 2.4 - 1.2;
    return ((x / 4 + y / 3 + z / 5) % 3 == 1 ? 14.0 : 10.0) + noise;
}

struct HugeCase {
    const char* name;
    Extents volume;
    TileBox box;
    int cutX0, cutY0, cutZ0;  // the small volume's first voxel: even
    Extents cut;
};

TEST(TileEngine, TilesOfVolumesPastTwoToThe31VoxelsMatchAnEquivalentSmallVolume) {
    constexpr int intMax = std::numeric_limits<int>::max();
    const FilterParameters parameters{2, 1, 1.4};  // halo 4
    const HugeCase cases[] = {
        // nx = 2^31 - 1: the box's end plus the halo is no int.
        {"the last voxels of a 2^31 - 1 voxel row, 4 rows", {intMax, 2, 2},
         {intMax - 5, intMax, 0, 2, 0, 2}, intMax - 21, 0, 0, {21, 2, 2}},
        {"an odd tile deep in a 2^31 - 1 voxel row", {intMax, 3, 1},
         {intMax - 1001, intMax - 994, 0, 3, 0, 1}, intMax - 1017, 0, 0, {40, 3, 1}},
        // nx * ny > 2^31 with a thin z.
        {"the far corner of 50001 x 50000 x 3", {50001, 50000, 3}, {49996, 50001, 49993, 50000, 0, 3},
         49980, 49984, 0, {21, 16, 3}},
        {"odd offsets inside 50001 x 50000 x 3", {50001, 50000, 3}, {30001, 30008, 40003, 40006, 1, 2},
         29990, 39990, 0, {30, 26, 3}},
    };
    for (const HugeCase& c : cases) {
        ASSERT_GT(static_cast<std::int64_t>(c.volume.nx) * c.volume.ny * c.volume.nz, std::int64_t{1} << 31);
        const TileBox in = tileInputBox(c.volume, c.box, parameters);
        std::vector<double> input;
        for (int z = in.z0; z < in.z1; ++z)
            for (int y = in.y0; y < in.y1; ++y)
                for (int x = in.x0; x < in.x1; ++x) input.push_back(sampleAt(x, y, z));
        OwnedVolume small(c.cut.nx, c.cut.ny, c.cut.nz);
        for (int z = 0; z < c.cut.nz; ++z)
            for (int y = 0; y < c.cut.ny; ++y)
                for (int x = 0; x < c.cut.nx; ++x)
                    small.at(x, y, z) = sampleAt(std::int64_t{c.cutX0} + x, std::int64_t{c.cutY0} + y,
                                                 std::int64_t{c.cutZ0} + z);
        const TileBox boxInSmall{c.box.x0 - c.cutX0, c.box.x1 - c.cutX0, c.box.y0 - c.cutY0,
                                 c.box.y1 - c.cutY0, c.box.z0 - c.cutZ0, c.box.z1 - c.cutZ0};
        // The conditions above: even origin; within the cut, the halo around
        // the box; the cut's faces either the volume's or beyond the halo.
        const std::int64_t halo = tileHalo(parameters);
        ASSERT_TRUE(c.cutX0 % 2 == 0 && c.cutY0 % 2 == 0 && c.cutZ0 % 2 == 0) << c.name;
        const auto faceOk = [&](int boxLow, int boxHigh, int cutLow, int cutSide, int extent) {
            const bool lowOk = cutLow == 0 || boxLow - cutLow > halo;
            const bool highOk = cutLow + cutSide == extent || cutLow + cutSide - boxHigh > halo;
            return lowOk && highOk && cutLow + cutSide <= extent;
        };
        ASSERT_TRUE(faceOk(c.box.x0, c.box.x1, c.cutX0, c.cut.nx, c.volume.nx) &&
                    faceOk(c.box.y0, c.box.y1, c.cutY0, c.cut.ny, c.volume.ny) &&
                    faceOk(c.box.z0, c.box.z1, c.cutZ0, c.cut.nz, c.volume.nz))
            << c.name;

        for (int threads : {1, 3}) {
            TileEngine<PlainEstimator> plain(c.volume, c.box.extents(), parameters, {}, threads);
            std::vector<double> output(static_cast<std::size_t>(c.box.voxels()));
            plain.run(c.box, input.data(), output.data());
            const auto expected = testing::referenceResult(testing::plainReference, small.view(), 2, 1, 1.4);
            EXPECT_TRUE(testing::bitwiseEqual(samplesOf(expected, c.cut, boxInSmall),
                                              output))
                << c.name << " kestal on " << threads << " threads";

            const auto estimator = RicianEstimator::forFilterStrength(1.4);
            TileEngine<RicianEstimator> rician(c.volume, c.box.extents(), parameters, estimator, threads);
            rician.run(c.box, input.data(), output.data());
            const auto expectedRician = testing::referenceResult(testing::ricianReference, small.view(), 2, 1, 1.4);
            EXPECT_TRUE(testing::bitwiseEqual(samplesOf(expectedRician, c.cut, boxInSmall), output))
                << c.name << " brenvik on " << threads << " threads";
        }
    }
}

struct RefusedCase {
    const char* name;
    TileBox box;
    const char* message;
};

TEST(TileEngine, RefusesBoxesOutsideTheVolumeOrThePlanAndSaysWhy) {
    const Extents volume{20, 16, 12};
    TileEngine<PlainEstimator> engine(volume, {8, 8, 8}, {2, 1, 1.0}, {}, 2);
    const RefusedCase cases[] = {
        {"begins before x = 0", {-1, 4, 0, 4, 0, 4},
         "tile [-1, 4) x [0, 4) x [0, 4) does not lie in the volume of 20x16x12 voxels; give 0 <= begin <= end <= "
         "extent along each axis"},
        {"ends past the volume along x", {16, 21, 0, 4, 0, 4},
         "tile [16, 21) x [0, 4) x [0, 4) does not lie in the volume"},
        {"ends before it begins along y", {0, 4, 5, 3, 0, 4},
         "tile [0, 4) x [5, 3) x [0, 4) does not lie in the volume"},
        {"ends past the volume along z", {0, 4, 0, 4, 10, 13}, "does not lie in the volume of 20x16x12 voxels"},
        {"wider along x than the plan", {0, 9, 0, 4, 0, 4},
         "tile [0, 9) x [0, 4) x [0, 4) of 9x4x4 voxels is larger than the 8x8x8 the engine was planned for; plan it "
         "for the largest tile it will run"},
        {"deeper along z than the plan", {0, 8, 0, 8, 0, 12}, "of 8x8x12 voxels is larger than the 8x8x8"},
    };
    const std::vector<double> input(20 * 16 * 12, 1.0);
    std::vector<double> output(20 * 16 * 12, -1.0);
    for (const RefusedCase& c : cases) {
        try {
            engine.run(c.box, input.data(), output.data());
            ADD_FAILURE() << c.name << " " << boxName(c.box) << " was run";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << " " << boxName(c.box) << ": " << error.what();
        }
        EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](double v) { return v == -1.0; }))
            << c.name << " " << boxName(c.box) << " wrote output";
    }
    // An empty box is a tile of no voxels, not a mistake.
    engine.run({3, 3, 0, 8, 0, 8}, input.data(), output.data());
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](double v) { return v == -1.0; }));
    try {
        TileEngine<PlainEstimator>({20, -1, 12}, {8, 8, 8}, {2, 1, 1.0}, {}, 1);
        ADD_FAILURE() << "a negative extent was planned";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("has a negative extent; give extents of 0 or more"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace blocknlm
