// The work memory the engines plan, counted before anything is allocated:
// every buffer to the byte, from the same layout the engines size them by
// (core/engine/engineLayout.h).
#pragma once

#include <cstdint>

#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm {

// Bytes of work memory a BlockEngine plans for one run with these extents, parameters and threads:
// the four work volumes, per-worker scratch and block buffers, the ring of pending estimates.
// Excludes the caller's input and output. Saturates at UINT64_MAX instead of overflowing.
// Every buffer is counted to the byte (core/engine/engineLayout.h sizes them for the engine too),
// plus a few small records and the stack pages each started thread touches.
std::uint64_t engineWorkBytes(Extents extents, const FilterParameters& parameters, int threads);

// Bytes of work memory a TileEngine (core/engine/tileEngine.h) plans for the tiles of a volume of
// these extents whose output boxes are at most largestTile voxels along each axis, counted as
// engineWorkBytes counts: the four work volumes over the largest input box (the tile grown by
// tileHalo() on each side, clipped to the volume), per-worker scratch with one row of that box,
// the ring of pending estimates. Excludes the tiles' input and output samples. Bounded by the
// tile and the parameters, whatever the volume.
std::uint64_t tileEngineWorkBytes(Extents volume, Extents largestTile, const FilterParameters& parameters,
                                  int threads);

}  // namespace blocknlm
