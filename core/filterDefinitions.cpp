#include "core/filterDefinitions.h"

#include <cstdint>
#include <limits>

namespace blocknlm {

int patchLengthFor(int patchRadius) {
    // The side in 64 bits: 2r + 1 is no int beyond |r| = 2^30. A cube outside
    // the int range (|r| > 644) is clamped to it; for a negative radius only
    // the sign matters, which the clamp keeps.
    const std::int64_t side = 2 * static_cast<std::int64_t>(patchRadius) + 1;
    const double cube = std::pow(static_cast<double>(side), 3.0);
    if (cube < static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (cube > static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(cube);
}

double localMeanAt(ConstVolume input, int x, int y, int z) {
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

double localVarianceAt(ConstVolume input, double mean, int x, int y, int z) {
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

void assembleOutput(ConstVolume input, ConstVolume estimateSum, ConstVolume estimateCount, Volume output) {
    const std::int64_t count = voxelCount(input);
    for (std::int64_t i = 0; i < count; ++i)
        output.data[i] = estimateCount.data[i] == 0.0 ? input.data[i]
                                                      : estimateSum.data[i] / estimateCount.data[i];
}

}  // namespace blocknlm
