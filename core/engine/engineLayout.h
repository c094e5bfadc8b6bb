// How a BlockEngine splits the block grid and sizes its buffers. The engine
// and its memory estimate (core/memoryBudget.h) both take their sizes from
// engineLayout(), so that the estimate cannot drift from what is allocated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/engine/blockEngine.h"
#include "core/engine/integerSamples.h"
#include "core/volume.h"

namespace blocknlm {

namespace engineDetail {

// Candidates collected before their distances are computed; bounds the
// scratch memory whatever the search radius.
inline constexpr int candidateBatch = 1024;
// Candidates whose distances are summed side by side, each in its own lane.
inline constexpr int distanceLanes = 8;
// Border candidates whose mirrored patches are gathered side by side for the
// lanes, up to patches of 4096 voxels (radius 7); beyond, each border
// candidate is summed alone, so that a huge patch needs no more memory.
inline constexpr bool borderLanesFor(std::int64_t patchLength) { return patchLength <= 4096; }
// The candidates of an interior block (collectInteriorCandidates): a batch
// is taken once it reaches candidateBatch, so it may hold up to 63 more,
// and each 64-position chunk of a window row writes up to 64 slots past the
// count; the distance kernel rounds the batch up to a multiple of 8 lanes.
inline constexpr int interiorOffsetCapacity = candidateBatch + 64 + 8;
// The border candidates of one batch whose patches are gathered for the
// register kernels (patch radius 1 to 3): every candidate of a batch at
// radius 1; at radii 2 and 3, a batch is taken once this many wait, so that
// their patches stay within about 128 KiB.
inline constexpr int borderBatchFor(std::int64_t patchLength) {
    return patchLength == 27 ? candidateBatch : patchLength == 125 || patchLength == 343 ? static_cast<int>(16384 / patchLength) : 0;
}
// The ring of pending block estimates holds at most this many doubles
// (256 MiB) whatever the thread count, or a single piece where one piece is
// larger: a block of a huge patch needs its whole buffer however few are kept.
inline constexpr std::int64_t ringBudgetDoubles = std::int64_t{1} << 25;
// Consecutive pieces a worker takes at once. Neighbouring block rows share
// most of their search windows, so one core computing several in a row finds
// them in its own cache.
inline constexpr int piecesPerTurn = 4;
// Turns of pieces the ring holds per worker. A piece waits in the ring until
// every piece before it is aggregated, so the workers can run only as far
// ahead of the oldest piece still being computed as the ring is long. With
// room for 2 turns a worker, one preempted thread (the machine shared with
// other work) soon stopped the others: beside 1 to 4 busy loops the workers
// of a 128^3 run on 15 threads waited for a slot 12-28 % of their time. With
// room for 8 turns (about 16 ms of the others' work there, against 2 ms)
// they waited for none and ran 1.15-1.2x as fast, losing to the loops no
// more than the loops' share of the cores; 32 turns gained nothing more
// (docs/performance.md). The ring's memory, counted in the plan, grows as
// much: 6.6 MiB at 128^3 on 15 threads instead of 1.7 MiB.
inline constexpr int ringTurnsPerWorker = 8;
// The pieces a ring would hold for workers workers, before its budget and the
// grid's own piece count bound it.
inline constexpr std::int64_t ringPiecesWanted(int workers) {
    return std::int64_t{ringTurnsPerWorker} * piecesPerTurn * (workers < 1 ? 1 : workers);
}
// Block estimates held per piece, in doubles: about 128 KiB, so that a large
// patch radius splits a block row into several pieces.
inline constexpr std::int64_t pieceDoubles = 16384;
// Voxels of one slab of the statistics and output passes, which the workers
// take one at a time: whole rows of one slice, about 4 Ki voxels (32 KiB of
// each work volume), so that a pass has several slabs a worker even where a
// volume or tile has fewer slices than there are workers, and its last slabs
// are short.
inline constexpr std::int64_t slabVoxels = 4096;
// The rows of a slab for rows of rowLength voxels, rows of them to a slice:
// at least one, at most the slice.
inline constexpr int slabRowsFor(int rowLength, int rows) {
    const std::int64_t fit = rowLength > 0 ? slabVoxels / rowLength : slabVoxels;
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(fit, rows)));
}
// The stack pages a started thread touches. Its stack is reserved, not
// committed, so the whole reservation (8 MiB by default) is not counted.
inline constexpr std::int64_t threadStackBytes = 64 * 1024;
// The few small records besides the buffers: the engine's own, and the
// library's record of each started thread.
inline constexpr std::int64_t planRecordBytes = 4096;
inline constexpr std::int64_t threadRecordBytes = 256;
// Patches of 1 to 343 voxels (radius 0 to 3) may take integer distances
// (integerSamples.h): each row of at most 7 samples fits one register of
// eight 16-bit samples, and an exact integer sum is worth having.
inline constexpr bool integerPathFor(std::int64_t patchLength) { return patchLength >= 1 && patchLength <= 343; }
// uint16 samples past the last voxel of the integer copy: a row's load reads
// up to 7 beyond its last sample.
inline constexpr std::int64_t integerPadding = 8;
// The centre patch as registers of 16-bit samples: at most 49 rows of 8 lanes.
inline constexpr int integerCentreCapacity = 49 * 8;
// Weights remembered per worker, one per integer sum below the memo's
// length; larger sums call exp. At most 512 KiB per worker, and one entry per
// 4 voxels of the box, so that a small volume's or tile's work memory grows
// by at most 2 bytes per voxel and worker.
inline constexpr std::int64_t maxWeightMemoEntries = std::int64_t{1} << 16;
inline constexpr std::int64_t voxelsPerWeightMemoEntry = 4;

