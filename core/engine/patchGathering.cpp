#include "core/engine/engineKernels.h"

namespace blocknlm {

namespace {

// The rows of a patch of side 2r + 1 from its mirrored offsets per axis, in
// memory order; a fixed Side (0: any) lets the compiler unroll them. Where
// the patch's x range lies inside, its rows are read in place.
template <int Side>
void gatherRows(const double* input, int x, int nx, int r, int anySide, const std::int64_t* mirroredX,
                const std::int64_t* mirroredY, const std::int64_t* mirroredZ, double* out) {
    const int side = Side > 0 ? Side : anySide;
    const bool rowsInside = std::int64_t{x} - r >= 0 && std::int64_t{x} + r < nx;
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

template <int FixedRadius>
void gatherEachBorderPatch(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s,
                           int count) {
    double* out = s.borderPatches.data();
    for (int i = 0; i < count; ++i) {
        const engineDetail::Candidate& c = s.candidates[static_cast<std::size_t>(i)];
        if (c.patchInside) continue;
        forEachPatchSample<FixedRadius>(patch, input, c.x, c.y, c.z, c.index, false,
                                        [&](int k, double v) { out[k] = v; });
        out += patch.patchLength;
    }
}

}  // namespace

void gatherMirroredPatch(const PatchGeometry& patch, const double* input, int x, int y, int z, double* out,
                         engineDetail::WorkerScratch& s) {
    // Inside the volume mirrorIndex leaves a coordinate as it is, so the one
    // walk below serves the interior and the border alike.
    const Extents e = patch.extents;
    const int r = patch.patchRadius, side = 2 * r + 1;
    std::int64_t* mirroredX = s.mirroredX.data();
    std::int64_t* mirroredY = s.mirroredY.data();
    std::int64_t* mirroredZ = s.mirroredZ.data();
    // A border patch reaches outside along one or two axes at most; along
    // the others every coordinate is its own mirror, and mirrorIndex's loop
    // is not needed.
    const auto mirrored = [side, r](int c, int n, std::int64_t stride, std::int64_t* out) {
        if (std::int64_t{c} - r >= 0 && std::int64_t{c} + r < n) {
            for (int t = 0; t < side; ++t) out[t] = stride * (c + t - r);
        } else {
            for (int t = 0; t < side; ++t) out[t] = stride * mirrorIndex(c + t - r, n);
        }
    };
    mirrored(x, e.nx, 1, mirroredX);
    mirrored(y, e.ny, e.nx, mirroredY);
    mirrored(z, e.nz, patch.sliceVoxels, mirroredZ);
    switch (side) {
        case 3: return gatherRows<3>(input, x, e.nx, r, side, mirroredX, mirroredY, mirroredZ, out);
        case 5: return gatherRows<5>(input, x, e.nx, r, side, mirroredX, mirroredY, mirroredZ, out);
        case 7: return gatherRows<7>(input, x, e.nx, r, side, mirroredX, mirroredY, mirroredZ, out);
        default: return gatherRows<0>(input, x, e.nx, r, side, mirroredX, mirroredY, mirroredZ, out);
    }
}

void gatherBorderPatches(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s, int count) {
    switch (patch.patchRadius) {
        case 1: return gatherEachBorderPatch<1>(patch, input, s, count);
        case 2: return gatherEachBorderPatch<2>(patch, input, s, count);
        case 3: return gatherEachBorderPatch<3>(patch, input, s, count);
        default: return gatherEachBorderPatch<-1>(patch, input, s, count);
    }
}

}  // namespace blocknlm
