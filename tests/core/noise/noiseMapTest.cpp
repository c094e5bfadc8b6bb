// The local noise map. Faults these tests catch: a map that flattens a sigma
// rising across the head or the bands of a g-factor along any axis, or
// invents a profile under uniform noise, a fit given up on a thin object, a
// global part that drifts from the global estimate (the scale's guard and
// the strength would then differ between the levels), a zero background
// left at 0 or NaN where the filter divides by the map, a mask whose outside
// still shapes the map, cells accepted from a caller that do not fit the
// volume, an air estimate that lags a sigma rising towards the corners, an
// air factor that reaches the object, and a global level's air factor that
// reaches tissue the object's threshold leaves out (a head's scalp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/noise/noiseEstimate.h"
#include "core/noise/noiseMap.h"
#include "core/noise/noiseMapCells.h"
#include "synthetic/phantom.h"

namespace blocknlm {
namespace {

// The mean of |map / truth - 1| over the voxels whose clean sample passes
// the test.
template <class Select>
double meanRelativeError(const NoiseMap& map, const PhantomSettings& settings, const Phantom& phantom,
                         Select select) {
    double sum = 0.0;
    long long count = 0;
    std::size_t i = 0;
    for (int z = 0; z < settings.nz; ++z)
        for (int y = 0; y < settings.ny; ++y)
            for (int x = 0; x < settings.nx; ++x, ++i)
                if (select(phantom.clean[i])) {
                    sum += std::fabs(map.at(x, y, z) / phantomNoiseSigma(settings, x, y, z) - 1.0);
                    ++count;
                }
    return sum / static_cast<double>(count);
}

// On the 128^3 phantom at 3 % noise: a sigma rising from 3 at the centre to
// 7.5 at the scalp is followed within 10 % over the brain's tissue (grey and
// white matter) and within 12 % over the whole head, scalp included; a
// uniform sigma comes back flat, within 3 %, and with a spread near 1.
TEST(NoiseMap, FollowsTheSigmaOfThePhantom) {
    struct Case {
        NoiseProfile profile;
        double brainError, headError, lowestSpread, highestSpread;
    } cases[] = {
        {NoiseProfile::rising, 0.10, 0.12, 1.3, 2.0},
        {NoiseProfile::uniform, 0.03, 0.03, 1.0, 1.1},
    };
    for (const Case& c : cases) {
        PhantomSettings settings{128, 128, 128, 3.0, 1};
        settings.noiseProfile = c.profile;
        const Phantom phantom = makePhantom(settings);
        const NoiseMapEstimate estimate = estimateNoiseMap(phantom.noisy.data(), 128, 128, 128, true);
        ASSERT_EQ(estimate.global.failure, "");
        EXPECT_LT(meanRelativeError(estimate.map, settings, phantom, [](double v) { return v > 60.0; }), c.brainError);
        EXPECT_LT(meanRelativeError(estimate.map, settings, phantom, [](double v) { return v > 1.0; }), c.headError);
        EXPECT_GE(estimate.spread, c.lowestSpread);
        EXPECT_LE(estimate.spread, c.highestSpread);
        EXPECT_GT(estimate.objectCells, 500);
        EXPECT_GT(estimate.airCells, 1000);  // the phantom's air is Rayleigh noise
    }
}

// The phantom's clean head at 128^3 under Rician noise of a known sigma(x),
// sigma0 = 3 % of the brightest tissue: the bands of a parallel-imaging
// g-factor, sigma0 (1 + 0.8 |cos(pi i / (n / 2))|) along the phase-encode
// axis (y, then z: the fit may not favour one axis), a rise towards the
// volume's corners, sigma0 (1 + 1.5 r^2), and sigma0 throughout. The bands
// and the rise are followed over the brain's tissue and the whole head within
// the bounds given (measured 5.6 / 7.0 % on the bands, 5.5 / 7.7 % on the
// rise, where a quadratic fit of the cells gave 7.5-9.7 / 9.1-11.0 % on the
// bands) with a spread that takes the map; uniform noise comes back flat
// (1.2 %), its spread near 1 (1.04), far below the threshold. Faults: a fit that cannot bend between the
// object's faces (a quadratic), one that follows only some axes, curves so
// soft that uniform noise passes for a profile.
TEST(NoiseMap, FollowsBandsAlongAnyAxisARiseAndAFlatSigma) {
    enum class Profile { bandsAlongY, bandsAlongZ, radial, uniform };
    struct Case {
        const char* name;
        Profile profile;
        double brainError, headError, lowestSpread, highestSpread;
    } cases[] = {
        {"bands along y", Profile::bandsAlongY, 0.065, 0.08, 1.3, 2.0},
        {"bands along z", Profile::bandsAlongZ, 0.065, 0.08, 1.3, 2.0},
        {"a rise", Profile::radial, 0.065, 0.09, 1.25, 2.0},
        {"uniform", Profile::uniform, 0.02, 0.02, 1.0, 1.08},
    };
    const int n = 128;
    const Phantom phantom = makePhantom({n, n, n, 0.0, 1});
    for (const Case& c : cases) {
        const auto sigmaAt = [&](int x, int y, int z) {
            const double sigma0 = 3.0;
            const auto band = [&](int i) { return 1.0 + 0.8 * std::fabs(std::cos(std::numbers::pi * i / (n / 2.0))); };
            const auto u = [&](int i) { return (i - (n - 1) / 2.0) / (n / 2.0); };
            switch (c.profile) {
                case Profile::bandsAlongY: return sigma0 * band(y);
                case Profile::bandsAlongZ: return sigma0 * band(z);
                case Profile::radial: return sigma0 * (1.0 + 1.5 * (u(x) * u(x) + u(y) * u(y) + u(z) * u(z)));
                case Profile::uniform: break;
            }
            return sigma0;
        };
        std::vector<double> samples(phantom.clean.size());
        std::mt19937_64 generator(11);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::size_t i = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x, ++i) {
                    const double sigma = sigmaAt(x, y, z);
                    samples[i] = std::hypot(phantom.clean[i] + sigma * normal(generator), sigma * normal(generator));
                }
        const NoiseMapEstimate estimate = estimateNoiseMap(samples.data(), n, n, n, true);
        ASSERT_EQ(estimate.global.failure, "") << c.name;
        ASSERT_GE(estimate.objectCells, static_cast<long long>(noiseMapCells::fewestCellsForAdditiveFit)) << c.name;
        double brainSum = 0.0, headSum = 0.0;
        long long brainCount = 0, headCount = 0;
        i = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x, ++i) {
                    const double error = std::fabs(estimate.map.at(x, y, z) / sigmaAt(x, y, z) - 1.0);
                    if (phantom.clean[i] > 1.0) headSum += error, ++headCount;
                    if (phantom.clean[i] > 60.0) brainSum += error, ++brainCount;
                }
        EXPECT_LT(brainSum / static_cast<double>(brainCount), c.brainError) << c.name;
        EXPECT_LT(headSum / static_cast<double>(headCount), c.headError) << c.name;
        EXPECT_GE(estimate.spread, c.lowestSpread) << c.name;
        EXPECT_LE(estimate.spread, c.highestSpread) << c.name;
    }
}

