#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/ratioBounds.h"

namespace blocknlm {
namespace {

// Candidates within a few hundred ulps of every bound, where a division and a
// comparison with a threshold could disagree, and random ones besides.
TEST(RatioBounds, DecideExactlyAsTheDivisionsDoAtAndAroundEveryBound) {
    std::mt19937_64 generator(5);
    std::uniform_real_distribution<double> exponent(-4.9, 12.0);
    long long checked = 0, accepted = 0;
    for (int centre = 0; centre < 2000; ++centre) {
        const double centreMean = std::pow(10.0, exponent(generator));
        const double centreVariance = centre == 0 ? 1.0 : std::pow(10.0, exponent(generator));
        RatioBounds bounds;
        ASSERT_TRUE(ratioBoundsFor(centreMean, centreVariance, bounds));
        const double means[] = {centreMean / meanRatioMin, centreMean / meanRatioMax, centreMean};
        const double variances[] = {centreVariance / varianceRatioMin, centreVariance / varianceRatioMax, centreVariance};
        for (double mean : means)
            for (double variance : variances) {
                double m = mean, v = variance;
                for (int step = 0; step < 300; ++step) {
                    m = std::nextafter(m, 0.0);
                    v = std::nextafter(v, 0.0);
                }
                for (int step = 0; step < 600; ++step, ++checked) {
                    const bool expected = candidatePassesPreselection(centreMean, centreVariance, m, variance) &&
                                          candidatePassesPreselection(centreMean, centreVariance, mean, v);
                    const bool actual = candidatePassesBounds(bounds, m, variance) &&
                                        candidatePassesBounds(bounds, mean, v);
                    ASSERT_EQ(actual, expected) << "centre " << centreMean << ", " << centreVariance << "; candidate "
                                                << m << ", " << v;
                    ASSERT_EQ(candidatePassesBounds(bounds, m, v), candidatePassesPreselection(centreMean, centreVariance, m, v));
                    accepted += expected;
                    m = std::nextafter(m, INFINITY);
                    v = std::nextafter(v, INFINITY);
                }
            }
    }
    EXPECT_GT(accepted, checked / 10);  // both outcomes occur
    EXPECT_LT(accepted, checked);
}

// A mean ratio of exactly 0.95 or 1/0.95 and a variance ratio of exactly 0.5
// or 2 reject the candidate, as the divisions do.
TEST(RatioBounds, ARatioExactlyAtABoundIsRejected) {
    RatioBounds bounds;
    ASSERT_TRUE(ratioBoundsFor(0.95, 1.0, bounds));
    EXPECT_FALSE(candidatePassesBounds(bounds, 1.0, 1.0));  // mean ratio exactly 0.95
    ASSERT_TRUE(ratioBoundsFor(1.0, 2.0, bounds));
    EXPECT_FALSE(candidatePassesBounds(bounds, 0.95, 1.0));  // mean ratio exactly 1/0.95
    EXPECT_FALSE(candidatePassesBounds(bounds, 1.0, 1.0));   // variance ratio exactly 2
    ASSERT_TRUE(ratioBoundsFor(1.0, 0.5, bounds));
    EXPECT_FALSE(candidatePassesBounds(bounds, 1.0, 1.0));  // variance ratio exactly 0.5
    EXPECT_FALSE(candidatePassesBounds(bounds, 1.0, NAN));
    EXPECT_FALSE(ratioBoundsFor(INFINITY, 1.0, bounds));  // the caller divides instead
}

// The floor is folded into the lower bounds. Centres whose ratio bounds lie
// below the floor, above it, and across it (for the mean and the variance
// apart), against candidates at the floor and at each bound, an ulp either
// side, and the values that fail every comparison in their own way.
TEST(RatioBounds, TheFloorFoldedIntoTheLowerBoundsDecidesAsTheDivisionsDo) {
    struct Centre {
        const char* name;
        double mean, variance;
        bool meanFloorFolded, varianceFloorFolded;  // the floor above the ratio's bound
    };
    const Centre centres[] = {
        {"both bounds above the floor", 10.0, 4.0, false, false},
        {"the floor above both bounds", 1.02e-5, 1.5e-5, true, true},
        {"the floor above the mean's bound", 1.02e-5, 4.0, true, false},
        {"the floor above the variance's bound", 10.0, 1.5e-5, false, true},
        {"both bounds a hair above the floor", 1.06e-5, 2.01e-5, false, false},
    };
    const double denormal = std::numeric_limits<double>::denorm_min();
    for (const Centre& centre : centres) {
        RatioBounds bounds;
        ASSERT_TRUE(ratioBoundsFor(centre.mean, centre.variance, bounds)) << centre.name;
        EXPECT_EQ(bounds.meanAbove == preselectionFloor, centre.meanFloorFolded) << centre.name;
        EXPECT_EQ(bounds.varianceAbove == preselectionFloor, centre.varianceFloorFolded) << centre.name;
        const auto near = [&](double value) {
            return std::vector<double>{std::nextafter(value, 0.0), value, std::nextafter(value, INFINITY)};
        };
        std::vector<double> candidates = {NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, denormal, -denormal, -1.0,
                                          centre.mean, centre.variance};
        for (double edge : {preselectionFloor, bounds.meanAbove, bounds.meanBelow, bounds.varianceAbove,
                            bounds.varianceBelow, centre.mean / meanRatioMax, centre.variance / varianceRatioMax})
            for (double value : near(edge)) candidates.push_back(value);
        int accepted = 0;
        for (double mean : candidates)
            for (double variance : candidates) {
                const bool expected = candidatePassesPreselection(centre.mean, centre.variance, mean, variance);
                ASSERT_EQ(candidatePassesBounds(bounds, mean, variance), expected)
                    << centre.name << "; candidate " << mean << ", " << variance;
                accepted += expected;
            }
        EXPECT_GT(accepted, 0) << centre.name;
    }
}

}  // namespace
}  // namespace blocknlm
