// A run that follows a noise map: its definition is the reference filter on
// the samples divided by the map (non-finite ones as 0), at the strength in
// units of the map, multiplied back by the map, with the input kept at
// non-finite samples and outside the mask. Faults these tests catch: a tile
// that scales by its own coordinates instead of the volume's (the map would
// then shift with the tiling), a result left in units of the map, a NaN that
// the division lets through, and an automatic level that takes the map
// under uniform noise or misses it under rising noise.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run/filterRun.h"
#include "core/run/noiseLevel.h"
#include "core/run/runPolicy.h"
#include "core/run/tiledRun.h"
#include "synthetic/phantom.h"
#include "support/frontEndTerms.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

// A map whose cells rise from 0.5 to about 4 across the volume, unlike any
// constant: a scaling at the wrong voxel shows.
NoiseMap risingMap(Extents volume) {
    int cells[3];
    noiseMapCellCounts(volume, cells);
    std::vector<double> values;
    for (int z = 0; z < cells[2]; ++z)
        for (int y = 0; y < cells[1]; ++y)
            for (int x = 0; x < cells[0]; ++x) values.push_back(0.5 + 0.9 * x + 0.6 * y + 0.4 * z);
    NoiseMapCells made = noiseMapFromCells(volume, cells, values);
    EXPECT_EQ(made.failure, "");
    return made.map;
}

// The definition, voxel by voxel, from the reference filter.
std::vector<double> expectedUnderMap(const OwnedVolume& input, const NoiseMap& map, const FilterParameters& parameters,
                                     bool rician, const std::vector<std::uint8_t>& mask) {
    OwnedVolume view(input.nx, input.ny, input.nz);
    for (int z = 0; z < input.nz; ++z)
        for (int y = 0; y < input.ny; ++y)
            for (int x = 0; x < input.nx; ++x) {
                const double sample = input.samples[static_cast<std::size_t>(voxelIndex(x, y, z, input.nx, input.ny))];
                view.at(x, y, z) = (std::isfinite(sample) ? sample : 0.0) / map.at(x, y, z);
            }
    std::vector<double> result =
        testing::referenceResult(rician ? testing::ricianReference : testing::plainReference, view.view(),
                                 parameters.searchRadius, parameters.patchRadius, parameters.filterStrength);
    for (int z = 0; z < input.nz; ++z)
        for (int y = 0; y < input.ny; ++y)
            for (int x = 0; x < input.nx; ++x) {
                double& value = result[static_cast<std::size_t>(voxelIndex(x, y, z, input.nx, input.ny))];
                value = value * map.at(x, y, z);
            }
    keepInputSamples(input.samples.data(), result.data(), result.size(), mask.empty() ? nullptr : mask.data(),
                     static_cast<std::int64_t>(input.samples.size()));
    return result;
}