// A ball of tissue in air whose sigma rises from sigma0 at the centre to
// 5.5 sigma0 at the volume's corners (past 4 times the global estimate, the
// bound a block of air once had to stay below), or is sigma0 throughout.
// Away from the object the map is noiseMapAirFactor times the air's sigma,
// within 4 % on average and 5 % at the corner cells (measured 2.2 % and
// 1.5 %); on the ball and in the air within 3 voxels of it the air's factor
// is not there: the map is sigma itself, within 8 % on average (measured
// 6.5 %: the near air is some 5 % low) and nowhere 20 % above it. Faults: a bound on the air's brightness at a fixed
// multiple of the global sigma (the corners 10-20 % low), a weighted mean
// at the grid's faces that lags the rise, a factor that reaches the object.
TEST(NoiseMap, TheAirFollowsItsOwnSigmaAndIsFilteredHarder) {
    const int n = 128;
    const double sigma0 = 2.0;
    for (bool rising : {true, false}) {
        std::vector<double> samples(static_cast<std::size_t>(n) * n * n), sigma(samples.size());
        std::vector<double> distance(samples.size());  // from the ball's surface, in voxels, negative inside
        std::mt19937_64 generator(rising ? 5 : 6);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::size_t i = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x, ++i) {
                    const double u[3] = {(x - (n - 1) / 2.0) / (n / 2.0), (y - (n - 1) / 2.0) / (n / 2.0),
                                         (z - (n - 1) / 2.0) / (n / 2.0)};
                    const double r2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
                    distance[i] = (std::sqrt(r2) - 0.5) * n / 2.0;
                    sigma[i] = sigma0 * (rising ? 1.0 + 1.5 * r2 : 1.0);
                    const double clean = distance[i] < 0.0 ? 100.0 + 20.0 * u[0] : 0.0;
                    samples[i] = std::hypot(clean + sigma[i] * normal(generator), sigma[i] * normal(generator));
                }
        const NoiseMapEstimate estimate = estimateNoiseMap(samples.data(), n, n, n, true);
        ASSERT_EQ(estimate.global.failure, "");
        double farSum = 0.0, nearSum = 0.0, nearHighest = 0.0, cornerSum = 0.0;
        long long farCount = 0, nearCount = 0;
        i = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x, ++i) {
                    const double ratio = estimate.map.at(x, y, z) / sigma[i];
                    if (distance[i] <= 3.0) {
                        nearSum += std::fabs(ratio - 1.0);
                        nearHighest = std::max(nearHighest, ratio);
                        ++nearCount;
                    }
                    if (distance[i] > 24.0) {
                        farSum += std::fabs(ratio / noiseMapAirFactor - 1.0);
                        ++farCount;
                    }
                    // The corner cells' centres: beyond them the map is constant.
                    const auto outermost = [&](int c) { return c == 3 || c == n - 4; };
                    const bool corner = outermost(x) && outermost(y) && outermost(z);
                    if (corner) cornerSum += std::fabs(ratio / noiseMapAirFactor - 1.0);
                }
        EXPECT_LT(farSum / static_cast<double>(farCount), 0.04) << rising;
        EXPECT_LT(cornerSum / 8.0, 0.05) << rising;
        EXPECT_LT(nearSum / static_cast<double>(nearCount), 0.08) << rising;
        EXPECT_LT(nearHighest, 1.2) << rising;
        if (rising) {
            EXPECT_GT(5.5 * sigma0, 4.0 * estimate.global.sigma);
        }
    }
}