struct Candidate {
    std::int64_t index;
    int x, y, z;
    bool patchInside;
};

struct WorkerScratch {
    std::vector<double> centrePatch;     // the block centre's patch, mirrored, memory order
    std::vector<double> candidatePatch;  // border candidates' patches, mirrored, side by side (see borderLanesFor)
    std::vector<std::int64_t> contiguousOffsets;  // 0, 1, ...: the patch offsets within candidatePatch, or none
    std::vector<std::int64_t> mirroredX, mirroredY, mirroredZ;  // one patch's mirrored offsets per axis
    std::vector<Candidate> candidates;
    std::vector<std::int64_t> interiorOffsets;  // an interior block's candidates: linear indexes alone
    std::vector<double> distances;  // interiorOffsetCapacity, enough for either kind of batch
    std::vector<double> weights;
    std::vector<double> borderPatches;  // per border candidate, r = 1 to 3: its patch with the centre substituted
    std::vector<double> rowSums;  // one volume row of statistics sums
    // The integer path (integerPathFor), empty otherwise:
    std::vector<std::uint16_t> centreIntegers;  // integerCentreCapacity: the centre patch in 16-bit registers
    std::vector<std::int64_t> integerSums;      // interiorOffsetCapacity: each candidate's sum of squares, < 2^41
    std::vector<double> weightMemo;  // EngineLayout::weightMemoEntries: patchWeight of each sum, NaN until needed
    SampleScan sampleScan;  // what this worker's share of the run's sample scan saw
    double blockSeconds = 0.0, processorSeconds = 0.0;  // this worker's block pass (RunAccounting)
};

}  // namespace engineDetail

// Element counts, not bytes. Counts that would leave the int64 range (a
// patch radius far beyond maxPatchRadius, which no engine can plan) saturate.
struct EngineLayout {
    std::int64_t voxels = 0;       // of the box the kernels see: the volume, or a tile's input box
    int rowLength = 0;             // its nx: one row of statistics sums
    std::int64_t patchSide = 0;    // 2r + 1, 0 for a negative radius
    std::int64_t patchLength = 0;  // (2r + 1)^3, 0 for a negative radius
    int workers = 1;               // the calling thread and the threads started
    int blocksX = 0, blocksY = 0, blocksZ = 0;  // block centres per axis (at most, for a tile plan)
    std::int64_t totalBlocks = 0;
    int blocksPerPiece = 1;
    int piecesPerRow = 1;
    std::int64_t pieceCount = 0;  // 0 when no block makes an estimate
    int ringPieces = 0;           // pieces the ring holds; 0 when there are none
    int ringMarks = 0;            // the ring's piece marks to make room for: ringPieces, or for
                                  // a tile plan the most any tile's shorter pieces may need
    std::int64_t borderPatchLength = 0;  // per worker, the border patches of one batch (r = 1 to 3)
    std::int64_t weightMemoEntries = 0;  // per worker, on the integer path (engineDetail::maxWeightMemoEntries)
};

EngineLayout engineLayout(Extents extents, const FilterParameters& parameters, int threads);

// The layout of a grid of blocksX x blocksY x blocksZ block centres over a
// box of voxels voxels and rows of rowLength, its ring held to at most
// ringBlockLimit block slots (0: to the ring budget). engineLayout() is the
// grid of a whole volume; a tile engine plans its largest tile with
// tileEngineLayout() (core/engine/tileEngine.h) and lays out each tile within
// that plan's ring.
// The plan of a tile engine (core/engine/tileEngine.h) for the tiles of volume
// of at most largestTile voxels along each axis: the largest input box
// (largestTile + 2 tileHalo() per axis, clipped to the volume) and the most
// block centres any such tile has per axis, min(ceil((t + 2p) / 2), ceil(n / 2))
// for a tile side t, patch radius p and extent n: the even coordinates among
// the t + 2p whose blocks reach the tile.
EngineLayout tileEngineLayout(Extents volume, Extents largestTile, const FilterParameters& parameters, int threads);

EngineLayout gridLayout(std::int64_t voxels, int rowLength, int blocksX, int blocksY, int blocksZ,
                        const FilterParameters& parameters, int threads, std::int64_t ringBlockLimit = 0);

}  // namespace blocknlm