TEST(NoiseLevel, ARunUnderTheMapIsTheReferenceOnTheScaledSamplesWhateverTheTiling) {
    struct Case {
        const char* name;
        int nx, ny, nz;
        bool rician, masked;
        int tileEdge, threads;
    } cases[] = {
        {"rician, tiles of 7, one thread", 27, 21, 18, true, false, 7, 1},
        {"plain, tiles of 11, three threads", 27, 21, 18, false, false, 11, 3},
        {"rician, a mask, tiles of 9", 25, 19, 17, true, true, 9, 2},
        {"one piece", 25, 19, 17, true, true, 64, 3},
        {"a slice", 33, 26, 1, true, false, 8, 2},
    };
    for (const Case& c : cases) {
        const Extents extents{c.nx, c.ny, c.nz};
        OwnedVolume input = testing::structuredVolume(c.nx, c.ny, c.nz, 1.5, 13);
        for (double& sample : input.samples) sample = std::fabs(sample);
        // NaN, infinities and a zero slab.
        input.at(1, 1, 0) = std::nan("");
        input.at(c.nx / 2, c.ny / 2, c.nz / 2) = INFINITY;
        for (int y = 0; y < c.ny; ++y) input.at(c.nx - 1, y, 0) = 0.0;
        std::vector<std::uint8_t> mask;
        if (c.masked) {
            mask.assign(input.samples.size(), 0);
            for (int z = 0; z < c.nz; ++z)
                for (int y = 2; y < c.ny - 3; ++y)
                    for (int x = 3; x < c.nx - 2; ++x) mask[static_cast<std::size_t>(voxelIndex(x, y, z, c.nx, c.ny))] = 1;
        }
        const NoiseMap map = risingMap(extents);
        const FilterParameters parameters{2, 1, 1.05};
        const std::vector<double> expected = expectedUnderMap(input, map, parameters, c.rician, mask);
        std::vector<double> output(input.samples.size(), -7.0);
        MemoryBoxes boxes(extents, input.samples.data(), output.data());
        MemoryMask maskBoxes(extents, mask.data());
        TiledRunRequest request{extents, 1, parameters, c.rician, c.threads, c.tileEdge, std::nullopt, &map};
        runByTiles(request, boxes, c.masked ? &maskBoxes : nullptr, boxes);
        EXPECT_TRUE(testing::bitwiseEqual(expected, output)) << c.name;
        EXPECT_EQ(output[static_cast<std::size_t>(voxelIndex(c.nx - 1, 0, 0, c.nx, c.ny))], 0.0) << c.name;

        // The run in one piece, as every front end runs a whole volume, agrees.
        RunDecision decision;
        decision.rician = c.rician;
        decision.parameters = parameters;
        auto estimate = std::make_shared<NoiseMapEstimate>();
        estimate->map = map;
        decision.noiseMap = estimate;
        decision.usesMap = true;
        std::vector<double> whole(input.samples.size(), -7.0);
        ASSERT_TRUE(filterInOnePiece(decision, SeriesPlan{1, c.threads}, extents, 1, input.samples.data(),
                                     summarise(input.samples.data(), input.samples.size()),
                                     c.masked ? mask.data() : nullptr, whole.data()));
        EXPECT_TRUE(testing::bitwiseEqual(expected, whole)) << c.name;
    }
}

const FrontEndTerms& terms = testing::placeholderTerms;

// The automatic level takes the map where the noise rises across the head,
// and the global sigma where it is uniform, there with the air's factors
// (its strength still in the samples' units); an explicit level wins, and
// the global one keeps one strength; the map is asked for only when it may
// serve, and refused with a given strength.
TEST(NoiseLevel, TheAutomaticLevelFollowsTheMapWhereTheNoiseVaries) {
    struct Case {
        const char* name;
        NoiseProfile profile;
        NoiseLevel level;
        bool automaticStrength, givesMapEstimator;
        bool mapAsked, usesMap, clearsAir;
        std::string refusal;
    } cases[] = {
        {"rising, auto", NoiseProfile::rising, NoiseLevel::automatic, true, true, true, true, false, ""},
        {"uniform, auto", NoiseProfile::uniform, NoiseLevel::automatic, true, true, true, false, true, ""},
        {"uniform, map", NoiseProfile::uniform, NoiseLevel::map, true, true, true, true, false, ""},
        {"uniform, global", NoiseProfile::uniform, NoiseLevel::global, true, true, false, false, false, ""},
        {"rising, global", NoiseProfile::rising, NoiseLevel::global, true, true, false, false, false, ""},
        {"rising, a given strength", NoiseProfile::rising, NoiseLevel::automatic, false, true, false, false, false, ""},
        {"uniform, a given strength", NoiseProfile::uniform, NoiseLevel::automatic, false, true, false, false, false,
         ""},
        {"rising, no map at this front end", NoiseProfile::rising, NoiseLevel::automatic, true, false, false, false,
         false, ""},
        {"uniform, no map at this front end", NoiseProfile::uniform, NoiseLevel::automatic, true, false, false, false,
         false, ""},
        {"map with a given strength", NoiseProfile::rising, NoiseLevel::map, false, true, false, false, false,
         "NOISE-LEVEL-MAP sets the strength from the map, in units of its sigma; leave STRENGTH at auto, or give "
         "the strength without the map"},
    };
    for (const Case& c : cases) {
        PhantomSettings settings{96, 96, 96, 3.0, 1};
        settings.noiseProfile = c.profile;
        const Phantom phantom = makePhantom(settings);
        const Extents extents{96, 96, 96};
        RunRequest request;
        request.parameters = {5, 1, 4.0};
        request.automaticStrength = c.automaticStrength;
        request.noiseLevel = c.level;
        int mapCalls = 0;
        const VolumeNoiseEstimator estimateOf = [&](std::int64_t, bool rician) {
            return estimateNoise(phantom.noisy.data(), 96, 96, 96, rician);
        };
        const VolumeNoiseMapEstimator mapOf = [&](std::int64_t, bool rician) {
            ++mapCalls;
            return estimateNoiseMap(phantom.noisy.data(), 96, 96, 96, rician);
        };
        RunDecision decision;
        const std::optional<RunRefusal> refused =
            decideRun(request, summarise(phantom.noisy.data(), phantom.noisy.size()), extents, 1, {}, estimateOf, terms,
                      decision, c.givesMapEstimator ? &mapOf : nullptr);
        EXPECT_EQ(refused ? refused->reason : "", c.refusal) << c.name;
        if (refused) {
            EXPECT_EQ(refused->kind, RunRefusal::argument) << c.name;
            continue;
        }
        EXPECT_EQ(mapCalls, c.mapAsked ? 1 : 0) << c.name;
        EXPECT_EQ(decision.usesMap, c.usesMap) << c.name;
        EXPECT_EQ(decision.clearsAir, c.clearsAir) << c.name;
        const NoiseMap* expectedMap =
            c.usesMap ? &decision.noiseMap->map : c.clearsAir ? &decision.noiseMap->clearAir : nullptr;
        EXPECT_EQ(decision.filterMap(), expectedMap) << c.name;
        if (c.usesMap) {
            EXPECT_EQ(decision.parameters.filterStrength, automaticStrengthFactor) << c.name;
        } else if (c.automaticStrength) {
            EXPECT_EQ(decision.parameters.filterStrength, automaticStrengthFactor * estimateOf(0, true).sigma)
                << c.name;
        }
        if (c.mapAsked) {
            ASSERT_TRUE(decision.noiseMap) << c.name;
            EXPECT_EQ(decision.noiseMap->spread > noiseMapSpreadThreshold, c.profile == NoiseProfile::rising) << c.name;
        }
    }
}

