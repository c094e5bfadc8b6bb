// The rules every front end takes from core: each case gives the decision or
// the kind of refusal, and the refusal says what to fix.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run/runPlan.h"
#include "core/run/runPolicy.h"
#include "core/run/sampleRounding.h"
#include "support/frontEndTerms.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

const FrontEndTerms& terms = testing::placeholderTerms;

SampleSummary summaryOf(const std::vector<double>& samples) { return summarise(samples.data(), samples.size()); }

// A noisy volume of nx*ny*nz samples at scale, shifted by offset, with
// volumeCount volumes, the first constant when constantFirst.
struct Samples {
    Extents extents{24, 22, 20};
    std::int64_t volumeCount = 1;
    std::vector<double> values;
};

Samples noisyVolumes(double scale, double offset, std::int64_t volumeCount = 1, bool constantFirst = false) {
    Samples samples;
    samples.volumeCount = volumeCount;
    for (std::int64_t t = 0; t < volumeCount; ++t) {
        const testing::OwnedVolume volume = testing::structuredVolume(24, 22, 20, 1.0, static_cast<unsigned>(7 + t));
        for (double v : volume.samples)
            samples.values.push_back(constantFirst && t == 0 ? 5.0 * scale : v * scale + offset);
    }
    return samples;
}

VolumeNoiseEstimator estimatorOf(const Samples& samples) {
    return [&samples](std::int64_t t, bool rician) {
        const Extents e = samples.extents;
        return estimateNoise(samples.values.data() + t * static_cast<std::int64_t>(e.nx) * e.ny * e.nz, e.nx, e.ny,
                             e.nz, rician);
    };
}

struct DecisionCase {
    const char* name;
    Samples samples;
    RunRequest request;
    MaskFacts mask;
    std::optional<RunRefusal::Kind> refusal;  // none: decided
    const char* messagePart;                 // in the refusal's reason, or ""
    bool rician;                             // when decided
};

RunRequest request(bool automatic, NoiseModel noise, double strength = 1.0) {
    RunRequest r;
    r.automaticStrength = automatic;
    r.noise = noise;
    r.parameters = {2, 1, strength};
    return r;
}

TEST(RunPolicy, DecidesTheModelAndTheStrengthOrRefusesWithTheRemedy) {
    std::vector<double> allNaN(24 * 22 * 20, std::nan(""));
    Samples nanSamples;
    nanSamples.values = allNaN;
    const DecisionCase cases[] = {
        {"magnitude data, auto", noisyVolumes(1.0, 0.0), request(true, NoiseModel::automatic), {}, {}, "", true},
        {"negative samples, auto: Gaussian", noisyVolumes(1.0, -20.0), request(true, NoiseModel::automatic), {}, {}, "",
         false},
        {"negative samples, Rician asked", noisyVolumes(1.0, -20.0), request(true, NoiseModel::rician), {},
         RunRefusal::input, "negative samples (down to", true},
        {"ADC-scale data, auto strength", noisyVolumes(5e-5, 0.0), request(true, NoiseModel::automatic), {},
         RunRefusal::input, "scale it up first (by 10000, say) and give STRENGTH", true},
        {"ADC-scale data, a strength given", noisyVolumes(5e-5, 0.0), request(false, NoiseModel::gaussian, 5e-5), {},
         RunRefusal::input, "scale it up first", false},
        {"samples whose squares overflow", noisyVolumes(1e160, 0.0), request(false, NoiseModel::gaussian, 1.0), {},
         RunRefusal::input, "squares overflow", false},
        {"no finite sample", nanSamples, request(true, NoiseModel::automatic), {}, RunRefusal::input,
         "no finite sample", true},
        {"a constant first volume of a series", noisyVolumes(1.0, 0.0, 3, true), request(true, NoiseModel::rician),
         {}, {}, "", true},
        {"an empty mask needs no strength", noisyVolumes(5e-5, 0.0), request(true, NoiseModel::automatic), {true, 0},
         {}, "", true},
    };
    for (const DecisionCase& c : cases) {
        RunDecision decision;
        const std::optional<RunRefusal> refusal =
            decideRun(c.request, summaryOf(c.samples.values), c.samples.extents, c.samples.volumeCount, c.mask,
                      estimatorOf(c.samples), terms, decision);
        if (c.refusal) {
            ASSERT_TRUE(refusal) << c.name;
            EXPECT_EQ(refusal->kind, *c.refusal) << c.name;
            EXPECT_NE(refusal->reason.find(c.messagePart), std::string::npos) << c.name << ": " << refusal->reason;
            continue;
        }
        ASSERT_FALSE(refusal) << c.name << ": " << refusal->reason;
        EXPECT_EQ(decision.rician, c.rician) << c.name;
        if (c.mask.empty()) {
            EXPECT_TRUE(decision.filterNothing) << c.name;
            EXPECT_FALSE(decision.estimate) << c.name << ": estimated under an empty mask";
            continue;
        }
        ASSERT_TRUE(decision.estimate) << c.name;
        // The strength of the first volume that allows an estimate, under the
        // model chosen, estimated here apart from the decision.
        const std::int64_t estimated = c.samples.volumeCount > 1 ? 1 : 0;
        EXPECT_EQ(decision.estimatedVolume, estimated) << c.name;
        EXPECT_EQ(decision.parameters.filterStrength,
                  automaticStrengthFactor * estimatorOf(c.samples)(estimated, c.rician).sigma)
            << c.name;
    }
}

