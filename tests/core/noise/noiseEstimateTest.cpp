#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/noise/noiseEstimate.h"
#include "synthetic/phantom.h"

namespace blocknlm {
namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The 64^3 phantom at 3 % noise as a scanner stores it, in integers.
std::vector<double> integerPhantom() {
    std::vector<double> samples = makePhantom({64, 64, 64, 3.0, 7}).noisy;
    for (double& sample : samples) sample = std::round(sample);
    return samples;
}

TEST(RicianCorrection, FallsFromOneAtHighSnrToTheRayleighLimit) {
    EXPECT_NEAR(ricianCorrectionFactor(0.0), 2.0 - std::numbers::pi / 2.0, 1e-12);  // Rayleigh variance
    EXPECT_NEAR(ricianCorrectionFactor(50.0), 1.0, 1e-12);
    EXPECT_NEAR(ricianCorrectionFactor(20.0), 1.0, 2e-3);
    double previous = 0.0;
    for (double theta = 0.0; theta < 40.0; theta += 0.5) {
        const double xi = ricianCorrectionFactor(theta);
        EXPECT_GE(xi, previous - 1e-12) << theta;
        previous = xi;
    }
}

TEST(NoiseEstimate, RecoversTheNoiseOfAPhantom) {
    const Phantom phantom = makePhantom({80, 80, 80, 4.0, 11});
    const NoiseEstimate estimate = estimateNoise(phantom.noisy.data(), 80, 80, 80, true);
    EXPECT_EQ(estimate.failure, "");
    EXPECT_NEAR(estimate.sigma, 4.0, 0.4);
}

// A mask, where given, is the object: the estimate on the phantom's tissue
// is right whatever the threshold would have said, a mask on the
// background alone sees only the background's Rayleigh noise, and a mask
// without a whole 2x2x2 block is refused.
TEST(NoiseEstimate, AMaskIsTheObject) {
    const int n = 64;
    const Phantom phantom = makePhantom({n, n, n, 4.0, 13});
    const std::size_t plane = static_cast<std::size_t>(n) * n;
    const PlaneReader samples = [&](int first, int) { return phantom.noisy.data() + first * plane; };
    const auto maskOf = [&](auto inside) {
        std::vector<unsigned char> mask(phantom.clean.size());
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = inside(i);
        return mask;
    };
    const std::vector<unsigned char> tissue = maskOf([&](std::size_t i) { return phantom.clean[i] > 40.0; });
    const std::vector<unsigned char> background = maskOf([&](std::size_t i) { return phantom.clean[i] == 0.0; });
    const std::vector<unsigned char> checkerboard = maskOf([&](std::size_t i) { return i % 2 == 0; });
    const auto estimateWith = [&](const std::vector<unsigned char>& mask) {
        const ObjectReader object = [&](int first, int) { return mask.data() + first * plane; };
        return estimateNoise(samples, n, n, n, true, &object);
    };
    const NoiseEstimate onTissue = estimateWith(tissue);
    EXPECT_EQ(onTissue.failure, "");
    EXPECT_NEAR(onTissue.sigma, 4.0, 0.4);
    EXPECT_GT(onTissue.signalToNoise, 10.0);
    const NoiseEstimate onBackground = estimateWith(background);
    EXPECT_LT(onBackground.signalToNoise, 3.0) << "the background is its own object";
    EXPECT_EQ(estimateWith(checkerboard).failure, "its mask holds no 2x2x2 block of finite samples");
}

// A few saturated or dead voxels once stretched Otsu's histogram until the
// threshold separated them from everything else, and sigma came from them.
TEST(NoiseEstimate, SaturatedVoxelsMoveNeitherSigmaNorTheObject) {
    struct Case {
        const char* name;
        int voxels;
        double value;
        bool rician;
    };
    const Case cases[] = {
        {"100 voxels saturated at 32767", 100, 32767.0, true},
        {"150 voxels at 32767, 0.46 % of the blocks", 150, 32767.0, true},
        {"100 dead voxels at -32768", 100, -32768.0, false},
        {"one hot voxel at 1e6", 1, 1e6, true},
    };
    const std::vector<double> clean = integerPhantom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NoiseEstimate reference = estimateNoise(clean.data(), 64, 64, 64, c.rician);
        ASSERT_EQ(reference.failure, "");
        std::vector<double> samples = clean;
        std::mt19937_64 generator(5);
        for (int k = 0; k < c.voxels; ++k) samples[generator() % samples.size()] = c.value;
        const NoiseEstimate estimate = estimateNoise(samples.data(), 64, 64, 64, c.rician);
        EXPECT_EQ(estimate.failure, "");
        EXPECT_NEAR(estimate.sigma, reference.sigma, 0.01 * reference.sigma);
        // The same object: its size and its mean signal stay put.
        EXPECT_NEAR(estimate.signalToNoise, reference.signalToNoise, 0.01 * reference.signalToNoise);
        EXPECT_NEAR(static_cast<double>(estimate.coefficients), static_cast<double>(reference.coefficients),
                    0.03 * static_cast<double>(reference.coefficients));
    }
}

