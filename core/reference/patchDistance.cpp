#include "core/reference/patchDistance.h"

#include <cstdint>

#include "core/volume.h"

namespace blocknlm::reference {

double patchDistance(const double* samples, int yA, int xA, int zA, int yB, int xB, int zB,
                     int radius, int ny, int nx, int nz) {
    double sum = 0.0;
    double count = 0.0;
    // Offsets in 64 bits: for a radius of INT_MIN, -radius is no int, and a
    // wrapped bound would make one term of a patch that has none.
    const std::int64_t r = radius;
    for (std::int64_t dz = -r; dz <= r; ++dz) {
        for (std::int64_t dy = -r; dy <= r; ++dy) {
            for (std::int64_t dx = -r; dx <= r; ++dx) {
                const double a = samples[voxelIndex(mirrorIndex(static_cast<int>(xA + dx), nx),
                                                    mirrorIndex(static_cast<int>(yA + dy), ny),
                                                    mirrorIndex(static_cast<int>(zA + dz), nz), nx, ny)];
                const double b = samples[voxelIndex(mirrorIndex(static_cast<int>(xB + dx), nx),
                                                    mirrorIndex(static_cast<int>(yB + dy), ny),
                                                    mirrorIndex(static_cast<int>(zB + dz), nz), nx, ny)];
                sum = sum + (a - b) * (a - b);
                count = count + 1.0;
            }
        }
    }
    return sum / count;
}

}  // namespace blocknlm::reference