// Whether each voxel lies within reach (along every axis) of a voxel where
// the air's factor is not 1: the blockwise filter's result at a voxel sees
// the samples within the search radius and twice the patch radius (7 for
// the default radii), and may see the factor there.
std::vector<unsigned char> withinReachOfTheFactor(const NoiseMap& factors, Extents e, int reach) {
    std::vector<unsigned char> marked(static_cast<std::size_t>(e.nx) * e.ny * e.nz);
    for (int z = 0; z < e.nz; ++z)
        for (int y = 0; y < e.ny; ++y)
            for (int x = 0; x < e.nx; ++x)
                marked[static_cast<std::size_t>(voxelIndex(x, y, z, e.nx, e.ny))] = factors.at(x, y, z) != 1.0;
    const int extent[3] = {e.nx, e.ny, e.nz};
    const std::size_t step[3] = {1, static_cast<std::size_t>(e.nx), static_cast<std::size_t>(e.nx) * e.ny};
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<unsigned char> grown(marked.size());
        for (int z = 0; z < e.nz; ++z)
            for (int y = 0; y < e.ny; ++y)
                for (int x = 0; x < e.nx; ++x) {
                    const int at[3] = {x, y, z};
                    const std::size_t i = static_cast<std::size_t>(voxelIndex(x, y, z, e.nx, e.ny));
                    for (int d = -reach; d <= reach && !grown[i]; ++d) {
                        const int c = at[axis] + d;
                        if (c >= 0 && c < extent[axis]) grown[i] = marked[i + static_cast<std::size_t>(d) * step[axis]];
                    }
                }
        marked.swap(grown);
    }
    return marked;
}

