// The patch around a voxel as the engine reads it, in memory order (dz, dy,
// dx: x fastest), and the two ways of walking it: by fixed offsets where the
// whole patch lies inside the volume, voxel by voxel with the border rule
// where it does not. Each walk takes the body once; the interior and the
// border differ only in how a voxel is reached.
#pragma once

#include <cstdint>

#include "core/volume.h"

namespace blocknlm {

struct PatchGeometry {
    Extents extents;
    std::int64_t sliceVoxels = 0;  // nx * ny
    int patchRadius = 0;
    int patchLength = 0;  // (2r+1)^3, 0 for a negative radius
    const std::int64_t* patchOffsets = nullptr;  // patchLength offsets from the centre, memory order

    // Whether the patch around (x, y, z) lies wholly inside the volume.
    bool patchInside(int x, int y, int z) const {
        const int r = patchRadius;
        return x >= r && x < extents.nx - r && y >= r && y < extents.ny - r && z >= r && z < extents.nz - r;
    }
};

// visit(k, v) for every voxel k of the patch around (x, y, z), centre its
// linear index, in memory order: v is the voxel's sample, or the patch
// centre's own sample where the voxel lies outside the volume (the border
// rule of patch accumulation). inside is patchInside(x, y, z). FixedRadius,
// when not negative, is the patch's radius, known to the compiler.
template <int FixedRadius = -1, class Visit>
inline void forEachPatchSample(const PatchGeometry& patch, const double* input, int x, int y, int z,
                               std::int64_t centre, bool inside, Visit&& visit) {
    if (inside) {
        const double* source = input + centre;
        for (int k = 0; k < patch.patchLength; ++k) visit(k, source[patch.patchOffsets[k]]);
        return;
    }
    // sampleOrPatchCentre for each voxel, its y and z tested once a row.
    const Extents e = patch.extents;
    const int r = FixedRadius >= 0 ? FixedRadius : patch.patchRadius;
    const double centreSample = input[centre];
    int k = 0;
    for (int dz = -r; dz <= r; ++dz)
        for (int dy = -r; dy <= r; ++dy) {
            const int py = y + dy, pz = z + dz;
            if (py < 0 || py >= e.ny || pz < 0 || pz >= e.nz) {
                for (int dx = -r; dx <= r; ++dx, ++k) visit(k, centreSample);
                continue;
            }
            const double* row = input + voxelIndex(0, py, pz, e.nx, e.ny);
            for (int dx = -r; dx <= r; ++dx, ++k) {
                const int px = x + dx;
                visit(k, px >= 0 && px < e.nx ? row[px] : centreSample);
            }
        }
}

// visit(k, p) for every voxel k of the block around (x, y, z) that lies
// inside the volume, p its linear index, in memory order; the slots of
// outside voxels are passed over (the border rule of block aggregation).
template <class Visit>
inline void forEachBlockVoxelInside(const PatchGeometry& patch, int x, int y, int z, std::int64_t centre,
                                    bool inside, Visit&& visit) {
    if (inside) {
        for (int k = 0; k < patch.patchLength; ++k) visit(k, centre + patch.patchOffsets[k]);
        return;
    }
    const Extents e = patch.extents;
    const int r = patch.patchRadius;
    int k = 0;
    for (int dz = -r; dz <= r; ++dz)
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx, ++k)
                if (isInside(x + dx, y + dy, z + dz, e.nx, e.ny, e.nz))
                    visit(k, voxelIndex(x + dx, y + dy, z + dz, e.nx, e.ny));
}

}  // namespace blocknlm
