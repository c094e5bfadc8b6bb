// The blockwise search in its straightforward serial form.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/filterDefinitions.h"
#include "core/reference/patchDistance.h"
#include "core/volume.h"

namespace blocknlm::reference {

// An Estimator supplies accumulate(), aggregate() and the constant
// estimatesFailedCentre: whether a block whose centre fails the preselection
// still gets its own patch as an estimate (the Rician estimator does).
// blockBuffer holds patchLength doubles and is cleared here.
template <class Estimator>
void processBlock(ConstVolume input, ConstVolume meanMap, ConstVolume varianceMap, Volume estimateSum,
                  Volume estimateCount, double* blockBuffer, int patchLength,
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
            estimator.accumulate(input.data, x, y, z, patchRadius, blockBuffer, 1.0, extents);
            totalWeight = totalWeight + 1.0;
            estimator.aggregate(estimateSum.data, estimateCount.data, x, y, z, patchRadius, blockBuffer,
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
                estimator.accumulate(input.data, cx, cy, cz, patchRadius, blockBuffer, weight, extents);
                totalWeight = totalWeight + weight;
            }
        }
    }
    if (maxWeight == 0.0) maxWeight = fallbackCentreWeight;
    estimator.accumulate(input.data, x, y, z, patchRadius, blockBuffer, maxWeight, extents);
    totalWeight = totalWeight + maxWeight;
    estimator.aggregate(estimateSum.data, estimateCount.data, x, y, z, patchRadius, blockBuffer,
                        totalWeight, extents);
}

// Block centres lie on every second voxel along each coordinate, visited with
// z outermost and x innermost; overlapping blocks add into the estimates in
// exactly that order.
template <class Estimator>
void filterBlocks(ConstVolume input, ConstVolume meanMap, ConstVolume varianceMap, Volume estimateSum,
                  Volume estimateCount, double* blockBuffer, int patchLength,
                  int searchRadius, int patchRadius, double filterStrength, const Estimator& estimator) {
    for (int z = 0; z < input.nz; z += 2)
        for (int y = 0; y < input.ny; y += 2)
            for (int x = 0; x < input.nx; x += 2)
                processBlock(input, meanMap, varianceMap, estimateSum, estimateCount, blockBuffer,
                             patchLength, searchRadius, patchRadius, filterStrength, x, y, z, estimator);
}

}  // namespace blocknlm::reference
