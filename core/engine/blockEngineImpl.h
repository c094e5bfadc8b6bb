// The engine's implementation for one estimator. Included only by the
// translation units that instantiate BlockEngine for an estimator; what does
// not depend on the estimator is compiled once (core/engine/engineKernels.h),
// and the ordered aggregation is core/engine/orderedRing.h.
//
// What happens here, in the reference order of every sum:
//  - the block buffer is kept in memory order (dz, dy, dx) instead of the
//    reference slot order (dz, dx, dy). Each slot's sum still receives the
//    same terms in candidate order, and each voxel receives one term per block,
//    so the permutation changes no bit;
//  - the accepted candidates of a batch are added into the buffer one after
//    another in window order, for a patch radius of 1 with the buffer in
//    registers;
//  - blocks are computed in pieces by the workers, and each piece's estimates
//    are aggregated in grid order through the ring.
//
// One core serves both engines: BlockEngine runs it on one frame covering
// the volume, TileEngine (core/engine/tileEngine.h) on one frame per tile, the
// frame giving the box the kernels see, the block grid over it and the box to
// assemble.
//
// The core is made of parts that change at different times, each held by
// value, so that the kernels reach a part's field as directly as they would a
// field of the core:
//  - parameters and estimator: the filter, fixed by the plan;
//  - pool: the workers, started by the plan and joined when it ends;
//  - storage (EngineStorage): what the plan allocates once, for the largest
//    frame; runs rewrite its values, nothing resizes it;
//  - frame (FrameGeometry, engineFrame.h): where the core works, set by
//    setFrame between runs and constant during one;
//  - ring (OrderedRing): the order of the grid's pieces through the storage's
//    block slots, laid out by setFrame, restarted by each run;
//  - runState (RunState): what one run() is given, cleared on its way out.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include <time.h>

#include "core/engine/batchAccumulation.h"
#include "core/engine/blockEngine.h"
#include "core/engine/engineFrame.h"
#include "core/engine/engineKernels.h"
#include "core/engine/engineLayout.h"
#include "core/engine/orderedRing.h"
#include "core/engine/patchGeometry.h"
#include "core/engine/ratioBounds.h"
#include "core/engine/simd.h"
#include "core/engine/tileEngine.h"
#include "core/engine/workerPool.h"
#include "core/filterDefinitions.h"

namespace blocknlm {

namespace engineDetail {

// What the plan allocates once, sized for its layout, the largest frame it
// will run: a frame uses a prefix of each buffer, and runs rewrite the values,
// so that neither setFrame nor run() allocates.
struct EngineStorage {
    // The work volumes, one value per voxel of the frame's box. Left
    // uninitialised here: every run writes each voxel of the maps and zeroes
    // the sums and counts slab by slab in parallel, which also spreads the
    // first touch of the pages over the workers.
    std::unique_ptr<double[]> means, variances, sums, counts;
    IntegerCopy integers;  // the samples for the integer path (integerSamples.h), chosen by each run

    // The ring's block slots, one block each, in the order of the ring's
    // slots (OrderedRing::slotOf) and a piece's blocks within its slot.
    std::int64_t ringCapacityBlocks = 0;  // the block slots of the planned ring
    std::vector<double> ringBuffers;  // ringCapacityBlocks * patchLength
    std::vector<double> ringTotalWeights;
    std::vector<unsigned char> ringHasEstimate;

    std::vector<WorkerScratch> scratch;  // one per worker of the pool

