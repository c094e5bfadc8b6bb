/*
 * Measures how unlike two cubic patches are, as the mean squared difference of their voxels.
 * mirrorIndex handles neighbours outside the volume, so a border patch averages as many terms as
 * an inner one: 27 for radius 1.
 */
#include "filter/patchDistance.h"

#include "filter/volume.h"

namespace blocknlm {

double patchDistance(const double* samples, int yA, int xA, int zA, int yB, int xB, int zB,
                     int radius, int ny, int nx, int nz) {
    double sum = 0.0;
    double count = 0.0;
    for (int dz = -radius; dz <= radius; ++dz) {
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
                const double a = samples[voxelIndex(mirrorIndex(xA + dx, nx), mirrorIndex(yA + dy, ny),
                                                    mirrorIndex(zA + dz, nz), nx, ny)];
                const double b = samples[voxelIndex(mirrorIndex(xB + dx, nx), mirrorIndex(yB + dy, ny),
                                                    mirrorIndex(zB + dz, nz), nx, ny)];
                sum = sum + (a - b) * (a - b);
                count = count + 1.0;
            }
        }
    }
    // Dividing by the term count keeps distances comparable between radii; radius must be at least
    // 0.
    return sum / count;
}

}  // namespace blocknlm
