// The plain estimator: a block's estimate is the weighted average of the
// sample values of its patches.
#pragma once

#include "core/volume.h"

namespace blocknlm {

// A block whose centre fails the preselection gives no estimate.
struct PlainEstimator {
    static constexpr bool estimatesFailedCentre = false;
    // What weighted() does to a sample before the weight: nothing.
    static constexpr bool squaresSamples = false;

    // The estimator of a run with this filter strength, which it does not use.
    static PlainEstimator forFilterStrength(double) { return {}; }

    // The arithmetic of one voxel, which the engine's fast paths share.
    static double weighted(double sample, double weight) { return weight * sample; }
    static double estimate(double slotSum, double totalWeight) { return slotSum / totalWeight; }

    // blockBuffer[k] += weight * v for every slot k, v being the sample of the
    // patch voxel, or the sample at the patch centre (y, x, z) where that voxel
    // lies outside the volume. A negative patchRadius reads and writes nothing.
    static void accumulatePatch(const double* input, int y, int x, int z, int patchRadius, double* blockBuffer,
                                double weight, Extents extents);

    // For every voxel p of the block around (y, x, z) that lies inside the
    // volume: estimateSum[p] += blockBuffer[k] / totalWeight and
    // estimateCount[p] += 1.
    static void aggregateBlock(double* estimateSum, double* estimateCount, int y, int x, int z, int patchRadius,
                               const double* blockBuffer, double totalWeight, Extents extents);

    // The two calls of the block search, in its (x, y, z) order.
    void accumulate(const double* input, int x, int y, int z, int patchRadius, double* blockBuffer, double weight,
                    Extents extents) const {
        accumulatePatch(input, y, x, z, patchRadius, blockBuffer, weight, extents);
    }
    void aggregate(double* estimateSum, double* estimateCount, int x, int y, int z, int patchRadius,
                   const double* blockBuffer, double totalWeight, Extents extents) const {
        aggregateBlock(estimateSum, estimateCount, y, x, z, patchRadius, blockBuffer, totalWeight, extents);
    }
};

}  // namespace blocknlm

