#include <algorithm>

#include "core/engine/engineKernels.h"
#include "core/filterDefinitions.h"

namespace blocknlm {

namespace {

// Whether slice z has rows with voxels whose 27 neighbours all lie inside,
// and whether row y of such a slice is one: then x = 1 .. nx - 2 read them by
// fixed offsets. Apart, so that a slab's rows test only their own y.
bool sliceHasInterior(ConstVolume input, int z) { return input.nx >= 3 && z >= 1 && z < input.nz - 1; }
bool rowHasInterior(ConstVolume input, bool sliceInterior, int y) {
    return sliceInterior && y >= 1 && y < input.ny - 1;
}

}  // namespace

void localMeansOfRows(ConstVolume input, const std::int64_t* neighbourOffsets, int z, int yBegin, int yEnd,
                      double* meanMap, double* rowSums) {
    const int nx = input.nx;
    const bool sliceInterior = sliceHasInterior(input, z);
    for (int y = yBegin; y < yEnd; ++y) {
        const std::int64_t row = voxelIndex(0, y, z, nx, input.ny);
        double* mean = meanMap + row;
        if (!rowHasInterior(input, sliceInterior, y)) {
            for (int x = 0; x < nx; ++x) mean[x] = localMeanAt(input, x, y, z);
            continue;
        }
        mean[0] = localMeanAt(input, 0, y, z);
        mean[nx - 1] = localMeanAt(input, nx - 1, y, z);
        for (int x = 1; x < nx - 1; ++x) rowSums[x] = 0.0;
        for (int n = 0; n < 27; ++n) {
            const double* source = input.data + row + neighbourOffsets[n];
            for (int x = 1; x < nx - 1; ++x) rowSums[x] = rowSums[x] + source[x];
        }
        for (int x = 1; x < nx - 1; ++x) mean[x] = rowSums[x] / 27.0;
    }
}

void localVariancesOfRows(ConstVolume input, const std::int64_t* neighbourOffsets, int z, int yBegin, int yEnd,
                          const double* meanMap, double* varianceMap, double* rowSums) {
    const int nx = input.nx;
    const bool sliceInterior = sliceHasInterior(input, z);
    for (int y = yBegin; y < yEnd; ++y) {
        const std::int64_t row = voxelIndex(0, y, z, nx, input.ny);
        const double* mean = meanMap + row;
        double* variance = varianceMap + row;
        if (!rowHasInterior(input, sliceInterior, y)) {
            for (int x = 0; x < nx; ++x) variance[x] = localVarianceAt(input, mean[x], x, y, z);
            continue;
        }
        variance[0] = localVarianceAt(input, mean[0], 0, y, z);
        variance[nx - 1] = localVarianceAt(input, mean[nx - 1], nx - 1, y, z);
        for (int x = 1; x < nx - 1; ++x) rowSums[x] = 0.0;
        for (int n = 0; n < 27; ++n) {
            const double* source = input.data + row + neighbourOffsets[n];
            for (int x = 1; x < nx - 1; ++x) {
                const double difference = source[x] - mean[x];
                rowSums[x] = rowSums[x] + difference * difference;
            }
        }
        // An interior voxel has all 27 neighbours inside: divisor 26.
        for (int x = 1; x < nx - 1; ++x) variance[x] = rowSums[x] / static_cast<double>(27 - 1);
    }
}

}  // namespace blocknlm