    // Sized exactly: growing by doubling would hold the old and the new
    // storage at once, which for a large patch is more than was planned.
    EngineStorage(const EngineLayout& planned, int workers) {
        const auto count = static_cast<std::size_t>(planned.voxels);
        means.reset(new double[count]);
        variances.reset(new double[count]);
        sums.reset(new double[count]);
        counts.reset(new double[count]);
        const bool integerPath = integerPathFor(planned.patchLength);
        if (integerPath) integers.samples.assign(count + integerPadding, 0);

        if (planned.pieceCount > 0) {
            ringCapacityBlocks = static_cast<std::int64_t>(planned.ringPieces) * planned.blocksPerPiece;
            const auto ringBlocks = static_cast<std::size_t>(ringCapacityBlocks);
            ringBuffers.resize(ringBlocks * static_cast<std::size_t>(planned.patchLength));
            ringTotalWeights.resize(ringBlocks);
            ringHasEstimate.resize(ringBlocks);
        }

        scratch.resize(static_cast<std::size_t>(workers));
        for (WorkerScratch& s : scratch) {
            s.centrePatch.resize(static_cast<std::size_t>(planned.patchLength));
            const bool borderLanes = borderLanesFor(planned.patchLength);
            s.candidatePatch.resize(static_cast<std::size_t>(planned.patchLength) * (borderLanes ? distanceLanes : 1));
            s.contiguousOffsets.resize(borderLanes ? static_cast<std::size_t>(planned.patchLength) : 0);
            for (std::size_t k = 0; k < s.contiguousOffsets.size(); ++k)
                s.contiguousOffsets[k] = static_cast<std::int64_t>(k);
            const auto side = static_cast<std::size_t>(planned.patchSide);
            s.mirroredX.resize(side);
            s.mirroredY.resize(side);
            s.mirroredZ.resize(side);
            s.candidates.resize(candidateBatch);
            s.interiorOffsets.resize(interiorOffsetCapacity);
            s.distances.resize(interiorOffsetCapacity);
            s.weights.resize(interiorOffsetCapacity);
            s.borderPatches.resize(static_cast<std::size_t>(planned.borderPatchLength));
            s.rowSums.resize(static_cast<std::size_t>(planned.rowLength));
            if (!integerPath) continue;
            s.centreIntegers.assign(integerCentreCapacity, 0);
            s.integerSums.resize(interiorOffsetCapacity);
            s.weightMemo.assign(static_cast<std::size_t>(planned.weightMemoEntries),
                                std::numeric_limits<double>::quiet_NaN());
        }
    }
};

// The processor time the calling thread has been given, for RunAccounting.
inline double threadProcessorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one run() is given, null outside a run, and where its slab passes
// (EngineCore::forEachSlab) stand.
struct RunState {
    std::atomic<std::int64_t> nextSlab{0};
    SlabSplit slabs;  // of the current pass
    const double* input = nullptr;
    const ProgressReport* progress = nullptr;
    const CancelFlag* cancel = nullptr;
    const std::uint8_t* mask = nullptr;

    void clear() {
        input = nullptr;
        progress = nullptr;
        cancel = nullptr;
        mask = nullptr;
    }
};

template <class Estimator>
struct EngineCore {
    using Candidate = engineDetail::Candidate;
    using WorkerScratch = engineDetail::WorkerScratch;

    // In this order: what every worker reads in its loops first, the ring,
    // which the workers write as they take and aggregate pieces, last and
    // apart from it; the pool before the storage, whose scratch is one per
    // worker.
    FilterParameters parameters;  // fixed by the plan, as is the estimator
    Estimator estimator;
    FrameGeometry frame;
    RunState runState;
    WorkerPool pool;
    EngineStorage storage;
    OrderedRing ring;  // the pieces' order through the storage's block slots
    RunAccounting accounting;  // of the last run

    // Sized for the planned layout, the largest frame that will run; the
    // threads start first, the storage follows; if any allocation then
    // fails, the pool's destructor stops and joins them on the way out.
    EngineCore(const EngineLayout& planned, FilterParameters p, Estimator est, int threads,
               const ThreadStarter& startThread)
        : parameters(p), estimator(est), frame(planned), pool(threads, startThread), storage(planned, pool.size()) {
        if (planned.pieceCount > 0) ring.reserve(planned.ringMarks);
    }

    // Points the core at a frame whose layout (gridLayout, within the planned
    // ring) fits the plan; allocates nothing.
    void setFrame(const EngineFrame& placed, const EngineLayout& layout) {
        frame.set(placed, layout, parameters);
        ring.plan(layout.pieceCount, layout.ringPieces, engineDetail::piecesPerTurn);
    }

    // ---- one block --------------------------------------------------------

    // accumulatePatch / accumulateSquaredPatch into a memory-order buffer.
    void accumulate(int x, int y, int z, std::int64_t centre, bool inside, double* buffer, double weight) const {
        engineDetail::accumulatePatchInto<Estimator>(frame.patch, runState.input, x, y, z, centre, inside, buffer,
                                                     weight);
    }

