// A synthetic head-like phantom with Rician noise, for tries, demos, tests
// and benchmarks. Reproducible for a given seed on every platform: the
// random numbers come from std::mt19937_64 and a Box-Muller transform
// written here, not from a library distribution.
#pragma once

#include <cstdint>
#include <vector>

namespace blocknlm {

struct PhantomSettings {
    int nx = 128, ny = 128, nz = 128;
    // Noise standard deviation as a percentage of the brightest tissue (100).
    double noisePercent = 3.0;
    std::uint64_t seed = 1;
};

struct Phantom {
    std::vector<double> clean;  // nested tissue ellipsoids, small structures, bias field; 0 outside the head
    std::vector<double> noisy;  // magnitude of clean plus complex Gaussian noise of standard deviation sigma
    double sigma = 0.0;         // in the units of the samples
};

// Brightest tissue (white matter) has intensity 100 before the bias field.
Phantom makePhantom(const PhantomSettings& settings);

}  // namespace blocknlm
