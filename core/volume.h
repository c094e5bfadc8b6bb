// Volume layout and the border rules shared by every filtering step.
#pragma once

#include <cstdint>

namespace blocknlm {

// A three-dimensional array of doubles that the caller owns. The first
// coordinate varies fastest: voxel (x, y, z) lies at x + nx*(y + ny*z).
// Extents are signed 32-bit, and nx*ny*nz fits a signed 32-bit int; linear
// indexes are still formed in 64 bits so that no intermediate product wraps.
// Both kinds are views, passed by value: ConstVolume for what a step only
// reads, Volume for what it writes.
struct ConstVolume {
    const double* data = nullptr;
    int nx = 0;
    int ny = 0;
    int nz = 0;
};

struct Volume {
    double* data = nullptr;
    int nx = 0;
    int ny = 0;
    int nz = 0;
    // What a step writes it may also hand on to be read.
    operator ConstVolume() const { return {data, nx, ny, nz}; }
};

// The extent triple handed whole to the estimator operations, in the order nx, ny, nz.
struct Extents {
    int nx = 0;
    int ny = 0;
    int nz = 0;
};

// The most voxels a Volume may hold: its voxel count fits a signed 32-bit
// integer. A larger volume is filtered by tiles (core/run/tiledRun.h), whose
// boxes each fit it.
inline constexpr std::int64_t maxVolumeVoxels = 2147483647;

inline Extents extentsOf(ConstVolume volume) { return {volume.nx, volume.ny, volume.nz}; }

inline std::int64_t voxelIndex(int x, int y, int z, int nx, int ny) {
    return static_cast<std::int64_t>(x) +
           static_cast<std::int64_t>(nx) * (static_cast<std::int64_t>(y) +
                                            static_cast<std::int64_t>(ny) * z);
}

inline std::int64_t voxelCount(ConstVolume volume) {
    return static_cast<std::int64_t>(volume.nx) * volume.ny * volume.nz;
}

inline bool isInside(int x, int y, int z, int nx, int ny, int nz) {
    return x >= 0 && x < nx && y >= 0 && y < ny && z >= 0 && z < nz;
}

// Border rule of the local mean and the patch distance: reflect about the
// border without repeating it below (-1 -> 1) and repeating it above (n -> n-1).
// One reflection lands inside for every i in [-n, 2n-1]; for coordinates
// further out (a patch radius larger than the extent) the two rules are
// applied again until the coordinate lands inside. n must be at least 1.
inline int mirrorIndex(int i, int n) {
    std::int64_t j = i;
    const std::int64_t extent = n;
    do {
        if (j < 0) j = -j;
        if (j >= extent) j = 2 * extent - j - 1;
    } while (j < 0 || j >= extent);
    return static_cast<int>(j);
}

// Border rule of patch accumulation: a patch voxel outside the volume in any
// coordinate takes the sample at the patch centre instead.
inline double sampleOrPatchCentre(const double* samples, int x, int y, int z, double centreSample,
                                  int nx, int ny, int nz) {
    return isInside(x, y, z, nx, ny, nz) ? samples[voxelIndex(x, y, z, nx, ny)] : centreSample;
}

// The search window and block aggregation pass over outside voxels; both use
// isInside() for that rule.

}  // namespace blocknlm
