// The integer path's distance kernels (integerDistanceKernels.cpp), which
// weighCandidates (distanceKernels.cpp) shares for the candidates of a
// border block whose patches lie inside. See integerSamples.h for why the
// integer sums equal the reference's double sums.
#pragma once

#include <cstdint>

#include "core/engine/engineLayout.h"
#include "core/engine/integerSamples.h"
#include "core/engine/patchGeometry.h"

namespace blocknlm::engineDetail {

// s.centrePatch minus offset, as the integer registers hold it, into
// s.centreIntegers; side is 2r + 1.
void prepareIntegerCentre(int side, double offset, WorkerScratch& s);

// sums[i] = the exact sum of squared differences between the centre (from
// prepareIntegerCentre) and the patch at samples + bases[i], for count
// candidates whose patches lie inside, formed as form (not none) says.
void integerSumsOf(int side, IntegerSums form, const PatchGeometry& patch, const std::uint16_t* samples,
                   const std::uint16_t* centre, const std::int64_t* bases, int count, std::int64_t* sums);

// s.weights[i] = patchWeight of the distance of integer sum s.integerSums[i],
// from the memo where it holds that sum's weight. A negative sum marks a
// border candidate whose s.distances[i] was summed in doubles from the same
// integers; its sum is taken back from that distance.
void weighIntegerSums(WorkerScratch& s, int count, int patchLength, double filterStrength);

}  // namespace blocknlm::engineDetail