// The factors on the global strength (clearAir): a ball of tissue in air of
// uniform sigma, with a shell of dim tissue (the scalp of a head with its
// skull: 12 sigma, which the object's threshold leaves out) 12 to 16 voxels
// beyond it. The factor is noiseMapAirFactor in the far air (beyond 40
// voxels, but where the shell's guard reaches), and exactly 1
// on the ball, within 4 voxels of it and on the shell, where the map's own
// factor does reach (its cells' air blocks pass the Rayleigh tests, and the
// shell is no object). Gaussian data and an exactly zero background have no
// clear air. Faults: a factor taken from the map's cells unguarded (the
// shell), one that reaches the object, one where the air is no noise.
TEST(NoiseMap, TheClearAirSparesTissueOutsideTheObject) {
    const int n = 96;
    const double sigma0 = 2.0;
    struct Case {
        const char* name;
        bool rician, zeroAir;
        long long clearAirCells;  // at least
    } cases[] = {
        {"rician", true, false, 100},
        {"gaussian", false, false, 0},
        {"a zero background", true, true, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> samples(static_cast<std::size_t>(n) * n * n), distance(samples.size());
        std::mt19937_64 generator(11);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::size_t i = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x, ++i) {
                    const double u[3] = {x - (n - 1) / 2.0, y - (n - 1) / 2.0, z - (n - 1) / 2.0};
                    distance[i] = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) - 18.0;
                    const bool shell = distance[i] > 12.0 && distance[i] < 16.0;
                    const double clean = distance[i] < 0.0 ? 100.0 + u[0] : shell ? 12.0 * sigma0 : 0.0;
                    if (c.zeroAir && clean == 0.0) continue;
                    samples[i] = c.rician ? std::hypot(clean + sigma0 * normal(generator), sigma0 * normal(generator))
                                          : clean + sigma0 * normal(generator);
                }
        const NoiseMapEstimate estimate = estimateNoiseMap(samples.data(), n, n, n, c.rician);
        ASSERT_EQ(estimate.global.failure, "") << c.name;
        EXPECT_EQ(estimate.clearAir.empty(), c.clearAirCells == 0) << c.name;
        if (c.clearAirCells == 0) {
            EXPECT_EQ(estimate.clearAirCells, 0) << c.name;
            continue;
        }
        EXPECT_GE(estimate.clearAirCells, c.clearAirCells) << c.name;
        long long far = 0, farCleared = 0, nearOff = 0, mapOnShell = 0;
        i = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x, ++i) {
                    const double factor = estimate.clearAir.at(x, y, z);
                    const bool shell = distance[i] > 12.0 && distance[i] < 16.0;
                    if (distance[i] <= 4.0 || shell) nearOff += factor != 1.0;
                    if (distance[i] > 40.0) {
                        ++far;
                        farCleared += factor == noiseMapAirFactor;
                    }
                    if (shell && estimate.map.at(x, y, z) > 1.2 * estimate.global.sigma) ++mapOnShell;
                }
        EXPECT_EQ(nearOff, 0) << c.name << ": the factor reaches the ball or the shell";
        // The shell's cells and their neighbours keep 1, and the factor rises
        // across the next cell: measured 92 % cleared beyond 40 voxels.
        EXPECT_GT(static_cast<double>(farCleared), 0.9 * static_cast<double>(far)) << c.name << ": the far air is not cleared";
        EXPECT_GT(mapOnShell, 0) << c.name << ": the shell does not test the guard";
    }
}

