// Local 3x3x3 statistics that drive the preselection of candidates.
#pragma once

#include "core/volume.h"

namespace blocknlm::reference {

// meanMap[v] = localMeanAt(input, v) for every voxel v, z outermost and x
// innermost: the 27 neighbours of v read through mirrorIndex, / 27.
void computeMeanMap(ConstVolume input, Volume meanMap);

// varianceMap[v] = localVarianceAt(input, meanMap[v], v) for every voxel v:
// the squared differences of the neighbours inside the volume from the
// finished meanMap[v], divided by (count - 1).
void computeVarianceMap(ConstVolume input, ConstVolume meanMap, Volume varianceMap);

}  // namespace blocknlm::reference
