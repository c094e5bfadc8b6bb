#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "cli/noiseEstimate.h"
#include "cli/phantom.h"

namespace blocknlm::cli {
namespace {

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

TEST(NoiseEstimate, GaussianNoiseOnAPhantomAndDegenerateVolumes) {
    const Phantom phantom = makePhantom({80, 80, 80, 4.0, 11});
    EXPECT_NEAR(estimateNoise(phantom.noisy.data(), 80, 80, 80, true).sigma, 4.0, 0.4);
    const std::vector<double> flat(1000, 0.0);
    EXPECT_EQ(estimateNoise(flat.data(), 10, 10, 10, true).sigma, 0.0);
    EXPECT_EQ(estimateNoise(flat.data(), 1000, 1, 1, false).sigma, 0.0);
}

}  // namespace
}  // namespace blocknlm::cli