// Whatever the volume, the map's global part is estimateNoise's result to
// the bit, and a refused estimate leaves the map empty.
TEST(NoiseMap, ItsGlobalPartIsTheGlobalEstimate) {
    const Phantom phantom = makePhantom({40, 36, 30, 4.0, 3});
    std::vector<double> withNaN = phantom.noisy;
    for (std::size_t i = 0; i < withNaN.size(); i += 97) withNaN[i] = std::numeric_limits<double>::quiet_NaN();
    const Phantom odd = makePhantom({17, 9, 13, 5.0, 5});
    const Phantom slice = makePhantom({48, 40, 1, 3.0, 9});
    const std::vector<double> constant(1000, 2.0);
    struct Case {
        const char* name;
        const std::vector<double>& samples;
        int nx, ny, nz;
        bool rician;
    } cases[] = {
        {"rician", phantom.noisy, 40, 36, 30, true},       {"gaussian", phantom.noisy, 40, 36, 30, false},
        {"NaN samples", withNaN, 40, 36, 30, true},        {"odd extents", odd.noisy, 17, 9, 13, true},
        {"a slice", slice.noisy, 48, 40, 1, true},         {"constant", constant, 10, 10, 10, true},
    };
    for (const Case& c : cases) {
        const NoiseEstimate global = estimateNoise(c.samples.data(), c.nx, c.ny, c.nz, c.rician);
        const NoiseMapEstimate mapped = estimateNoiseMap(c.samples.data(), c.nx, c.ny, c.nz, c.rician);
        EXPECT_EQ(mapped.global.failure, global.failure) << c.name;
        EXPECT_EQ(mapped.global.sigma, global.sigma) << c.name;
        EXPECT_EQ(mapped.global.magnitudeSigma, global.magnitudeSigma) << c.name;
        EXPECT_EQ(mapped.global.signalToNoise, global.signalToNoise) << c.name;
        EXPECT_EQ(mapped.global.coefficients, global.coefficients) << c.name;
        EXPECT_EQ(mapped.map.empty(), !global.failure.empty()) << c.name;
    }
}

