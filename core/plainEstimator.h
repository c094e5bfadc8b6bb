// The plain estimator: a block's estimate is the weighted average of the
// sample values of its patches.
#pragma once

#include "core/volume.h"

namespace kestal {

using blocknlm::Extents;
using blocknlm::Volume;

// blockBuffer[k] += weight * v for every slot k, v being the sample of the
// patch voxel, or the sample at the patch centre (y, x, z) where that voxel
// lies outside the volume. A negative patchRadius reads and writes nothing.
void accumulatePatch(const double* input, int y, int x, int z, int patchRadius, double* blockBuffer,
                     double weight, Extents extents);

// For every voxel p of the block around (y, x, z) that lies inside the volume:
// estimateSum[p] += blockBuffer[k] / totalWeight and estimateCount[p] += 1.
void aggregateBlock(double* estimateSum, double* estimateCount, int y, int x, int z, int patchRadius,
                    const double* blockBuffer, double totalWeight, Extents extents);

// A block whose centre fails the preselection gives no estimate.
struct PlainEstimator {
    static constexpr bool estimatesFailedCentre = false;
    // What weighted() does to a sample before the weight: nothing.
    static constexpr bool squaresSamples = false;
    void accumulate(const double* input, int y, int x, int z, int patchRadius, double* blockBuffer,
                    double weight, Extents extents) const {
        accumulatePatch(input, y, x, z, patchRadius, blockBuffer, weight, extents);
    }
    void aggregate(double* estimateSum, double* estimateCount, int y, int x, int z, int patchRadius,
                   const double* blockBuffer, double totalWeight, Extents extents) const {
        aggregateBlock(estimateSum, estimateCount, y, x, z, patchRadius, blockBuffer, totalWeight, extents);
    }
    // Per-voxel arithmetic, shared with the engine's fast paths.
    static double weighted(double sample, double weight) { return weight * sample; }
    double estimate(double slotSum, double totalWeight) const { return slotSum / totalWeight; }
};

// The reference core of the plug-in: fills every voxel of output, which has
// the input's extents. searchRadius and patchRadius may be negative.
void denoiseVolume(const Volume& input, int searchRadius, int patchRadius, double filterStrength,
                   Volume& output);

}  // namespace kestal