// The estimator is handed NaN and infinities as read; every block holding
// one is left out, and nothing else.
TEST(NoiseEstimate, NonFiniteSamplesAreLeftOut) {
    struct Case {
        const char* name;
        double values[2];  // alternated over the non-finite voxels
    };
    const Case cases[] = {
        {"NaN", {notANumber, notANumber}},
        {"+Inf", {infinity, infinity}},
        {"-Inf", {-infinity, -infinity}},
        {"NaN and +Inf", {notANumber, infinity}},
    };
    const std::vector<double> clean = makePhantom({64, 64, 64, 3.0, 7}).noisy;
    const NoiseEstimate reference = estimateNoise(clean.data(), 64, 64, 64, true);
    // The first 32 slices, a whole number of block layers, alone.
    const NoiseEstimate lowerHalf = estimateNoise(clean.data(), 64, 64, 32, true);
    ASSERT_EQ(reference.failure, "");
    ASSERT_EQ(lowerHalf.failure, "");
    const std::size_t slice = 64 * 64;
    for (const Case& c : cases) {
        {
            SCOPED_TRACE(std::string(c.name) + " in 10 % of the voxels, scattered");
            std::vector<double> samples = clean;
            std::mt19937_64 generator(6);
            int next = 0;
            for (double& sample : samples)
                if (generator() % 10 == 0) sample = c.values[next++ % 2];
            const NoiseEstimate estimate = estimateNoise(samples.data(), 64, 64, 64, true);
            EXPECT_EQ(estimate.failure, "");
            EXPECT_NEAR(estimate.sigma, reference.sigma, 0.06 * reference.sigma);
            // About 0.9^8 = 43 % of the blocks are whole, and nearly as large
            // a part of them passes the edge test as of the whole volume's:
            // their neighbours must not be lost with them.
            EXPECT_GT(static_cast<double>(estimate.coefficients), 0.38 * static_cast<double>(reference.coefficients));
        }
        for (std::size_t firstSlice : {32u, 33u}) {
            SCOPED_TRACE(std::string(c.name) + " from slice " + std::to_string(firstSlice) + " up");
            std::vector<double> samples = clean;
            int next = 0;
            for (std::size_t i = firstSlice * slice; i < samples.size(); ++i) samples[i] = c.values[next++ % 2];
            const NoiseEstimate estimate = estimateNoise(samples.data(), 64, 64, 64, true);
            EXPECT_EQ(estimate.failure, "");
            EXPECT_EQ(estimate.sigma, lowerHalf.sigma);
            EXPECT_EQ(estimate.signalToNoise, lowerHalf.signalToNoise);
            EXPECT_EQ(estimate.coefficients, lowerHalf.coefficients);
        }
    }
}

// A NaN in every tenth voxel falls on the same corners of the blocks in
// every row: 60 % of the blocks of a 64^3 volume are unusable, and most of the
// others have no usable neighbour along some axis. The edge test then looks
// one block further (it once took sigma 23 % high, the object's edges in it);
// in a 48^3 volume no block has a usable block within two along any axis, and
// the estimate is the first round's, over the object of Otsu's split of the
// means, as before (not over the dim tissue too, 50 % high).
TEST(NoiseEstimate, ANaNInEveryTenthVoxelLeavesTheEdgeTestItsBlocks) {
    struct Case {
        int n;
        double tolerance;  // relative, against the phantom's sigma
    };
    for (const Case& c : {Case{64, 0.12}, Case{48, 0.35}}) {
        SCOPED_TRACE(std::to_string(c.n) + "^3");
        std::vector<double> samples = makePhantom({c.n, c.n, c.n, 3.0, 7}).noisy;
        for (std::size_t i = 0; i < samples.size(); i += 10) samples[i] = notANumber;
        const NoiseEstimate estimate = estimateNoise(samples.data(), c.n, c.n, c.n, true);
        EXPECT_EQ(estimate.failure, "");
        EXPECT_NEAR(estimate.sigma, 3.0, c.tolerance * 3.0);
    }
}

