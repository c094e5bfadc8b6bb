// THE SCHEDULE: the filter of core/reference (THE ALGORITHM) with the same
// sums, each formed over the same terms in the same order, reordered only in
// where the work is done and how much at once. Its result equals the
// reference's bit for bit at every thread count; the tests compare them.
//
// How the work is reordered, and why no bit changes:
//  - statistics: whole rows at once, interior rows reading their neighbours
//    by fixed offsets (engineKernels.h, statisticsKernels.cpp);
//  - the search window is clamped to the volume, whose outside positions the
//    reference skips anyway, and the cheap tests run over whole window rows,
//    the ratio tests as comparisons with bounds found once per block that
//    decide exactly as the divisions do (ratioBounds.h, preselectionKernels.cpp);
//  - distances of candidates whose patch lies inside are computed eight at a
//    time, each lane with its own sum in patch order (distanceKernels.cpp);
//  - a block buffer is kept in memory order instead of the reference's slot
//    order, and each slot still sums its terms in candidate order
//    (blockEngineImpl.h);
//  - blocks are computed in parallel, in pieces whose split depends only on
//    the extents and the patch radius, and their estimates are added into the
//    output strictly in grid order (orderedRing.h).
// The definitions both sides include are in core/filterDefinitions.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/engine/engineMemory.h"
#include "core/parameters.h"
#include "core/volume.h"
#include "core/engine/workerPool.h"

namespace blocknlm {

// Reports the blocks whose estimates have entered the output so far. It is
// called from the engine's ordered aggregation, once per piece of the grid,
// never from the search itself, and must return quickly.
using ProgressReport = std::function<void(std::int64_t blocksDone, std::int64_t blockCount)>;

// Asks a running engine to stop, from any thread. Once it is set, no further
// piece of the grid is started; the pieces already started finish (a row of
// blocks each, a few per thread), and run() returns early with an output
// that is incomplete and must be discarded. Unset, it changes nothing.
using CancelFlag = std::atomic<bool>;

// Where the last run's time went, for benchmarks and profiling, from a few
// clock reads per run, per worker and per wait for a ring slot, none in the
// search itself. The wall time of each pass, and, summed over the workers,
// the time each spent in the block pass, the processor time it was given
// there (less than that where the machine is shared) and what it waited for
// a free slot of the ring of pending pieces. Seconds.
struct RunAccounting {
    double statisticsSeconds = 0.0;  // the local means and variances, the sample scan and the integer copy
    double blockSeconds = 0.0;       // the blocks, computed and aggregated through the ring
    double outputSeconds = 0.0;      // the output assembled from the sums and counts
    double workerBlockSeconds = 0.0;      // summed over the workers: in the block pass
    double workerProcessorSeconds = 0.0;  // summed over the workers: processor time in the block pass
    double slotWaitSeconds = 0.0;         // summed over the workers: waiting for a free slot
    std::int64_t slotWaits = 0;           // how many such waits
};

// Plans once for volumes of one extent triple: starts threads - 1 worker
// threads (none for 1), and allocates the four work volumes, the per-worker
// scratch and the ring of pending block estimates: engineWorkBytes()
// (core/engine/engineMemory.h) says how much before anything is allocated. Then
// run() filters any number of volumes of those extents without allocating.
//
// The result is independent of the thread count: blocks are computed in
// pieces whose split depends only on the extents and patch radius, and their
// estimates are added to the output strictly in grid order.
template <class Estimator>
class BlockEngine {
public:
    // threads >= 1. Throws std::bad_alloc when the memory cannot be had, and
    // std::system_error when a thread cannot be started; either way every
    // thread already started has been stopped and joined. startThread starts
    // each worker thread; tests replace it to make a start fail.
    BlockEngine(Extents extents, FilterParameters parameters, Estimator estimator, int threads,
                const ThreadStarter& startThread = startStdThread);
    ~BlockEngine();
    BlockEngine(const BlockEngine&) = delete;
    BlockEngine& operator=(const BlockEngine&) = delete;

    // input and output each hold nx*ny*nz doubles and must not overlap.
    // cancel, when given, may stop the run early (CancelFlag). mask, when
    // given, holds nx*ny*nz bytes, non-zero for the voxels to filter: every
    // one of them is bit-identical to the run without a mask, while blocks
    // whose patch holds none of them are skipped, so that the time follows
    // the mask's share of the volume. The output outside the mask is then
    // incomplete: the caller puts there what it wants (the input, say).
    void run(const double* input, double* output, const ProgressReport& progress = {},
             const CancelFlag* cancel = nullptr, const std::uint8_t* mask = nullptr);

    std::int64_t blockCount() const;

    // Whether the last run summed its patch distances in integers
    // (core/engine/integerSamples.h): every sample a finite integer, their
    // range small enough for the patch. Either way the output is the same.
    bool integerDistances() const;

    // The local means and variances of the last run, nx*ny*nz each.
    const double* localMeans() const;
    const double* localVariances() const;

    // Where the last run's time went (RunAccounting); zeros before the first run.
    RunAccounting lastRunAccounting() const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan;
};

}  // namespace blocknlm