// The automatic level under uniform noise clears the air and leaves the
// head as the global level filters it: on the phantom at 3 and 9 %, every
// voxel beyond the factor's reach is the global run's to the bit (the
// factor is exactly 1 there, and dividing by 1 is exact), the head loses
// nothing (at most 0.01 dB; measured 0.0000, 2.5-3 % of its voxels within
// reach), the cleared air's squared error falls to at most 0.6 of the
// global level's (measured 0.005), and a run by tiles gives the whole run's
// result.
// Faults: a factor that reaches the head, one that is no factor (a map in
// sample units under a strength in sample units), a strength times the
// factor twice, a tile that scales by its own coordinates.
TEST(NoiseLevel, TheAutomaticLevelClearsTheAirUnderUniformNoise) {
    struct Case {
        double percent;
        int tileEdge;
    } cases[] = {{3.0, 23}, {9.0, 32}};
    for (const Case& c : cases) {
        PhantomSettings settings{96, 96, 96, c.percent, 4};
        const Phantom phantom = makePhantom(settings);
        const Extents extents{96, 96, 96};
        const SampleSummary summary = summarise(phantom.noisy.data(), phantom.noisy.size());
        const VolumeNoiseEstimator estimateOf = [&](std::int64_t, bool rician) {
            return estimateNoise(phantom.noisy.data(), 96, 96, 96, rician);
        };
        const VolumeNoiseMapEstimator mapOf = [&](std::int64_t, bool rician) {
            return estimateNoiseMap(phantom.noisy.data(), 96, 96, 96, rician);
        };
        RunDecision automatic, global;
        RunRequest request;
        request.parameters = {5, 1, 1.0};
        ASSERT_FALSE(decideRun(request, summary, extents, 1, {}, estimateOf, terms, automatic, &mapOf));
        request.noiseLevel = NoiseLevel::global;
        ASSERT_FALSE(decideRun(request, summary, extents, 1, {}, estimateOf, terms, global, &mapOf));
        ASSERT_TRUE(automatic.clearsAir && !automatic.usesMap) << c.percent;
        ASSERT_EQ(automatic.parameters.filterStrength, global.parameters.filterStrength) << c.percent;
        std::vector<double> cleared(phantom.noisy.size()), flat(phantom.noisy.size()), tiled(phantom.noisy.size());
        ASSERT_TRUE(filterInOnePiece(automatic, SeriesPlan{1, 4}, extents, 1, phantom.noisy.data(), summary, nullptr,
                                     cleared.data()));
        ASSERT_TRUE(filterInOnePiece(global, SeriesPlan{1, 4}, extents, 1, phantom.noisy.data(), summary, nullptr,
                                     flat.data()));
        MemoryBoxes boxes(extents, phantom.noisy.data(), tiled.data());
        TiledRunRequest tiles{extents, 1, automatic.parameters, true, 3, c.tileEdge, std::nullopt,
                              automatic.filterMap()};
        runByTiles(tiles, boxes, nullptr, boxes);
        EXPECT_TRUE(testing::bitwiseEqual(cleared, tiled)) << c.percent;

        const NoiseMap& factors = automatic.noiseMap->clearAir;
        const std::vector<unsigned char> reached = withinReachOfTheFactor(factors, extents, 7);
        long long differ = 0, headReached = 0, head = 0;
        double headError[2] = {0, 0}, airError[2] = {0, 0};
        for (std::size_t i = 0; i < cleared.size(); ++i) {
            if (!reached[i]) differ += cleared[i] != flat[i];
            const double clean = phantom.clean[i];
            if (clean > 0.0) {
                ++head;
                headReached += reached[i];
                headError[0] += (cleared[i] - clean) * (cleared[i] - clean);
                headError[1] += (flat[i] - clean) * (flat[i] - clean);
            }
            const int x = static_cast<int>(i % 96), y = static_cast<int>(i / 96 % 96), z = static_cast<int>(i / 9216);
            if (factors.at(x, y, z) == noiseMapAirFactor) {
                airError[0] += cleared[i] * cleared[i];
                airError[1] += flat[i] * flat[i];
            }
        }
        EXPECT_EQ(differ, 0) << c.percent;
        EXPECT_LT(10.0 * std::log10(headError[0] / headError[1]), 0.01) << c.percent;
        EXPECT_GT(airError[1], 0.0) << c.percent;
        EXPECT_LT(airError[0], 0.6 * airError[1]) << c.percent;
    }
}

