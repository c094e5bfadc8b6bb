// The Rician estimator: a block's estimate is formed on squared samples and
// corrected for the Rician bias 2h^2 before the square root.
#pragma once

#include <cmath>

#include "core/volume.h"

namespace blocknlm {

// The bias removed from every squared estimate: (filterStrength * 2) * filterStrength.
double riceBias(double filterStrength);

// A block whose centre fails the preselection still gets an estimate: its own
// patch with weight 1.0, bias-corrected.
struct RicianEstimator {
    static constexpr bool estimatesFailedCentre = true;
    // What weighted() does to a sample before the weight: it squares it.
    static constexpr bool squaresSamples = true;
    double bias = 0.0;  // riceBias of the run's filter strength

    static RicianEstimator forFilterStrength(double filterStrength) { return {riceBias(filterStrength)}; }

    // The arithmetic of one voxel, which the engine's fast paths share.
    static double weighted(double sample, double weight) { return (sample * sample) * weight; }
    double estimate(double slotSum, double totalWeight) const {
        const double u = slotSum / totalWeight - bias;
        return u > 0.0 ? std::sqrt(u) : 0.0;
    }

    // blockBuffer[k] += (v*v) * weight, v as in the plain estimator: the patch
    // voxel's sample, or the patch centre's where the voxel lies outside.
    static void accumulateSquaredPatch(const double* input, int y, int x, int z, int patchRadius,
                                       double* blockBuffer, double weight, Extents extents);

    // For every voxel p of the block inside the volume: with
    // u = blockBuffer[k] / totalWeight - riceBias, estimateSum[p] += sqrt(u) if
    // u > 0 and 0 otherwise (NaN included); estimateCount[p] += 1 in every case.
    static void aggregateBlockRician(double* estimateSum, double* estimateCount, int y, int x, int z,
                                     int patchRadius, const double* blockBuffer, double totalWeight,
                                     Extents extents, double riceBias);

    // The two calls of the block search, in its (x, y, z) order.
    void accumulate(const double* input, int x, int y, int z, int patchRadius, double* blockBuffer, double weight,
                    Extents extents) const {
        accumulateSquaredPatch(input, y, x, z, patchRadius, blockBuffer, weight, extents);
    }
    void aggregate(double* estimateSum, double* estimateCount, int x, int y, int z, int patchRadius,
                   const double* blockBuffer, double totalWeight, Extents extents) const {
        aggregateBlockRician(estimateSum, estimateCount, y, x, z, patchRadius, blockBuffer, totalWeight, extents,
                             bias);
    }
};

}  // namespace blocknlm

