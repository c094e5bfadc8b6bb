// The blockwise search: the straightforward serial form, kept as the
// reference that every faster path is checked against bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/reference/patchDistance.h"
#include "core/volume.h"

namespace blocknlm {

// Preselection bounds. A local mean and variance must both exceed the floor,
// at the centre and at a candidate; the centre-over-candidate ratios must lie
// strictly inside the bounds.
inline constexpr double preselectionFloor = 1e-5;
inline constexpr double meanRatioMin = 0.95;
inline constexpr double meanRatioMax = 1.0526315789473684;  // the double nearest 1/0.95
inline constexpr double varianceRatioMin = 0.5;
inline constexpr double varianceRatioMax = 2.0;
// Weight of the centre patch when no candidate raised maxWeight above 0.
inline constexpr double fallbackCentreWeight = 1.0;

inline bool centrePassesPreselection(double centreMean, double centreVariance) {
    return centreMean > preselectionFloor && centreVariance > preselectionFloor;
}

// The candidate tests, in the order the search applies them. NaN fails each.
inline bool candidatePassesPreselection(double centreMean, double centreVariance,
                                        double candidateMean, double candidateVariance) {
    if (!(candidateMean > preselectionFloor)) return false;
    if (!(candidateVariance > preselectionFloor)) return false;
    const double meanRatio = centreMean / candidateMean;
    const double varianceRatio = centreVariance / candidateVariance;
    return meanRatio > meanRatioMin && meanRatio < meanRatioMax && varianceRatio > varianceRatioMin &&
           varianceRatio < varianceRatioMax;
}

// w = exp(-(d / (h*h))); h*h is formed before the division.
inline double patchWeight(double distance, double filterStrength) {
    return std::exp(-(distance / (filterStrength * filterStrength)));
}

// An Estimator supplies accumulate(), aggregate() and the constant
// estimatesFailedCentre: whether a block whose centre fails the preselection
// still gets its own patch as an estimate (the Rician estimator does).
template <class Estimator>
void processBlock(const Volume& input, const Volume& meanMap, const Volume& varianceMap,
                  Volume& estimateSum, Volume& estimateCount, double* blockBuffer, int patchLength,
                  int searchRadius, int patchRadius, double filterStrength, int x, int y, int z,
                  const Estimator& estimator) {
    const int nx = input.nx, ny = input.ny, nz = input.nz;
    const Extents extents = extentsOf(input);
    for (int k = 0; k < patchLength; ++k) blockBuffer[k] = 0.0;
    double totalWeight = 0.0;

    const std::int64_t centre = voxelIndex(x, y, z, nx, ny);
    const double centreMean = meanMap.data[centre];
    const double centreVariance = varianceMap.data[centre];
    if (!centrePassesPreselection(centreMean, centreVariance)) {
        if constexpr (Estimator::estimatesFailedCentre) {
            estimator.accumulate(input.data, y, x, z, patchRadius, blockBuffer, 1.0, extents);
            totalWeight = totalWeight + 1.0;
            estimator.aggregate(estimateSum.data, estimateCount.data, y, x, z, patchRadius, blockBuffer,
                                totalWeight, extents);
        }
        return;
    }

    // The window runs from -searchRadius to searchRadius along each axis, and
    // positions outside the volume take no part. Its ends are therefore taken
    // at the volume's faces, which leaves the same candidates in the same order
    // and bounds the walk by the volume for every radius up to INT_MAX. They are
    // formed in 64 bits: -searchRadius is no int for INT_MIN.
    const std::int64_t radius = searchRadius;
    const auto first = [&](int c) { return std::max<std::int64_t>(-radius, -c); };
    const auto last = [&](int c, int n) { return std::min<std::int64_t>(radius, n - 1 - std::int64_t{c}); };
    double maxWeight = 0.0;
    for (std::int64_t dz = first(z); dz <= last(z, nz); ++dz) {
        for (std::int64_t dy = first(y); dy <= last(y, ny); ++dy) {
            for (std::int64_t dx = first(x); dx <= last(x, nx); ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) continue;
                const int cx = static_cast<int>(x + dx), cy = static_cast<int>(y + dy), cz = static_cast<int>(z + dz);
                const std::int64_t candidate = voxelIndex(cx, cy, cz, nx, ny);
                if (!candidatePassesPreselection(centreMean, centreVariance, meanMap.data[candidate],
                                                 varianceMap.data[candidate]))
                    continue;
                const double distance =
                    patchDistance(input.data, y, x, z, cy, cx, cz, patchRadius, ny, nx, nz);
                const double weight = patchWeight(distance, filterStrength);
                if (weight > maxWeight) maxWeight = weight;
                estimator.accumulate(input.data, cy, cx, cz, patchRadius, blockBuffer, weight, extents);
                totalWeight = totalWeight + weight;
            }
        }
    }
    if (maxWeight == 0.0) maxWeight = fallbackCentreWeight;
    estimator.accumulate(input.data, y, x, z, patchRadius, blockBuffer, maxWeight, extents);
    totalWeight = totalWeight + maxWeight;
    estimator.aggregate(estimateSum.data, estimateCount.data, y, x, z, patchRadius, blockBuffer,
                        totalWeight, extents);
}

// Block centres lie on every second voxel along each coordinate, visited with
// z outermost and x innermost; overlapping blocks add into the estimates in
// exactly that order.
template <class Estimator>
void filterBlocks(const Volume& input, const Volume& meanMap, const Volume& varianceMap,
                  Volume& estimateSum, Volume& estimateCount, double* blockBuffer, int patchLength,
                  int searchRadius, int patchRadius, double filterStrength, const Estimator& estimator) {
    for (int z = 0; z < input.nz; z += 2)
        for (int y = 0; y < input.ny; y += 2)
            for (int x = 0; x < input.nx; x += 2)
                processBlock(input, meanMap, varianceMap, estimateSum, estimateCount, blockBuffer,
                             patchLength, searchRadius, patchRadius, filterStrength, x, y, z, estimator);
}

}  // namespace blocknlm
