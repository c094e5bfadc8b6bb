// Local 3x3x3 statistics that drive the preselection of candidates.
#pragma once

#include "core/volume.h"

namespace blocknlm {

// meanMap[v] = (sum of the 27 neighbours of v, read through mirrorIndex) / 27.
// The neighbours are summed with dy outermost, then dx, then dz innermost.
void computeMeanMap(const Volume& input, Volume& meanMap);

// varianceMap[v] = sum over the neighbours inside the volume of
// (input - meanMap[v])^2, divided by (count - 1). A single-voxel volume thus
// divides by 0 and gives NaN or +inf, as IEEE arithmetic does.
void computeVarianceMap(const Volume& input, const Volume& meanMap, Volume& varianceMap);

// The two maps for one voxel; the reference maps and the engine's fast
// paths share these so that both form each sum in the same order.
double localMeanAt(const Volume& input, int x, int y, int z);
double localVarianceAt(const Volume& input, double mean, int x, int y, int z);

}  // namespace blocknlm
