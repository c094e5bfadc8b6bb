#include "core/engine/engineMemory.h"

#include <thread>

#include "core/engine/engineLayout.h"
#include "core/saturatingArithmetic.h"

namespace blocknlm {

namespace {

// Estimates saturate rather than wrap.
std::uint64_t times(std::uint64_t a, std::uint64_t b) { return saturatingProduct(a, b); }
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return saturatingSum(a, b); }

// Every count of a layout is non-negative.
std::uint64_t count(std::int64_t n) { return static_cast<std::uint64_t>(n); }

// What an engine planned with this layout allocates: BlockEngine and
// TileEngine (core/engine/tileEngine.h) both size every buffer from theirs.
std::uint64_t workBytesOf(const EngineLayout& layout) {
    using engineDetail::Candidate;
    using engineDetail::WorkerScratch;
    const std::uint64_t patchLength = count(layout.patchLength);

    // meanMap, varianceMap, estimateSum, estimateCount; the patch and neighbour offsets.
    std::uint64_t bytes = times(4 * sizeof(double), count(layout.voxels));
    bytes = plus(bytes, times(sizeof(std::int64_t), plus(patchLength, 27)));
    // The integer path's uint16 copy of the samples, and per worker the
    // centre in 16-bit lanes, the candidates' integer sums and the weight memo.
    const bool integerPath = engineDetail::integerPathFor(layout.patchLength);
    using CopiedSample = decltype(engineDetail::IntegerCopy::samples)::value_type;
    using CentreLane = decltype(WorkerScratch::centreIntegers)::value_type;
    using IntegerSum = decltype(WorkerScratch::integerSums)::value_type;
    if (integerPath)
        bytes = plus(bytes, times(sizeof(CopiedSample), plus(count(layout.voxels), engineDetail::integerPadding)));

    // The ring: per block slot a buffer, a total weight and a flag; per piece a mark.
    const std::uint64_t ringBlocks = times(count(layout.ringPieces), count(layout.blocksPerPiece));
    const std::uint64_t slotBytes = plus(times(sizeof(double), patchLength), sizeof(double) + sizeof(unsigned char));
    bytes = plus(bytes, times(ringBlocks, slotBytes));
    bytes = plus(bytes, times(count(layout.ringMarks), sizeof(std::int64_t)));

    // Each worker: the centre's patch, the border lanes' mirrored patches
    // and the offsets within them, three axes of mirrored offsets, a batch of
    // candidates, an interior block's candidate offsets, their distances and
    // weights, the r = 1 border patches, one row of statistics sums.
    std::uint64_t worker = sizeof(WorkerScratch);
    if (engineDetail::borderLanesFor(layout.patchLength))
        worker = plus(worker, times((1 + engineDetail::distanceLanes) * sizeof(double) + sizeof(std::int64_t), patchLength));
    else
        worker = plus(worker, times(2 * sizeof(double), patchLength));
    worker = plus(worker, times(3 * sizeof(std::int64_t), count(layout.patchSide)));
    worker = plus(worker, engineDetail::candidateBatch * sizeof(Candidate));
    worker = plus(worker, engineDetail::interiorOffsetCapacity * (sizeof(std::int64_t) + 2 * sizeof(double)));
    worker = plus(worker, times(sizeof(double), count(layout.borderPatchLength)));
    worker = plus(worker, times(sizeof(double), count(layout.rowLength)));
    if (integerPath) {
        worker = plus(worker, engineDetail::integerCentreCapacity * sizeof(CentreLane) +
                                  engineDetail::interiorOffsetCapacity * sizeof(IntegerSum));
        worker = plus(worker, times(sizeof(double), count(layout.weightMemoEntries)));
    }
    bytes = plus(bytes, times(count(layout.workers), worker));

    bytes = plus(bytes, engineDetail::planRecordBytes);
    const std::uint64_t perThread =
        sizeof(std::thread) + engineDetail::threadRecordBytes + engineDetail::threadStackBytes;
    return plus(bytes, times(count(layout.workers - 1), perThread));
}

}  // namespace

std::uint64_t engineWorkBytes(Extents extents, const FilterParameters& parameters, int threads) {
    return workBytesOf(engineLayout(extents, parameters, threads));
}

std::uint64_t tileEngineWorkBytes(Extents volume, Extents largestTile, const FilterParameters& parameters,
                                  int threads) {
    return workBytesOf(tileEngineLayout(volume, largestTile, parameters, threads));
}

}  // namespace blocknlm
