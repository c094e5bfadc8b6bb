// The production engine: the same filter as the reference core, bit for bit,
// with interior fast paths, candidates batched across lanes, and threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/volume.h"
#include "core/engine/workerPool.h"

namespace blocknlm {

// The largest patch radius: (2r + 1)^3 voxels must be countable in an int,
// and 1289^3 is the largest such cube of an odd side.
inline constexpr int maxPatchRadius = 644;

struct FilterParameters {
    // Half-width of the cubic search window, in voxels (default 5). Zero or
    // negative leaves the window without candidates.
    int searchRadius = 5;
    // Half-width of a patch and of a block, in voxels (default 1), at most
    // maxPatchRadius. Negative makes no block estimate, so the output equals
    // the input.
    int patchRadius = 1;
    // The smoothing parameter h, in the units of the samples: about the noise
    // standard deviation. Its sign does not matter.
    double filterStrength = 1.0;
};

// Reports the blocks whose estimates have entered the output so far. It is
// called from the engine's ordered aggregation, once per piece of the grid,
// never from the search itself, and must return quickly.
using ProgressReport = std::function<void(std::int64_t blocksDone, std::int64_t blockCount)>;

// Plans once for volumes of one extent triple: starts threads - 1 worker
// threads (none for 1), and allocates the four work volumes, the per-worker
// scratch and the ring of pending block estimates: engineWorkBytes()
// (filter/memoryBudget.h) says how much before anything is allocated. Then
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
    void run(const double* input, double* output, const ProgressReport& progress = {});

    std::int64_t blockCount() const;

    // The local means and variances of the last run, nx*ny*nz each.
    const double* localMeans() const;
    const double* localVariances() const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan;
};

}  // namespace blocknlm