    // What a full batch of candidates adds to the block: their weights,
    // which the maximum and the total then see in window order, and their
    // weighted patches. Interior: the batch of an interior block, its
    // candidates in s.interiorOffsets.
    template <bool Interior>
    struct Batch {
        const EngineCore* plan;
        WorkerScratch* s;
        double* buffer;
        double maxWeight;
        double totalWeight;

        void add(int count) {
            const double h = plan->parameters.filterStrength;
            const engineDetail::IntegerCopy* integers =
                plan->storage.integers.active() ? &plan->storage.integers : nullptr;
            if (Interior && integers)
                weighIntegerInteriorCandidates(plan->frame.patch, *integers, *s, count, h);
            else if constexpr (Interior)
                weighInteriorCandidates(plan->frame.patch, plan->runState.input, *s, count, h);
            else
                weighCandidates(plan->frame.patch, plan->runState.input, *s, count, h, integers);
            for (int i = 0; i < count; ++i) {
                const double weight = s->weights[static_cast<std::size_t>(i)];
                if (weight > maxWeight) maxWeight = weight;
                totalWeight = totalWeight + weight;
            }
            engineDetail::accumulateWeighedBatch<Estimator, Interior>(plan->frame.patch, plan->runState.input, *s,
                                                                      count, buffer);
        }

        static void addFull(void* batch, int count) { static_cast<Batch*>(batch)->add(count); }
    };

    struct WindowWeights {
        double maxWeight, totalWeight;
    };

    // Every candidate of the window around (x, y, z) that passes the
    // preselection, weighed and added into buffer; returns the maximum and
    // the total of their weights, both in window order.
    template <bool Interior>
    WindowWeights searchWindow(int x, int y, int z, WorkerScratch& s, double* buffer, double centreMean,
                             double centreVariance, const RatioBounds* bounds) const {
        Batch<Interior> batch{this, &s, buffer, 0.0, 0.0};
        const auto collect = Interior ? collectInteriorCandidates : collectCandidates;
        batch.add(collect(frame.patch, storage.means.get(), storage.variances.get(), x, y, z,
                          parameters.searchRadius, centreMean, centreVariance, bounds, s,
                          BatchProcessor{&Batch<Interior>::addFull, &batch}));
        return {batch.maxWeight, batch.totalWeight};
    }

    // processBlock up to, not including, the aggregation. Returns whether the
    // block has an estimate, with its total weight.
    // Out of line, as are the piece and worker steps below: inlined all into
    // the ring's loop, the plain engine ran about 2% slower.
    [[gnu::noinline]] bool computeBlock(int x, int y, int z, WorkerScratch& s, double* buffer,
                                        double& totalWeightOut) const {
        std::fill(buffer, buffer + frame.patch.patchLength, 0.0);
        const std::int64_t centre = voxelIndex(x, y, z, frame.extents.nx, frame.extents.ny);
        const double centreMean = storage.means[static_cast<std::size_t>(centre)];
        const double centreVariance = storage.variances[static_cast<std::size_t>(centre)];
        const bool centreInside = frame.patch.patchInside(x, y, z);
        if (!centrePassesPreselection(centreMean, centreVariance)) {
            if constexpr (!Estimator::estimatesFailedCentre) return false;
            accumulate(x, y, z, centre, centreInside, buffer, 1.0);
            totalWeightOut = 0.0 + 1.0;
            return true;
        }
        gatherMirroredPatch(frame.patch, runState.input, x, y, z, s.centrePatch.data(), s);
        RatioBounds ratioBounds;
        const RatioBounds* bounds = ratioBoundsFor(centreMean, centreVariance, ratioBounds) ? &ratioBounds : nullptr;

        const WindowWeights weights = frame.windowInside(x, y, z)
                                          ? searchWindow<true>(x, y, z, s, buffer, centreMean, centreVariance, bounds)
                                          : searchWindow<false>(x, y, z, s, buffer, centreMean, centreVariance, bounds);
        const double maxWeight = weights.maxWeight == 0.0 ? fallbackCentreWeight : weights.maxWeight;
        const double totalWeight = weights.totalWeight;
        accumulate(x, y, z, centre, centreInside, buffer, maxWeight);
        totalWeightOut = totalWeight + maxWeight;
        return true;
    }

