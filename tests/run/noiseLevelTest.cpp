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
// and the global sigma where it is uniform; an explicit level wins; the map
// is asked for only when it may serve, and refused with a given strength.
TEST(NoiseLevel, TheAutomaticLevelFollowsTheMapWhereTheNoiseVaries) {
    struct Case {
        const char* name;
        NoiseProfile profile;
        NoiseLevel level;
        bool automaticStrength, givesMapEstimator;
        bool mapAsked, usesMap;
        std::string refusal;
    } cases[] = {
        {"rising, auto", NoiseProfile::rising, NoiseLevel::automatic, true, true, true, true, ""},
        {"uniform, auto", NoiseProfile::uniform, NoiseLevel::automatic, true, true, true, false, ""},
        {"uniform, map", NoiseProfile::uniform, NoiseLevel::map, true, true, true, true, ""},
        {"rising, global", NoiseProfile::rising, NoiseLevel::global, true, true, false, false, ""},
        {"rising, a given strength", NoiseProfile::rising, NoiseLevel::automatic, false, true, false, false, ""},
        {"rising, no map at this front end", NoiseProfile::rising, NoiseLevel::automatic, true, false, false, false, ""},
        {"map with a given strength", NoiseProfile::rising, NoiseLevel::map, false, true, false, false,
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
        EXPECT_EQ(decision.filterMap() != nullptr, c.usesMap) << c.name;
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
