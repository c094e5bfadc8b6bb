// The slot layout of a block buffer and the border rules of the estimators,
// written once for both: an estimator supplies only its arithmetic,
// Estimator::weighted (what a patch voxel adds to its slot) and
// Estimator::estimate (what a slot gives a voxel).
#pragma once

#include <cstdint>

#include "core/volume.h"

namespace blocknlm {

// Visits the (2r+1)^3 voxels of the patch around (x, y, z) in slot order:
// dz outermost, then dx, then dy innermost, so that slot
// k = ((dz + r)(2r+1) + (dx + r))(2r+1) + (dy + r). This is not the memory
// order of a Volume (x fastest). visit(k, px, py, pz) receives the slot and the
// voxel, which may lie outside the volume. A negative r visits nothing.
template <class Visit>
inline void forEachBlockSlot(int x, int y, int z, int patchRadius, Visit&& visit) {
    int k = 0;
    for (int dz = -patchRadius; dz <= patchRadius; ++dz)
        for (int dx = -patchRadius; dx <= patchRadius; ++dx)
            for (int dy = -patchRadius; dy <= patchRadius; ++dy) {
                visit(k, x + dx, y + dy, z + dz);
                ++k;
            }
}

// blockBuffer[k] += Estimator::weighted(v, weight) for every slot k, v being
// the sample of the patch voxel, or the sample at the patch centre (x, y, z)
// where that voxel lies outside the volume. A negative patchRadius reads and
// writes nothing.
template <class Estimator>
void accumulateInSlotOrder(const double* input, int x, int y, int z, int patchRadius, double* blockBuffer,
                           double weight, Extents extents) {
    if (patchRadius < 0) return;
    const double centreSample = input[voxelIndex(x, y, z, extents.nx, extents.ny)];
    forEachBlockSlot(x, y, z, patchRadius, [&](int k, int px, int py, int pz) {
        const double v = sampleOrPatchCentre(input, px, py, pz, centreSample, extents.nx, extents.ny, extents.nz);
        blockBuffer[k] = blockBuffer[k] + Estimator::weighted(v, weight);
    });
}

// For every voxel p of the block around (x, y, z) that lies inside the volume:
// estimateSum[p] += estimator.estimate(blockBuffer[k], totalWeight) and
// estimateCount[p] += 1. Outside voxels are passed over, their slots too.
template <class Estimator>
void aggregateInSlotOrder(const Estimator& estimator, double* estimateSum, double* estimateCount, int x, int y,
                          int z, int patchRadius, const double* blockBuffer, double totalWeight, Extents extents) {
    if (patchRadius < 0) return;
    forEachBlockSlot(x, y, z, patchRadius, [&](int k, int px, int py, int pz) {
        if (!isInside(px, py, pz, extents.nx, extents.ny, extents.nz)) return;
        const std::int64_t p = voxelIndex(px, py, pz, extents.nx, extents.ny);
        estimateSum[p] = estimateSum[p] + estimator.estimate(blockBuffer[k], totalWeight);
        estimateCount[p] = estimateCount[p] + 1.0;
    });
}

}  // namespace blocknlm
