// The memory a filtering run plans, and the memory the process may still
// have: callers compare the two before allocating anything, so that a run too
// large for the machine is refused with a message instead of being killed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/blockEngine.h"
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

// The memory this process may still allocate: MemAvailable from /proc/meminfo, further bounded by a
// cgroup v2 memory.max (minus memory.current) or v1 limit where one is set. nullopt when unknown.
std::optional<std::uint64_t> availableMemoryBytes();

// availableMemoryBytes() with every file read below root instead of "/":
// root + "/proc/meminfo", root + "/proc/self/cgroup", root + "/sys/fs/cgroup/...".
// The limits of the process's cgroup and of each of its ancestors apply.
std::optional<std::uint64_t> availableMemoryBytesUnder(const std::string& root);

// A byte count for a message, to three significant digits: "6.95 GiB",
// "512 MiB", "40 KiB", "12 bytes".
std::string memorySizeText(std::uint64_t bytes);

}  // namespace blocknlm
