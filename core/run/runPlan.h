// How a run uses the memory it may have: its budget, and whether it runs in
// one piece (several volumes of a series at once as far as their engines fit)
// or by tiles, of which edge. Planned once, before anything is allocated, by
// every front end but the plug-ins, which run in one piece or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "core/engine/seriesEngine.h"
#include "core/parameters.h"
#include "core/run/runPolicy.h"
#include "core/volume.h"

namespace blocknlm {

// The memory budget in bytes: what the caller asked for, else three quarters
// of the memory available (the page cache of the files needs room too);
// never more than is available; unbounded (infinity) when nothing is known.
double memoryBudget(std::optional<double> requestedBytes, std::optional<std::uint64_t> availableBytes);

// The most voxels one volume may hold to run in one piece: the whole-volume
// engine counts voxels in an int. A larger volume always runs by tiles,
// whose indexes are 64-bit.
inline constexpr std::int64_t onePieceVoxelLimit = maxVolumeVoxels;

// The tile edges a run by tiles tries, largest first: the largest that fits
// the budget is taken.
inline constexpr int tileEdges[] = {512, 384, 256, 192, 128, 96, 64, 48, 32, 24, 16, 12, 8};

struct RunShape {
    Extents extents;              // of one volume
    std::int64_t volumeCount = 1;
    FilterParameters parameters;
    int threads = 1;              // threadsToRun() of the request
};

struct RunPlan {
    bool byTiles = false;
    SeriesPlan series;  // in one piece: the volumes at once and their threads
    int tileEdge = 0;   // by tiles: the largest output tile's edge
    double bytes = 0.0; // what the plan needs in all
};

// The bytes of a run by tiles of this edge that every front end needs: the
// input box as stored and as the filter sees it, a flag a voxel for the
// input box's mask, the output box, and the tile engine. A front end adds
// what its own source and sink hold (mapped output rows, a compressed input
// held whole).
double tileRunBytes(Extents volume, int edge, const FilterParameters& parameters, int threads);

// Plans a run. onePieceBytes: what a run in one piece holds beside the
// engines (the samples, the output, the filter's view of the samples, the
// mask, what the front end adds). tileBytes(edge): what a run by tiles of
// that edge needs in all, or nothing when the front end cannot run by tiles.
// In one piece when the volume fits the engine and onePieceBytes and the
// series' engines fit the budget; else by tiles of the largest edge that
// fits; else refused (memory), saying what it needs.
using TileBytes = std::function<double(int edge)>;
std::optional<RunRefusal> planRun(const RunShape& shape, double onePieceBytes, double budget,
                                  const TileBytes& tileBytes, const FrontEndTerms& terms, RunPlan& plan);

}  // namespace blocknlm