    // aggregateBlock / aggregateBlockRician from a memory-order buffer.
    [[gnu::noinline]] void aggregate(int x, int y, int z, const double* buffer, double totalWeight) {
        double* sums = storage.sums.get();
        double* counts = storage.counts.get();
        const std::int64_t centre = voxelIndex(x, y, z, frame.extents.nx, frame.extents.ny);
        forEachBlockVoxelInside(frame.patch, x, y, z, centre, frame.patch.patchInside(x, y, z),
                                [&](int k, std::int64_t p) {
                                    sums[p] = sums[p] + estimator.estimate(buffer[k], totalWeight);
                                    counts[p] = counts[p] + 1.0;
                                });
    }

    // ---- pieces of the grid ----------------------------------------------

    std::size_t firstSlotBlock(std::int64_t piece) const {
        return static_cast<std::size_t>(ring.slotOf(piece)) * static_cast<std::size_t>(frame.blocksPerPiece);
    }

    // Whether the patch of the block at (x, y, z) holds a voxel of the mask
    // inside the box. A block whose patch holds none gives estimates to
    // voxels outside the mask alone, so skipping it leaves every voxel of the
    // mask as it is.
    bool patchTouchesMask(int x, int y, int z) const {
        const int r = parameters.patchRadius;
        const int x0 = std::max(0, x - r), x1 = std::min(frame.extents.nx - 1, x + r);
        const int y0 = std::max(0, y - r), y1 = std::min(frame.extents.ny - 1, y + r);
        const int z0 = std::max(0, z - r), z1 = std::min(frame.extents.nz - 1, z + r);
        for (int pz = z0; pz <= z1; ++pz)
            for (int py = y0; py <= y1; ++py) {
                const std::uint8_t* row =
                    runState.mask + voxelIndex(0, py, pz, frame.extents.nx, frame.extents.ny);
                for (int px = x0; px <= x1; ++px)
                    if (row[px] != 0) return true;
            }
        return false;
    }

    [[gnu::noinline]] void computePiece(std::int64_t piece, WorkerScratch& s) {
        const PieceRange range = frame.pieceRange(piece);
        const std::size_t firstSlot = firstSlotBlock(piece);
        for (int bx = range.firstBlockX; bx < range.blockXEnd; ++bx) {
            const std::size_t slot = firstSlot + static_cast<std::size_t>(bx - range.firstBlockX);
            if (runState.mask && !patchTouchesMask(frame.gridX + 2 * bx, range.y, range.z)) {
                storage.ringHasEstimate[slot] = false;
                continue;
            }
            double* buffer = storage.ringBuffers.data() + slot * static_cast<std::size_t>(frame.patch.patchLength);
            double totalWeight = 0.0;
            storage.ringHasEstimate[slot] =
                computeBlock(frame.gridX + 2 * bx, range.y, range.z, s, buffer, totalWeight);
            storage.ringTotalWeights[slot] = totalWeight;
        }
    }

    [[gnu::noinline]] void aggregatePiece(std::int64_t piece) {
        const PieceRange range = frame.pieceRange(piece);
        const std::size_t firstSlot = firstSlotBlock(piece);
        for (int bx = range.firstBlockX; bx < range.blockXEnd; ++bx) {
            const std::size_t slot = firstSlot + static_cast<std::size_t>(bx - range.firstBlockX);
            if (!storage.ringHasEstimate[slot]) continue;
            aggregate(frame.gridX + 2 * bx, range.y, range.z,
                      storage.ringBuffers.data() + slot * static_cast<std::size_t>(frame.patch.patchLength),
                      storage.ringTotalWeights[slot]);
        }
    }

    std::int64_t blocksBefore(std::int64_t piece) const {
        if (piece >= ring.pieces()) return frame.totalBlocks;
        const PieceRange range = frame.pieceRange(piece);
        return (piece / frame.piecesPerRow) * frame.blocksX + range.firstBlockX;
    }

    [[gnu::noinline]] void blockWorker(int worker) {
        WorkerScratch& s = storage.scratch[static_cast<std::size_t>(worker)];
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = threadProcessorSeconds();
        ring.work([&](std::int64_t piece) { computePiece(piece, s); }, [&](std::int64_t piece) { aggregatePiece(piece); },
                  [&](std::int64_t piecesDone) {
                      if (runState.progress && *runState.progress)
                          (*runState.progress)(blocksBefore(piecesDone), frame.totalBlocks);
                  },
                  runState.cancel);
        s.processorSeconds = threadProcessorSeconds() - processorStart;
        s.blockSeconds = secondsSince(start);
    }

