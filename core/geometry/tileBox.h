// The geometry of a tile: how far the filter reads beyond a box of output
// voxels (tileHalo), the box itself, and the input box a tile's samples must
// cover. It is the algorithm's reach, not a schedule: the tile engine, the
// runs by tiles, the noise level's boxes and the Python tile calls all size
// their boxes from it.
#pragma once

#include <cstdint>

#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm {

// The voxels beyond each face of an output box that its result depends on,
// for s = searchRadius and p = patchRadius:
//
//   tileHalo = s + p + max(p, 1)  for s >= 1 and p >= 0,
//              p + 1              for s <= 0 and p >= 0,
//              0                  for p < 0.
//
// An output voxel v receives estimates only from the blocks whose centre c
// lies within p of v (along each axis). Such a block reads
//  - the local statistics at c and at every candidate c + d, |d| <= s, each
//    formed from the 3x3x3 neighbourhood: samples within p + s + 1 of v;
//  - for the weights, the patch distances between the patch of c and those
//    of its candidates, each of radius p: samples within p + s + p of v;
//  - for v's own slot, the sample at the offset v - c from each patch centre
//    (or that centre's own sample): within s of v.
// With s <= 0 the window holds no candidate, no distance is formed, and only
// the statistics at c remain: p + 1. Mirrored reads at the volume's faces
// reflect into the volume and land no farther from v. A negative patch radius
// makes no block estimate, so the output is the input itself and needs no
// halo. For s >= 1 each bound is reached: the tests find a voxel that
// changes when the volume is cut one voxel closer.
std::int64_t tileHalo(const FilterParameters& parameters);

// A box of voxels [x0, x1) x [y0, y1) x [z0, z1) in the whole volume's
// coordinates.
struct TileBox {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;

    Extents extents() const { return {x1 - x0, y1 - y0, z1 - z0}; }
    std::int64_t voxels() const { return static_cast<std::int64_t>(x1 - x0) * (y1 - y0) * (z1 - z0); }
};

// The input box of an output box: grown by tileHalo(parameters) on every
// side and clipped to the volume. Its samples are what TileEngine::run reads.
TileBox tileInputBox(Extents volume, const TileBox& outputBox, const FilterParameters& parameters);

// The largest input box of output tiles up to largestTile voxels along each
// axis (largestTile clipped to the volume): what a tile's samples and work
// volumes are sized for.
Extents largestInputBox(Extents volume, Extents largestTile, const FilterParameters& parameters);

}  // namespace blocknlm