// A skull-stripped brain, exactly 0 outside: there is no noise to measure
// there, and the map is filled from the brain, positive and finite at every
// voxel (the filter divides by it), near the brain's sigma.
TEST(NoiseMap, AZeroBackgroundIsFilledFromTheObject) {
    PhantomSettings settings{64, 64, 64, 3.0, 2};
    const Phantom phantom = makePhantom(settings);
    std::vector<double> stripped = phantom.noisy;
    for (std::size_t i = 0; i < stripped.size(); ++i)
        if (phantom.clean[i] < 60.0) stripped[i] = 0.0;
    for (bool rician : {true, false}) {
        const NoiseMapEstimate estimate = estimateNoiseMap(stripped.data(), 64, 64, 64, rician);
        ASSERT_EQ(estimate.global.failure, "");
        EXPECT_EQ(estimate.airCells, 0);
        EXPECT_GT(estimate.filledCells, 0);
        for (int z = 0; z < 64; ++z)
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    const double value = estimate.map.at(x, y, z);
                    ASSERT_TRUE(value > 0.0 && std::isfinite(value)) << x << "," << y << "," << z;
                    EXPECT_GE(value, estimate.lowest);
                    EXPECT_LE(value, estimate.highest);
                }
        EXPECT_NEAR(estimate.map.at(0, 0, 0), 3.0, 0.45) << rician;
        EXPECT_NEAR(estimate.map.at(32, 32, 32), 3.0, 0.45) << rician;
    }
}

// With a mask the map is the mask's: a volume whose left half has sigma 2 and
// right half sigma 6, masked to its left half, has a map near 2 throughout.
TEST(NoiseMap, WithAMaskItIsEstimatedInsideIt) {
    const int n = 48;
    std::vector<double> samples(static_cast<std::size_t>(n) * n * n);
    std::vector<unsigned char> inside(samples.size());
    std::mt19937_64 generator(4);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::size_t i = 0;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x, ++i) {
                const bool left = x < n / 2;
                samples[i] = 100.0 + (left ? 2.0 : 6.0) * normal(generator);
                inside[i] = left;
            }
    const std::size_t plane = static_cast<std::size_t>(n) * n;
    const PlaneReader planes = [&](int first, int) { return samples.data() + first * plane; };
    const ObjectReader mask = [&](int first, int) { return inside.data() + first * plane; };
    const NoiseMapEstimate estimate = estimateNoiseMap(planes, n, n, n, false, &mask);
    ASSERT_EQ(estimate.global.failure, "");
    EXPECT_GT(estimate.lowest, 1.6);
    EXPECT_LT(estimate.highest, 2.4);
    EXPECT_EQ(estimate.airCells, 0);
}