    // work(slab, scratch) for every slab of split, on every worker, each
    // taking the next slab not yet taken. The split is in the run state: the
    // task handed to the pool captures no more than a std::function holds
    // without allocating.
    template <class SlabWork>
    void forEachSlab(const engineDetail::SlabSplit& split, SlabWork work) {
        runState.slabs = split;
        runState.nextSlab = 0;
        pool.runOnAll([&](int worker) {
            WorkerScratch& s = storage.scratch[static_cast<std::size_t>(worker)];
            for (std::int64_t i = runState.nextSlab.fetch_add(1); i < runState.slabs.count;
                 i = runState.nextSlab.fetch_add(1))
                work(runState.slabs.slab(i), s);
        });
    }

    void run(const double* in, double* out, const ProgressReport& report, const CancelFlag* stop = nullptr,
             const std::uint8_t* filterMask = nullptr) {
        accounting = {};
        if (frame.voxels == 0) return;
        runState.input = in;
        runState.progress = &report;
        runState.cancel = stop;
        runState.mask = filterMask;
        for (WorkerScratch& s : storage.scratch) resetAccounts(s);
        auto passStart = std::chrono::steady_clock::now();
        statisticsPass(in);
        accounting.statisticsSeconds = secondsSince(passStart);
        passStart = std::chrono::steady_clock::now();
        if (ring.pieces() > 0) {
            ring.restart();
            pool.runOnAll([this](int worker) { blockWorker(worker); });
        } else if (report) {
            report(frame.totalBlocks, frame.totalBlocks);
        }
        accountBlockPass(secondsSince(passStart));
        if (stop && stop->load()) {
            runState.clear();
            return;
        }
        passStart = std::chrono::steady_clock::now();
        outputPass(in, out);
        accounting.outputSeconds = secondsSince(passStart);
        runState.clear();
    }

    // Over the whole box, slab by slab: the sums and counts zeroed, the
    // samples scanned for the integer path, the local means and variances;
    // then, where the scan admits the integer path, the integer copy.
    void statisticsPass(const double* in) {
        const ConstVolume inputVolume{in, frame.extents.nx, frame.extents.ny, frame.extents.nz};
        const bool scanSamples = !storage.integers.samples.empty();
        const engineDetail::SlabSplit wholeBox(0, frame.extents.nz, 0, frame.extents.ny, frame.extents.nx);
        forEachSlab(wholeBox, [&](const engineDetail::Slab& slab, WorkerScratch& s) {
            const std::int64_t first = voxelIndex(0, slab.yBegin, slab.z, frame.extents.nx, frame.extents.ny);
            const std::int64_t count = static_cast<std::int64_t>(slab.yEnd - slab.yBegin) * frame.extents.nx;
            if (scanSamples) engineDetail::scanSamples(in + first, count, s.sampleScan);
            std::fill(storage.sums.get() + first, storage.sums.get() + first + count, 0.0);
            std::fill(storage.counts.get() + first, storage.counts.get() + first + count, 0.0);
            localMeansOfRows(inputVolume, frame.neighbourOffsets.data(), slab.z, slab.yBegin, slab.yEnd,
                             storage.means.get(), s.rowSums.data());
            localVariancesOfRows(inputVolume, frame.neighbourOffsets.data(), slab.z, slab.yBegin, slab.yEnd,
                                 storage.means.get(), storage.variances.get(), s.rowSums.data());
        });
        storage.integers.choose(storage.scratch, frame.patch.patchLength);
        if (!storage.integers.active()) return;
        forEachSlab(wholeBox, [&](const engineDetail::Slab& slab, WorkerScratch&) {
            storage.integers.fill(in, voxelIndex(0, slab.yBegin, slab.z, frame.extents.nx, frame.extents.ny),
                                  static_cast<std::int64_t>(slab.yEnd - slab.yBegin) * frame.extents.nx);
        });
    }