TEST(RunPolicy, AGivenStrengthIsPositiveWithNormalSquares) {
    const struct {
        double strength;
        const char* messagePart;
    } cases[] = {{0.0, "must be a positive number"}, {-1.0, "must be a positive number"},
                 {1e160, "squares outside the normal double range"}, {1e-170, "squares outside"},
                 {std::nan(""), "must be a positive number"}};
    for (const auto& c : cases) {
        const std::optional<RunRefusal> refusal = checkGivenStrength(c.strength, "SHOWN", terms);
        ASSERT_TRUE(refusal) << c.strength;
        EXPECT_EQ(refusal->kind, RunRefusal::argument);
        EXPECT_NE(refusal->reason.find(c.messagePart), std::string::npos) << refusal->reason;
        EXPECT_NE(refusal->reason.find("STRENGTH"), std::string::npos) << refusal->reason;
    }
    EXPECT_FALSE(checkGivenStrength(3.0, "3", terms));
}

TEST(RunPolicy, TheMaskIsNeitherZeroNorNaN) {
    const double values[] = {0.0, -0.0, std::nan(""), 1.0, -2.0, INFINITY, 1e-300};
    std::uint8_t inside[std::size(values)];
    EXPECT_EQ(markMaskVoxels(values, std::size(values), inside), 4);
    const std::uint8_t expected[] = {0, 0, 0, 1, 1, 1, 1};
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(inside[i], expected[i]) << values[i];
    const std::int16_t integers[] = {0, 3, -1};
    std::uint8_t integerInside[3];
    EXPECT_EQ(markMaskVoxels(integers, 3, integerInside), 2);
}

TEST(RunPolicy, AFloat32ResultOutOfItsRangeIsRefused) {
    EXPECT_EQ(checkFloat32Result(summaryOf({1.0, 1e39}), terms)->kind, RunRefusal::output);
    EXPECT_NE(checkFloat32Result(summaryOf({1e-39, -1e-40}), terms)->reason.find("below the float32 range"),
              std::string::npos);
    EXPECT_FALSE(checkFloat32Result(summaryOf({0.0, 3e38, std::nan("")}), terms));
}

TEST(RunPolicy, SamplesReadAgainMustLieWithinTheFirstReading) {
    const SampleSummary first = summaryOf({-1.0, 4.0, 2.0});
    const struct {
        std::vector<double> again;
        bool refused;
    } cases[] = {{{-1.0, 4.0, 0.5}, false}, {{3.9}, false}, {{4.5}, true}, {{-1.5}, true}, {{std::nan("")}, true},
                 {{INFINITY}, true}};
    for (const auto& c : cases) {
        const std::optional<RunRefusal> refusal =
            checkSamplesWithinSummary(first, c.again.data(), c.again.size(), terms);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.again.front();
        if (refusal) {
            EXPECT_EQ(refusal->kind, RunRefusal::input);
        }
    }
    // Where the first reading found non-finite samples, they may come again.
    const SampleSummary withNaN = summaryOf({1.0, std::nan("")});
    const double nan = std::nan("");
    EXPECT_FALSE(checkSamplesWithinSummary(withNaN, &nan, 1, terms));
}