TEST(NoiseMap, CellsFromACallerMustFitTheVolume) {
    const Extents volume{20, 17, 1};
    int expected[3];
    noiseMapCellCounts(volume, expected);
    EXPECT_EQ(expected[0], 3);  // 10 blocks of 2 voxels, 4 blocks a cell
    EXPECT_EQ(expected[1], 2);
    EXPECT_EQ(expected[2], 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int cells[3];
        std::vector<double> values;
        std::string failure;
    } cases[] = {
        {{3, 2, 1}, {1, 2, 3, 4, 5, 6}, ""},
        {{2, 2, 1}, {1, 2, 3, 4}, "its cells are 2x2x1, but a volume of 20x17x1 voxels has 3x2x1"},
        {{3, 2, 1}, {1, 2, 3, 4, 5}, "it holds 5 values for 6 cells"},
        {{3, 2, 1}, {1, 2, 3, 0, 5, 6}, "its values must be positive and finite, and one is 0"},
        {{3, 2, 1}, {1, 2, 3, nan, 5, 6}, "its values must be positive and finite, and one is nan"},
        {{3, 2, 1}, {1, 2, 3, 100, 5, 6}, ""},
        {{3, 2, 1}, {1, 2, 3, 100.5, 5, 6},
         "its values lie within a factor of 10 of the global sigma either way, so they span at most 100 times, but "
         "these span from 1 to 100.5"},
        {{3, 2, 1}, {1e308, 1e308, 1e308, 1e308, 1e308, 1e308},
         "its values must be at most a quarter of the largest double, and one is 1e+308"},
    };
    for (const Case& c : cases) {
        const NoiseMapCells result = noiseMapFromCells(volume, c.cells, c.values);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.map.empty(), !c.failure.empty());
    }
    // Cell centres lie at 3.5, 11.5, 19.5 voxels: the first corner takes its
    // cell's value, the last lies 15/16 of the way from the cell before to
    // its own along x, and every voxel lies within the cells' range.
    const NoiseMapCells made = noiseMapFromCells(volume, expected, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(made.map.at(0, 0, 0), 1.0);
    EXPECT_EQ(made.map.at(19, 16, 0), 5.0 / 16.0 + 6.0 * 15.0 / 16.0);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 20; ++x) {
            EXPECT_GE(made.map.at(x, y, 0), 1.0);
            EXPECT_LE(made.map.at(x, y, 0), 6.0);
        }
}

// Scaling the samples by a power of two scales every step of the estimate
// exactly, so the map follows to the bit, far from 1 either way; a line of
// samples near the largest double still gives a finite, positive map.
TEST(NoiseMap, FollowsTheSamplesScaleToTheBit) {
    // The smaller takes the quadratic fit, the larger the additive one.
    for (const PhantomSettings& size : {PhantomSettings{48, 40, 36, 3.0, 6}, PhantomSettings{128, 120, 112, 3.0, 6}}) {
        PhantomSettings settings = size;
        settings.noiseProfile = NoiseProfile::rising;
        const Phantom phantom = makePhantom(settings);
        const int nx = settings.nx, ny = settings.ny, nz = settings.nz;
        for (bool rician : {true, false})
            for (int exponent : {300, -300}) {
                std::vector<double> scaled = phantom.noisy;
                for (double& v : scaled) v = std::ldexp(v, exponent);
                const NoiseMapEstimate plain = estimateNoiseMap(phantom.noisy.data(), nx, ny, nz, rician);
                const NoiseMapEstimate estimate = estimateNoiseMap(scaled.data(), nx, ny, nz, rician);
                EXPECT_EQ(plain.objectCells >= static_cast<long long>(noiseMapCells::fewestCellsForAdditiveFit),
                          nx > 100);
                ASSERT_EQ(estimate.map.sigma.size(), plain.map.sigma.size());
                for (std::size_t c = 0; c < plain.map.sigma.size(); ++c)
                    ASSERT_EQ(estimate.map.sigma[c], std::ldexp(plain.map.sigma[c], exponent))
                        << nx << " " << rician << " " << exponent;
                EXPECT_EQ(estimate.spread, plain.spread);
            }
    }
    std::vector<double> huge(400);
    std::mt19937_64 generator(8);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& v : huge) v = 4e307 * normal(generator);
    const NoiseMapEstimate estimate = estimateNoiseMap(huge.data(), 400, 1, 1, false);
    ASSERT_EQ(estimate.global.failure, "");
    for (int x = 0; x < 400; ++x) ASSERT_TRUE(std::isfinite(estimate.map.at(x, 0, 0)) && estimate.map.at(x, 0, 0) > 0.0);
}