// The filter's sums see the samples over the map's smallest sigma: samples
// whose squares fit at sigma 1 overflow once divided by a tiny sigma.
TEST(NoiseLevel, TheSquaresGuardSeesTheSamplesAsTheFilterSeesThem) {
    const Extents volume{16, 16, 8};
    int cells[3];
    noiseMapCellCounts(volume, cells);
    const NoiseMapCells tiny = noiseMapFromCells(volume, cells, std::vector<double>(4, 1e-150));
    ASSERT_EQ(tiny.failure, "");
    const SampleSummary summary{10, 0, 0.0, 1e150};
    const SampleSummary seen = summaryAsFiltered(summary, &tiny.map);
    EXPECT_DOUBLE_EQ(seen.largestMagnitude, 1e300);
    EXPECT_TRUE(checkSquaresDoNotOverflow(seen, volume, {2, 1, 1.05}, terms));
    EXPECT_FALSE(checkSquaresDoNotOverflow(summary, volume, {2, 1, 1.05}, terms));
    EXPECT_EQ(summaryAsFiltered(summary, nullptr).largestMagnitude, 1e150);
    // The result's bound for a guard of its type: the samples times the
    // map's highest over its lowest value.
    const NoiseMap rising = risingMap(volume);
    EXPECT_DOUBLE_EQ(resultBoundUnderMap(summary, &rising).largestMagnitude, 1e150 * (0.5 + 0.9 + 0.6 + 0.4 * 0) / 0.5);
}

// Under the automatic level, samples whose squares fit at the global level
// but not once divided by the map (one huge voxel in an image of small
// sigma) take the global level; the map forced is refused.
TEST(NoiseLevel, TheAutomaticLevelGivesWayWhereTheDividedSamplesWouldOverflow) {
    PhantomSettings settings{96, 96, 96, 3.0, 1};
    settings.noiseProfile = NoiseProfile::rising;
    std::vector<double> samples = makePhantom(settings).noisy;
    for (double& v : samples) v /= 64.0;
    samples[1000] = 1e152;
    const Extents extents{96, 96, 96};
    const VolumeNoiseEstimator estimateOf = [&](std::int64_t, bool rician) {
        return estimateNoise(samples.data(), 96, 96, 96, rician);
    };
    const VolumeNoiseMapEstimator mapOf = [&](std::int64_t, bool rician) {
        return estimateNoiseMap(samples.data(), 96, 96, 96, rician);
    };
    for (NoiseLevel level : {NoiseLevel::automatic, NoiseLevel::map}) {
        RunRequest request;
        request.parameters = {5, 1, 1.0};
        request.noiseLevel = level;
        RunDecision decision;
        const std::optional<RunRefusal> refused = decideRun(request, summarise(samples.data(), samples.size()),
                                                            extents, 1, {}, estimateOf, terms, decision, &mapOf);
        if (level == NoiseLevel::automatic) {
            ASSERT_FALSE(refused) << refused->reason;
            EXPECT_FALSE(decision.usesMap);
            ASSERT_TRUE(decision.noiseMap);
            EXPECT_GT(decision.noiseMap->spread, noiseMapSpreadThreshold);
            EXPECT_EQ(decision.parameters.filterStrength, automaticStrengthFactor * estimateOf(0, true).sigma)
                << "not the global level's strength";
        } else {
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->kind, RunRefusal::input);
        }
    }
}

// The tile filter takes an empty map as none, and refuses one made for
// another grid.
TEST(NoiseLevel, TheTileFilterRefusesAMapOfAnotherGrid) {
    const Extents volume{20, 16, 12};
    const FilterParameters parameters{2, 1, 1.5};
    const NoiseMap empty;
    EXPECT_NO_THROW(TileFilter(volume, {8, 8, 8}, parameters, true, 1, &empty));
    const NoiseMap other = risingMap({20, 16, 13});
    try {
        TileFilter filter(volume, {8, 8, 8}, parameters, true, 1, &other);
        ADD_FAILURE() << "a map of another grid was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "the noise map lies on a grid of 20x16x13 voxels, not on the volume's 20x16x12");
    }
    OwnedVolume input = testing::structuredVolume(volume.nx, volume.ny, volume.nz, 1.0, 5);
    std::vector<double> withEmpty(input.samples.size()), without(input.samples.size());
    MemoryBoxes first(volume, input.samples.data(), withEmpty.data()), second(volume, input.samples.data(), without.data());
    TiledRunRequest request{volume, 1, parameters, true, 1, 8, std::nullopt, &empty};
    runByTiles(request, first, nullptr, first);
    request.noiseMap = nullptr;
    runByTiles(request, second, nullptr, second);
    EXPECT_TRUE(testing::bitwiseEqual(without, withEmpty));
}

}  // namespace
}  // namespace blocknlm
