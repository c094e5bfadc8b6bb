#include "core/engine/engineKernels.h"

#include <algorithm>
#include <cstdint>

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

// gatherRows for a border candidate at (x, y, z), writing beside its
// mirrored patch the one that the accumulation reads (the border rule of
// forEachPatchSample): where the voxel lies inside, the two are the same
// sample, which the one read gives both; outside, the candidate's own sample,
// centreSample, takes its place.
template <int Side>
void gatherBothRows(const PatchGeometry& patch, const double* __restrict input, int x, int y, int z,
                    const std::int64_t* __restrict mirroredX, const std::int64_t* mirroredY,
                    const std::int64_t* mirroredZ, double centreSample, double* __restrict mirroredOut,
                    double* __restrict borderOut) {
    static_assert(Side == 3 || Side == 5 || Side == 7);
    const Extents e = patch.extents;
    constexpr int side = Side, r = Side / 2;
    // The columns dx from inside to insideEnd - 1 lie inside along x.
    const std::int64_t inside = std::max<std::int64_t>(0, std::int64_t{r} - x);
    const std::int64_t insideEnd = std::min<std::int64_t>(side, std::int64_t{e.nx} - x + r);
    const bool rowsInside = inside == 0 && insideEnd == side;
    // A row outside along y or z is the candidate's sample alone in the
    // accumulation's patch; a row inside along x is the same samples in both
    // patches. Bit dy of outsideY: row dy lies outside along y.
    unsigned outsideY = 0;
    for (int dy = 0; dy < Side; ++dy) {
        const int py = y + dy - r;
        if (py < 0 || py >= e.ny) outsideY |= 1u << dy;
    }
    for (int dz = 0; dz < side; ++dz) {
        const int pz = z + dz - r;
        const bool outsideZ = pz < 0 || pz >= e.nz;
        const std::int64_t sliceBase = mirroredZ[dz];
#pragma GCC unroll 7
        for (int dy = 0; dy < side; ++dy, mirroredOut += side, borderOut += side) {
            const std::int64_t rowBase = mirroredY[dy] + sliceBase;
            const bool rowOutside = outsideZ || (outsideY >> dy & 1) != 0;
            if (rowsInside) {
                const double* row = input + rowBase + (x - r);
                if (rowOutside) {
                    for (int dx = 0; dx < side; ++dx) {
                        mirroredOut[dx] = row[dx];
                        borderOut[dx] = centreSample;
                    }
                } else {
                    for (int dx = 0; dx < side; ++dx) mirroredOut[dx] = borderOut[dx] = row[dx];
                }
                continue;
            }
            for (int dx = 0; dx < side; ++dx) mirroredOut[dx] = input[mirroredX[dx] + rowBase];
            for (int dx = 0; dx < side; ++dx)
                borderOut[dx] = rowOutside || dx < inside || dx >= insideEnd ? centreSample : mirroredOut[dx];
        }
    }
}

// Each axis of the patch around (x, y, z) mirrored once, into s.mirroredX,
// s.mirroredY and s.mirroredZ.
void mirrorAxes(const PatchGeometry& patch, int x, int y, int z, engineDetail::WorkerScratch& s) {
    const Extents e = patch.extents;
    const int r = patch.patchRadius, side = 2 * r + 1;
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
    mirrored(x, e.nx, 1, s.mirroredX.data());
    mirrored(y, e.ny, e.nx, s.mirroredY.data());
    mirrored(z, e.nz, patch.sliceVoxels, s.mirroredZ.data());
}

}  // namespace

void gatherMirroredPatch(const PatchGeometry& patch, const double* input, int x, int y, int z, double* out,
                         engineDetail::WorkerScratch& s) {
    // Inside the volume mirrorIndex leaves a coordinate as it is, so the one
    // walk below serves the interior and the border alike.
    const int r = patch.patchRadius, side = 2 * r + 1, nx = patch.extents.nx;
    mirrorAxes(patch, x, y, z, s);
    const std::int64_t *mirroredX = s.mirroredX.data(), *mirroredY = s.mirroredY.data();
    const std::int64_t* mirroredZ = s.mirroredZ.data();
    switch (side) {
        case 3: return gatherRows<3>(input, x, nx, r, side, mirroredX, mirroredY, mirroredZ, out);
        case 5: return gatherRows<5>(input, x, nx, r, side, mirroredX, mirroredY, mirroredZ, out);
        case 7: return gatherRows<7>(input, x, nx, r, side, mirroredX, mirroredY, mirroredZ, out);
        default: return gatherRows<0>(input, x, nx, r, side, mirroredX, mirroredY, mirroredZ, out);
    }
}

void gatherBorderCandidate(const PatchGeometry& patch, const double* input, const engineDetail::Candidate& c,
                           double* mirroredOut, double* borderOut, engineDetail::WorkerScratch& s) {
    // borderOut is given at patch radius 1 to 3 alone (borderPatchesRead).
    if (!borderOut) return gatherMirroredPatch(patch, input, c.x, c.y, c.z, mirroredOut, s);
    const int side = 2 * patch.patchRadius + 1;
    mirrorAxes(patch, c.x, c.y, c.z, s);
    const std::int64_t *mirroredX = s.mirroredX.data(), *mirroredY = s.mirroredY.data();
    const std::int64_t* mirroredZ = s.mirroredZ.data();
    const double centreSample = input[c.index];
    switch (side) {
        case 3:
            return gatherBothRows<3>(patch, input, c.x, c.y, c.z, mirroredX, mirroredY, mirroredZ, centreSample,
                                     mirroredOut, borderOut);
        case 5:
            return gatherBothRows<5>(patch, input, c.x, c.y, c.z, mirroredX, mirroredY, mirroredZ, centreSample,
                                     mirroredOut, borderOut);
        default:
            return gatherBothRows<7>(patch, input, c.x, c.y, c.z, mirroredX, mirroredY, mirroredZ, centreSample,
                                     mirroredOut, borderOut);
    }
}

}  // namespace blocknlm
