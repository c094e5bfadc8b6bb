#include "core/engine/engineKernels.h"

namespace blocknlm {

void gatherMirroredPatch(const PatchGeometry& patch, const double* input, int x, int y, int z, double* out,
                         engineDetail::WorkerScratch& s) {
    // Inside the volume mirrorIndex leaves a coordinate as it is, so the one
    // walk below serves the interior and the border alike.
    const Extents e = patch.extents;
    const int r = patch.patchRadius, side = 2 * r + 1;
    std::int64_t* mirroredX = s.mirroredX.data();
    std::int64_t* mirroredY = s.mirroredY.data();
    std::int64_t* mirroredZ = s.mirroredZ.data();
    for (int t = 0; t < side; ++t) {
        mirroredX[t] = mirrorIndex(x + t - r, e.nx);
        mirroredY[t] = static_cast<std::int64_t>(e.nx) * mirrorIndex(y + t - r, e.ny);
        mirroredZ[t] = patch.sliceVoxels * mirrorIndex(z + t - r, e.nz);
    }
    // Where the patch's x range lies inside, its rows are read in place.
    const bool rowsInside = std::int64_t{x} - r >= 0 && std::int64_t{x} + r < e.nx;
    int k = 0;
    for (int dz = 0; dz < side; ++dz)
        for (int dy = 0; dy < side; ++dy) {
            const std::int64_t rowBase = mirroredY[dy] + mirroredZ[dz];
            if (rowsInside) {
                const double* row = input + rowBase + (x - r);
                for (int dx = 0; dx < side; ++dx) out[k++] = row[dx];
            } else {
                for (int dx = 0; dx < side; ++dx) out[k++] = input[mirroredX[dx] + rowBase];
            }
        }
}

void gatherBorderPatches(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s, int count) {
    double* out = s.borderPatches.data();
    for (int i = 0; i < count; ++i) {
        const engineDetail::Candidate& c = s.candidates[static_cast<std::size_t>(i)];
        if (c.patchInside) continue;
        forEachPatchSample(patch, input, c.x, c.y, c.z, c.index, false, [&](int k, double v) { out[k] = v; });
        out += patch.patchLength;
    }
}

}  // namespace blocknlm