    // The output box, slab by slab: a slab's rows at once where they are
    // whole rows of the box (the whole volume), row by row otherwise.
    void outputPass(const double* in, double* out) {
        const TileBox o = frame.outputBox;
        const Extents outside = o.extents();
        const bool wholeRows = outside.nx == frame.extents.nx;
        forEachSlab(engineDetail::SlabSplit(o.z0, o.z1, o.y0, o.y1, outside.nx),
                    [&](const engineDetail::Slab& slab, WorkerScratch&) {
                        const int rows = wholeRows ? 1 : slab.yEnd - slab.yBegin;
                        const int rowLength = wholeRows ? outside.nx * (slab.yEnd - slab.yBegin) : outside.nx;
                        for (int row = 0; row < rows; ++row) {
                            const int y = slab.yBegin + row;
                            const std::int64_t at = voxelIndex(o.x0, y, slab.z, frame.extents.nx, frame.extents.ny);
                            const std::int64_t to = voxelIndex(0, y - o.y0, slab.z - o.z0, outside.nx, outside.ny);
                            const ConstVolume rowIn{in + at, rowLength, 1, 1};
                            const ConstVolume rowSum{storage.sums.get() + at, rowLength, 1, 1};
                            const ConstVolume rowCount{storage.counts.get() + at, rowLength, 1, 1};
                            const Volume rowOut{out + to, rowLength, 1, 1};
                            assembleOutput(rowIn, rowSum, rowCount, rowOut);
                        }
                    });
    }

    static void resetAccounts(WorkerScratch& s) {
        s.sampleScan = {};
        s.blockSeconds = 0.0;
        s.processorSeconds = 0.0;
    }

    void accountBlockPass(double seconds) {
        accounting.blockSeconds = seconds;
        for (const WorkerScratch& s : storage.scratch) {
            accounting.workerBlockSeconds += s.blockSeconds;
            accounting.workerProcessorSeconds += s.processorSeconds;
        }
        if (ring.pieces() == 0) return;
        const OrderedRing::SlotWaits waits = ring.slotWaits();
        accounting.slotWaits = waits.count;
        accounting.slotWaitSeconds = 1e-9 * static_cast<double>(waits.nanoseconds);
    }
};

}  // namespace engineDetail

// The whole volume as one frame: the kernels' box is the volume, the grid
// every even coordinate, the output every voxel.
template <class Estimator>
struct BlockEngine<Estimator>::Plan : engineDetail::EngineCore<Estimator> {
    Plan(Extents e, FilterParameters p, Estimator est, int threads, const ThreadStarter& startThread)
        : Plan(engineLayout(e, p, threads), e, p, est, threads, startThread) {}

    Plan(const EngineLayout& layout, Extents e, FilterParameters p, Estimator est, int threads,
         const ThreadStarter& startThread)
        : engineDetail::EngineCore<Estimator>(layout, p, est, threads, startThread) {
        engineDetail::EngineFrame whole;
        whole.box = e;
        whole.output = TileBox{0, e.nx, 0, e.ny, 0, e.nz};
        this->setFrame(whole, layout);
    }
};

template <class Estimator>
BlockEngine<Estimator>::BlockEngine(Extents extents, FilterParameters parameters, Estimator estimator, int threads,
                                    const ThreadStarter& startThread)
    : plan(std::make_unique<Plan>(extents, parameters, estimator, threads, startThread)) {}

template <class Estimator>
BlockEngine<Estimator>::~BlockEngine() = default;

template <class Estimator>
void BlockEngine<Estimator>::run(const double* input, double* output, const ProgressReport& progress,
                                 const CancelFlag* cancel, const std::uint8_t* mask) {
    plan->run(input, output, progress, cancel, mask);
}

template <class Estimator>
std::int64_t BlockEngine<Estimator>::blockCount() const {
    return plan->frame.totalBlocks;
}

template <class Estimator>
bool BlockEngine<Estimator>::integerDistances() const {
    return plan->storage.integers.active();
}

template <class Estimator>
RunAccounting BlockEngine<Estimator>::lastRunAccounting() const {
    return plan->accounting;
}

template <class Estimator>
const double* BlockEngine<Estimator>::localMeans() const {
    return plan->storage.means.get();
}

template <class Estimator>
const double* BlockEngine<Estimator>::localVariances() const {
    return plan->storage.variances.get();
}

}  // namespace blocknlm
