// THE ALGORITHM: the filter as it is defined, one literal serial pass per
// phase, every sum in its defining order. Every faster path (core/engine, THE
// SCHEDULE) must reproduce its result bit for bit, and the tests compare them.
//
// One call of denoiseVolume:
//  1. four work volumes of the input's extents and one block buffer of
//     patchLengthFor(patchRadius) doubles, obtained once for the call;
//  2. computeMeanMap, then computeVarianceMap (localStatistics.h);
//  3. filterBlocks: at every second voxel along each axis, processBlock
//     searches the window for candidates whose local statistics resemble the
//     centre's, weighs their patches by patchDistance (patchDistance.h) and
//     adds the block's estimate through the estimator (blockSearch.h);
//  4. assembleOutput divides the summed estimates by their counts.
// The definitions this pass shares with the engine are in
// core/filterDefinitions.h.
#pragma once

#include "core/volume.h"

namespace blocknlm::reference {

// Fills every voxel of output, which has the input's extents, with the
// filtered input; output's previous content does not matter. The estimator is
// Estimator::forFilterStrength(filterStrength), made first (the Rician bias
// follows from the strength). searchRadius and patchRadius may be negative.
// The work volumes and the block buffer live for this call only; throws
// std::bad_alloc when they cannot be had. Defined for PlainEstimator and
// RicianEstimator.
template <class Estimator>
void denoiseVolume(ConstVolume input, int searchRadius, int patchRadius, double filterStrength, Volume output);

}  // namespace blocknlm::reference
