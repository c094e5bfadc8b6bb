#include "core/reference/localStatistics.h"

#include "core/filterDefinitions.h"

namespace blocknlm::reference {

void computeMeanMap(ConstVolume input, Volume meanMap) {
    for (int z = 0; z < input.nz; ++z)
        for (int y = 0; y < input.ny; ++y)
            for (int x = 0; x < input.nx; ++x)
                meanMap.data[voxelIndex(x, y, z, input.nx, input.ny)] = localMeanAt(input, x, y, z);
}

void computeVarianceMap(ConstVolume input, ConstVolume meanMap, Volume varianceMap) {
    for (int z = 0; z < input.nz; ++z)
        for (int y = 0; y < input.ny; ++y)
            for (int x = 0; x < input.nx; ++x) {
                const std::int64_t i = voxelIndex(x, y, z, input.nx, input.ny);
                varianceMap.data[i] = localVarianceAt(input, meanMap.data[i], x, y, z);
            }
}

}  // namespace blocknlm::reference
