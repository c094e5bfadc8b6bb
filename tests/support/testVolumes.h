// Volumes and comparisons shared by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/volume.h"

namespace blocknlm::testing {

// Owns the samples of a Volume.
struct OwnedVolume {
    std::vector<double> samples;
    int nx = 0, ny = 0, nz = 0;
    OwnedVolume() = default;
    OwnedVolume(int x, int y, int z, double value = 0.0)
        : samples(static_cast<std::size_t>(x) * y * z, value), nx(x), ny(y), nz(z) {}
    Volume view() { return {samples.data(), nx, ny, nz}; }
    ConstVolume view() const { return {samples.data(), nx, ny, nz}; }
    double& at(int x, int y, int z) { return samples[static_cast<std::size_t>(voxelIndex(x, y, z, nx, ny))]; }
};

// A smooth piecewise-constant structure plus Gaussian noise of the given
// standard deviation, reproducible from the seed: enough structure that
// candidates are both accepted and rejected.
OwnedVolume structuredVolume(int nx, int ny, int nz, double noise, unsigned seed);

// Adds special regions: a zero slab, a NaN voxel and an infinite voxel.
void addSpecialRegions(OwnedVolume& volume, unsigned seed);

// The reference filter of one estimator: reference::denoiseVolume<Estimator>.
using ReferenceDenoise = void (*)(ConstVolume input, int searchRadius, int patchRadius, double filterStrength,
                                  Volume output);
extern const ReferenceDenoise plainReference;   // with the PlainEstimator (kestal)
extern const ReferenceDenoise ricianReference;  // with the RicianEstimator (brenvik)

// What the reference filter gives for input, in a vector of its own (every
// element written by the filter, none left from before).
std::vector<double> referenceResult(ReferenceDenoise denoise, ConstVolume input, int searchRadius, int patchRadius,
                                    double filterStrength);

// Bitwise equality of two arrays, every NaN equal to every other NaN.
// Reports the first differing index and the number of differences.
::testing::AssertionResult bitwiseEqual(const std::vector<double>& expected, const std::vector<double>& actual);

}  // namespace blocknlm::testing
