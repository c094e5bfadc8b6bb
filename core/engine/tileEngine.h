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
#include "core/geometry/tileBox.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm {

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