// Samples so close together that Otsu's bins would have no width (all of
// them denormals) are estimated or refused, never read out of bounds.
TEST(NoiseMap, DenormalSamplesAreRefusedNotRead) {
    std::vector<double> samples(16 * 16 * 16);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::ldexp(static_cast<double>(i % 7 + 1), -1060);
    const NoiseMapEstimate estimate = estimateNoiseMap(samples.data(), 16, 16, 16, true);
    const NoiseEstimate global = estimateNoise(samples.data(), 16, 16, 16, true);
    EXPECT_EQ(estimate.global.failure, global.failure);
    EXPECT_EQ(estimate.map.empty(), !global.failure.empty());
}

// Thin volumes have cells of fewer blocks: a line, a slab two voxels deep and
// a rod of 4x4 voxels whose noise rises along x get a map that rises too; so
// do slabs of one and of three cells (too few along z for the additive fit's
// curve to bend, too few for a quadratic along z), which the additive fit
// takes (1024 and 3072 object cells).
TEST(NoiseMap, ThinVolumesGetAMapOfTheirOwn) {
    struct Case {
        int nx, ny, nz;
    } cases[] = {{4000, 1, 1}, {160, 160, 2}, {1024, 4, 4}, {256, 256, 8}, {256, 256, 20}};
    for (const Case& c : cases) {
        std::vector<double> samples(static_cast<std::size_t>(c.nx) * c.ny * c.nz);
        std::mt19937_64 generator(9);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::size_t i = 0;
        for (int z = 0; z < c.nz; ++z)
            for (int y = 0; y < c.ny; ++y)
                for (int x = 0; x < c.nx; ++x, ++i) samples[i] = 100.0 + (1.0 + 2.0 * x / c.nx) * normal(generator);
        const NoiseMapEstimate estimate = estimateNoiseMap(samples.data(), c.nx, c.ny, c.nz, false);
        ASSERT_EQ(estimate.global.failure, "") << c.nx;
        EXPECT_GT(estimate.objectCells, 0) << c.nx;
        EXPECT_GT(estimate.map.at(c.nx - 1, 0, 0) / estimate.map.at(0, 0, 0), 1.8) << c.nx;
    }
}

// An object one cell thick inside a thicker volume (a slab of tissue 8
// voxels deep in 32, on a dark background, 1024 object cells) whose noise
// rises along x: too few planes along z for a curve there, which must not
// give the fit up (the cells' own estimates then scatter by 23 % along y);
// the map rises along x, within 7 % (measured 5 % low at most, as the cells'
// own estimates are), and is flat along y within 6 % (measured 3.9 %: a
// plane along y holds 32 cells only).
TEST(NoiseMap, AnObjectOneCellThickIsStillFitted) {
    const int nx = 256, ny = 256, nz = 32;
    std::vector<double> samples(static_cast<std::size_t>(nx) * ny * nz);
    std::mt19937_64 generator(12);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::size_t i = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x, ++i) {
                const double clean = z >= 8 && z < 16 ? 100.0 : 0.0;
                samples[i] = clean + (1.0 + 2.0 * x / nx) * normal(generator);
            }
    const NoiseMapEstimate estimate = estimateNoiseMap(samples.data(), nx, ny, nz, false);
    ASSERT_EQ(estimate.global.failure, "");
    ASSERT_GE(estimate.objectCells, static_cast<long long>(noiseMapCells::fewestCellsForAdditiveFit));
    EXPECT_GT(estimate.map.at(nx - 1, ny / 2, 12) / estimate.map.at(0, ny / 2, 12), 2.2);
    for (int x : {nx / 4, nx / 2, 3 * nx / 4}) {
        double low = estimate.map.at(x, 0, 12), high = low;
        for (int y = 0; y < ny; ++y) {
            low = std::min(low, estimate.map.at(x, y, 12));
            high = std::max(high, estimate.map.at(x, y, 12));
        }
        EXPECT_LT(high / low, 1.06) << x;
        const double sigma = 1.0 + 2.0 * x / nx;
        EXPECT_NEAR(estimate.map.at(x, ny / 2, 12), sigma, 0.07 * sigma) << x;
    }
}

}  // namespace
}  // namespace blocknlm