// The phantom made harder in the two ways real heads are: a receive coil's
// bias field, 1 + 8 r^2 (9 times brighter at the faces than at the centre),
// and a bright rim around the head like the fat of the scalp, thin and
// uneven. Under the field every block's mean changes faster than the edge
// bound, and Otsu's split of the means fell inside the tissue, between its
// bright rim and the dim centre: sigma came out 22-25 % high (7 % low at
// 9 %). A rim brighter than the brain drew the split up to itself, and sigma
// came from the rim's edges: 12-19 % high, 82 % under the field too.
TEST(NoiseEstimate, ABiasFieldOrABrightRimLeavesSigmaRight) {
    enum class Change { none, biasField, brightRim, both };
    struct Case {
        const char* name;
        Change change;
        int n;
        double noisePercent;
        bool rician;
        double tolerance;  // relative
    };
    const Case cases[] = {
        {"the phantom as it is, 3 %", Change::none, 96, 3.0, true, 0.02},
        // Small and noisy: the thin dim layers (skull, fluid) of an SNR below
        // dimTissueSignalToNoise pass the edge test, and took sigma 6 % high.
        {"the phantom as it is, 48^3 at 9 %", Change::none, 48, 9.0, true, 0.04},
        {"bias field of 9, 3 %", Change::biasField, 96, 3.0, true, 0.03},
        {"bias field of 9, 1 %, Gaussian", Change::biasField, 96, 1.0, false, 0.03},
        {"bias field of 9, 9 %", Change::biasField, 96, 9.0, true, 0.03},
        {"a bright rim, 3 %", Change::brightRim, 96, 3.0, true, 0.03},
        {"a bright rim, 9 %", Change::brightRim, 96, 9.0, true, 0.03},
        {"a bright rim under a bias field, 3 %", Change::both, 96, 3.0, true, 0.03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.n;
        const Phantom phantom = makePhantom({n, n, n, 0.0, 1});
        std::vector<double> samples(phantom.clean.size());
        std::mt19937_64 generator(17);
        std::normal_distribution<double> normal(0.0, 1.0);
        const double sigma = c.noisePercent;
        const auto u = [&](int k) { return (k - (n - 1) / 2.0) / (n / 2.0); };
        std::size_t i = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x, ++i) {
                    double clean = phantom.clean[i];
                    if (c.change == Change::brightRim || c.change == Change::both) {
                        // Just outside the scalp (semi-axes 0.92, 0.95, 0.88 of the half extent): a shell
                        // 2 voxels thick, 3 to 5 times the white matter, varying around the head.
                        const double a = u(x) / 0.92, b = u(y) / 0.95, d = u(z) / 0.88;
                        const double r = std::sqrt(a * a + b * b + d * d);
                        if (r > 1.0 && r < 1.0 + 2.0 / (0.9 * n / 2.0))
                            clean = 400.0 + 100.0 * std::sin(7.0 * std::atan2(b, a) + 3.0 * d);
                    }
                    if (c.change == Change::biasField || c.change == Change::both)
                        clean *= 1.0 + 8.0 * (u(x) * u(x) + u(y) * u(y) + u(z) * u(z));
                    const double real = clean + sigma * normal(generator), imaginary = sigma * normal(generator);
                    samples[i] = c.rician ? std::hypot(real, imaginary) : real;
                }
        const NoiseEstimate estimate = estimateNoise(samples.data(), n, n, n, c.rician);
        EXPECT_EQ(estimate.failure, "");
        EXPECT_NEAR(estimate.sigma / sigma, 1.0, c.tolerance) << estimate.sigma / sigma;
    }
}

