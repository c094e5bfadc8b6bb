// The definitions that the reference filter (core/reference) and the engine
// (core/engine) both include, so that neither holds a copy: the length of a
// patch, the local statistics of one voxel, the preselection bounds and
// tests, the weight of a candidate, and the assembly of the output.
#pragma once

#include <cmath>

#include "core/volume.h"

namespace blocknlm {

// (2*patchRadius + 1)^3, the doubles of a block buffer: pow on doubles with
// the side formed as an integer, truncated toward zero, so that it is 1, 27,
// 125 and 343 for the radii 0 to 3. Not positive for any negative
// patchRadius. Beyond maxPatchRadius the cube is no int, and INT_MAX stands
// for it.
int patchLengthFor(int patchRadius);

// The local mean of voxel (x, y, z): its 27 neighbours read through
// mirrorIndex, summed with dy outermost, then dx, then dz innermost, divided
// by 27.
double localMeanAt(ConstVolume input, int x, int y, int z);

// The local variance of voxel (x, y, z) around mean, its local mean: the
// squared differences of the neighbours inside the volume, in the order of
// localMeanAt, divided by their count - 1. A single-voxel volume thus divides
// by 0 and gives NaN or +inf, as IEEE arithmetic does.
double localVarianceAt(ConstVolume input, double mean, int x, int y, int z);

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

// output[i] = estimateSum[i] / estimateCount[i], or input[i] where no block
// estimate covers voxel i (a count equal to 0.0; a NaN count divides). The
// four volumes share their extents; no voxel depends on another, so any part
// of a volume may be assembled on its own.
void assembleOutput(ConstVolume input, ConstVolume estimateSum, ConstVolume estimateCount, Volume output);

}  // namespace blocknlm