TEST(SampleRounding, RoundsHalfAwayFromZeroClampsAndStoresNaNAsZero) {
    const struct {
        double value;
        std::int16_t asInt16;
        std::uint8_t asUint8;
    } cases[] = {{2.5, 3, 3}, {-2.5, -3, 0}, {2.4999, 2, 2}, {1e9, 32767, 255}, {-1e9, -32768, 0},
                 {std::nan(""), 0, 0}, {INFINITY, 32767, 255}, {-INFINITY, -32768, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(storedSample<std::int16_t>(c.value), c.asInt16) << c.value;
        EXPECT_EQ(storedSample<std::uint8_t>(c.value), c.asUint8) << c.value;
    }
    // 2^63 is past int64's largest value, which the clamp must give.
    EXPECT_EQ(storedSample<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
}

TEST(RunPlan, OnePieceWhenItFitsThenTheLargestTileThenARefusal) {
    const RunShape shape{{200, 200, 200}, 1, {5, 1, 1.0}, 2};
    RunPlan plan;
    EXPECT_FALSE(planRun(shape, 1e8, 1e12, {}, terms, plan));
    EXPECT_FALSE(plan.byTiles);
    const TileBytes tileBytes = [&](int edge) { return tileRunBytes(shape.extents, edge, shape.parameters, 2); };
    EXPECT_FALSE(planRun(shape, 1e8, 1.5e8, tileBytes, terms, plan));
    ASSERT_TRUE(plan.byTiles);
    EXPECT_LE(tileBytes(plan.tileEdge), 1.5e8);
    // The next edge up would not fit.
    for (std::size_t i = 1; i < std::size(tileEdges); ++i)
        if (tileEdges[i] == plan.tileEdge) {
            EXPECT_GT(tileBytes(tileEdges[i - 1]), 1.5e8);
        }
    const std::optional<RunRefusal> tooSmall = planRun(shape, 1e8, 1e3, tileBytes, terms, plan);
    ASSERT_TRUE(tooSmall);
    EXPECT_EQ(tooSmall->kind, RunRefusal::memory);
    EXPECT_NE(tooSmall->reason.find("by tiles it needs at least"), std::string::npos) << tooSmall->reason;
    EXPECT_NE(tooSmall->reason.find("MEMORY-REMEDY"), std::string::npos);
    // A front end that cannot tile is refused with what one piece needs.
    const std::optional<RunRefusal> whole = planRun(shape, 1e8, 1.5e8, {}, terms, plan);
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->reason.find("in one piece it needs about"), std::string::npos) << whole->reason;
    // More voxels than an int counts run by tiles whatever the budget.
    const RunShape huge{{2048, 2048, 1024}, 1, {5, 1, 1.0}, 1};
    EXPECT_FALSE(planRun(huge, 0.0, std::numeric_limits<double>::infinity(), tileBytes, terms, plan));
    EXPECT_TRUE(plan.byTiles);
}

TEST(RunPlan, TheBudgetIsWhatIsAskedOrThreeQuartersOfWhatIsAvailableAndNeverMore) {
    EXPECT_EQ(memoryBudget(std::nullopt, 4000), 3000.0);
    EXPECT_EQ(memoryBudget(2000.0, 4000), 2000.0);
    EXPECT_EQ(memoryBudget(1e300, 4000), 4000.0);
    EXPECT_EQ(memoryBudget(1e300, std::nullopt), 1e300);
    EXPECT_TRUE(std::isinf(memoryBudget(std::nullopt, std::nullopt)));
}

}  // namespace
}  // namespace blocknlm