// A slice or a line uses the detail band of its own axes, scaled so that
// white noise of sigma gives coefficients of deviation sigma.
TEST(NoiseEstimate, ThinInputsAreEstimatedOnTheirOwnAxes) {
    struct Case {
        const char* name;
        int nx, ny, nz;
        bool phantom;      // otherwise white Gaussian noise of deviation 2 around 100
        double tolerance;  // relative
    };
    const Case cases[] = {
        {"white noise, 256x256 axial slice", 256, 256, 1, false, 0.03},
        {"white noise, 256x1x256 coronal slice", 256, 1, 256, false, 0.03},
        {"white noise, line of 65536 along x", 65536, 1, 1, false, 0.03},
        {"white noise, line of 65536 along z", 1, 1, 65536, false, 0.03},
        {"phantom, 256x256 axial slice", 256, 256, 1, true, 0.1},
        {"phantom, 128x1x128 coronal slice", 128, 1, 128, true, 0.1},
        {"phantom, line of 20000 along x", 20000, 1, 1, true, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> samples;
        double sigma = 2.0;
        if (c.phantom) {
            const Phantom phantom = makePhantom({c.nx, c.ny, c.nz, 4.0, 7});
            samples = phantom.noisy;
            sigma = phantom.sigma;
        } else {
            std::mt19937_64 generator(3);
            std::normal_distribution<double> noise(100.0, sigma);
            samples.resize(static_cast<std::size_t>(c.nx) * c.ny * c.nz);
            for (double& sample : samples) sample = noise(generator);
        }
        const NoiseEstimate estimate = estimateNoise(samples.data(), c.nx, c.ny, c.nz, c.phantom);
        EXPECT_EQ(estimate.failure, "");
        EXPECT_NEAR(estimate.sigma, sigma, c.tolerance * sigma);
    }
}

// Inputs without a usable estimate are refused with the reason, never
// answered with a sigma of 0 or one taken from nothing.
TEST(NoiseEstimate, RefusesWhatItCannotEstimate) {
    // Deterministic noise in [-1, 1] from the coordinates.
    static constexpr auto jitter = [](int x, int y, int z) {
        std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15u ^ static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Fu ^
                          static_cast<std::uint64_t>(z) * 0x165667B19E3779F9u;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9u;
        h ^= h >> 32;
        return static_cast<double>(h >> 11) / 4503599627370496.0 - 1.0;
    };
    struct Case {
        const char* name;
        int nx, ny, nz;
        double (*value)(int x, int y, int z);
        const char* failure;
    };
    const Case cases[] = {
        {"all zero", 10, 10, 10, [](int, int, int) { return 0.0; }, "it is constant (every sample is 0)"},
        {"constant", 6, 5, 4, [](int, int, int) { return 5.5; }, "it is constant (every sample is 5.5)"},
        {"constant but for NaN", 8, 8, 8, [](int x, int, int) { return x == 0 ? notANumber : 2.0; },
         "it is constant (every finite sample is 2, the others are NaN or infinite)"},
        {"nothing finite", 4, 4, 4, [](int x, int, int) { return x % 2 ? notANumber : -infinity; },
         "it has no finite sample (every sample is NaN or infinite)"},
        {"a NaN in every block", 16, 16, 16,
         [](int x, int y, int z) { return x % 2 + y % 2 + z % 2 == 0 ? notANumber : jitter(x, y, z); },
         "none of its 512 blocks of 2x2x2 voxels are free of NaN and infinity, and the estimate needs at least 32"},
        {"one voxel", 1, 1, 1, [](int, int, int) { return 7.0; }, "it has only one voxel"},
        {"two voxels", 2, 1, 1, jitter,
         "it is too small: it has only 1 pair of neighbouring voxels, and the estimate needs at least 32"},
        {"8x8 image", 8, 8, 1, jitter,
         "it is too small: it has only 16 blocks of 2x2 voxels, and the estimate needs at least 32"},
        {"4x4x4 volume", 4, 4, 4, jitter,
         "it is too small: it has only 8 blocks of 2x2x2 voxels, and the estimate needs at least 32"},
        {"checkerboard: every block has the same mean", 16, 16, 16,
         [](int x, int y, int z) { return (x + y + z) % 2 ? 1.0 : -1.0; }, "it has no object voxels above the background"},
        {"an object of 8 blocks", 12, 12, 12,
         [](int x, int y, int z) { return x / 4 == 1 && y / 4 == 1 && z / 4 == 1 ? 100.0 : jitter(x, y, z); },
         "only 8 blocks of 2x2x2 voxels are above the background, and the estimate needs at least 32"},
        {"noise-free object", 16, 16, 16, [](int, int, int z) { return z < 8 ? 0.0 : 100.0; },
         "it shows no noise: most detail coefficients of its object are 0"},
    };
    for (const Case& c : cases) {
        std::vector<double> samples;
        for (int z = 0; z < c.nz; ++z)
            for (int y = 0; y < c.ny; ++y)
                for (int x = 0; x < c.nx; ++x) samples.push_back(c.value(x, y, z));
        for (bool rician : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (rician ? ", Rician" : ", Gaussian"));
            const NoiseEstimate estimate = estimateNoise(samples.data(), c.nx, c.ny, c.nz, rician);
            EXPECT_EQ(estimate.failure, c.failure);
            EXPECT_EQ(estimate.sigma, 0.0);
            EXPECT_EQ(estimate.magnitudeSigma, 0.0);
            EXPECT_EQ(estimate.signalToNoise, 0.0);
            EXPECT_EQ(estimate.coefficients, 0);
        }
    }
}

}  // namespace
}  // namespace blocknlm
