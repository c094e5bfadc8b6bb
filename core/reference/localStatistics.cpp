#include "core/reference/localStatistics.h"

namespace blocknlm {

double localMeanAt(const Volume& input, int x, int y, int z) {
    double sum = 0.0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dz = -1; dz <= 1; ++dz) {
                const int xm = mirrorIndex(x + dx, input.nx);
                const int ym = mirrorIndex(y + dy, input.ny);
                const int zm = mirrorIndex(z + dz, input.nz);
                sum = sum + input.data[voxelIndex(xm, ym, zm, input.nx, input.ny)];
            }
        }
    }
    return sum / 27.0;
}

double localVarianceAt(const Volume& input, double mean, int x, int y, int z) {
    double sum = 0.0;
    int count = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dz = -1; dz <= 1; ++dz) {
                const int xn = x + dx;
                const int yn = y + dy;
                const int zn = z + dz;
                if (!isInside(xn, yn, zn, input.nx, input.ny, input.nz)) continue;
                const double difference = input.data[voxelIndex(xn, yn, zn, input.nx, input.ny)] - mean;
                sum = sum + difference * difference;
                count = count + 1;
            }
        }
    }
    return sum / static_cast<double>(count - 1);
}

void computeMeanMap(const Volume& input, Volume& meanMap) {
    for (int z = 0; z < input.nz; ++z)
        for (int y = 0; y < input.ny; ++y)
            for (int x = 0; x < input.nx; ++x)
                meanMap.data[voxelIndex(x, y, z, input.nx, input.ny)] = localMeanAt(input, x, y, z);
}

void computeVarianceMap(const Volume& input, const Volume& meanMap, Volume& varianceMap) {
    for (int z = 0; z < input.nz; ++z)
        for (int y = 0; y < input.ny; ++y)
            for (int x = 0; x < input.nx; ++x) {
                const std::int64_t i = voxelIndex(x, y, z, input.nx, input.ny);
                varianceMap.data[i] = localVarianceAt(input, meanMap.data[i], x, y, z);
            }
}

}  // namespace blocknlm
