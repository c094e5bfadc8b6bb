// The exact result of any sub-box of a volume, computed from that box grown
// by a halo: what lets a volume larger than memory be filtered tile by tile,
// or shared between machines, with every voxel bit-identical to the
// whole-volume run (BlockEngine, core/engine/blockEngine.h).
//
// Coordinates are those of the whole volume, whose extents are each below
// 2^31 while the volume itself may hold more than 2^31 voxels: the engine
// never forms a whole-volume linear index. Samples are exchanged in boxes,
// x fastest, each indexed from its own first voxel in 64 bits.
//
// How a tile reproduces the whole run. The kernels run on the input box (the
// output box grown by tileHalo() and clipped to the volume) as on a volume of
// its own, with two differences from a volume run:
//  - the block grid is the whole volume's (centres at even coordinates of the
//    volume, in its grid order), restricted to the centres whose block reaches
//    the output box: those within patchRadius of it;
//  - only the output box is assembled and written.
// Where the input box is clipped, its face is the volume's face, and the
// border rules (mirrorIndex, the window clamp, the inside tests of the
// statistics and of patch accumulation and aggregation) act at the same
// coordinates as in the whole run. Where it is not clipped, its face lies
// tileHalo() beyond the output box, and no read that reaches an output voxel
// comes near it: tileHalo() is the largest distance such a read has, and a
// mirrored read lands no farther from the voxel than its unmirrored position
// (each reflection about a face of the volume moves a position toward every
// voxel inside). So every sum that reaches an output voxel has the same terms
// in the same order as in the whole run.
#pragma once

#include <cstdint>
#include <memory>

#include "core/engine/blockEngine.h"
#include "core/engine/engineMemory.h"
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

// Plans once for the tiles of one volume whose output boxes are at most
// largestTile voxels along each axis (largestTile is clipped to the volume):
// starts threads - 1 worker threads, allocates the four work volumes over the
// largest input box, the per-worker scratch and the ring of pending block
// estimates, tileEngineWorkBytes() (core/engine/engineMemory.h) says how much before
// anything is allocated. Then run() filters any number of tiles, anywhere in
// the volume and in any order, without allocating. Work memory depends on the
// tile and the parameters, never on the volume.
//
// The threads work inside a tile; the result depends neither on the thread
// count nor on the tile size.
template <class Estimator>
class TileEngine {
public:
    // Extents >= 0, threads >= 1. Throws std::invalid_argument for a negative
    // extent, std::bad_alloc when the memory cannot be had, and
    // std::system_error when a thread cannot be started; either way every
    // thread already started has been stopped and joined.
    TileEngine(Extents volume, Extents largestTile, FilterParameters parameters, Estimator estimator, int threads,
               const ThreadStarter& startThread = startStdThread);
    ~TileEngine();
    TileEngine(const TileEngine&) = delete;
    TileEngine& operator=(const TileEngine&) = delete;

    // Writes into output the outputBox.voxels() filtered voxels of outputBox,
    // x fastest, each bit-identical to the whole-volume run there. input holds
    // the tileInputBox(volume, outputBox, parameters).voxels() samples of the
    // input box, x fastest; the two must not overlap. An empty box writes
    // nothing. Throws std::invalid_argument, before reading anything, for a
    // box that does not lie in the volume or exceeds the planned largest tile.
    // cancel, when given, may stop the run early (CancelFlag, blockEngine.h).
    // mask, when given, holds a byte for each voxel of the input box, as
    // BlockEngine::run takes it for the volume.
    void run(const TileBox& outputBox, const double* input, double* output, const ProgressReport& progress = {},
             const CancelFlag* cancel = nullptr, const std::uint8_t* mask = nullptr);

    Extents volume() const;
    Extents largestTile() const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan;
};

}  // namespace blocknlm
