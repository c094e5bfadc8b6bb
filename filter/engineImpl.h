// The engine's implementation. Included only by the translation units that
// instantiate BlockEngine for an estimator.
//
// Every sum is formed in the order the reference core forms it; the engine
// only changes where the terms are read from and how much is done at once:
//  - statistics maps: interior rows read neighbours by fixed offsets, and
//    each voxel's 27 terms are still added in the reference order;
//  - the search window is clamped to the volume (the reference skips the
//    positions outside anyway) and the cheap tests run over whole window rows;
//  - distances of candidates whose patch lies inside are computed eight at a
//    time, each lane with its own sum in patch order;
//  - the block buffer is kept in memory order (dz, dy, dx) instead of the
//    reference slot order (dz, dx, dy). Each slot's sum still receives the
//    same terms in candidate order, and each voxel receives one term per block,
//    so the permutation changes no bit;
//  - blocks are computed in parallel, and their estimates are added into the
//    estimate volumes by one thread at a time, in grid order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "filter/blockSearch.h"
#include "filter/denoiseFrame.h"
#include "filter/engine.h"
#include "filter/localStatistics.h"
#include "filter/workerPool.h"

namespace blocknlm {

namespace engineDetail {

// Candidates collected before their distances are computed; bounds the
// scratch memory whatever the search radius.
inline constexpr int candidateBatch = 1024;
// Distance lanes: independent sums that the CPU overlaps.
inline constexpr int distanceLanes = 8;
// Block estimates held per piece, in doubles: about 128 KiB, so that a large
// patch radius splits a block row into several pieces.
inline constexpr std::int64_t pieceDoubles = 16384;

struct Candidate {
    std::int64_t index;
    int x, y, z;
    bool patchInside;
};

struct WorkerScratch {
    std::vector<double> centrePatch;  // the block centre's patch, mirrored, memory order
    std::vector<Candidate> candidates;
    std::vector<double> distances;
    std::vector<unsigned char> accepted;  // one window row's preselection results
    std::vector<double> rowSums;          // one volume row of statistics sums
};

}  // namespace engineDetail

template <class Estimator>
struct BlockEngine<Estimator>::Plan {
    using Candidate = engineDetail::Candidate;
    using WorkerScratch = engineDetail::WorkerScratch;

    Extents extents;
    FilterParameters parameters;
    Estimator estimator;
    std::int64_t voxels = 0;
    std::int64_t sliceVoxels = 0;
    int patchLength = 0;  // (2r+1)^3, 0 for a negative radius
    std::vector<std::int64_t> patchOffsets;  // memory order dz, dy, dx
    std::vector<std::int64_t> neighbourOffsets;  // statistics order dy, dx, dz

    std::vector<double> meanStorage, varianceStorage, sumStorage, countStorage;

    int blocksX = 0, blocksY = 0, blocksZ = 0;
    std::int64_t totalBlocks = 0;
    int blocksPerPiece = 1;
    int piecesPerRow = 1;
    std::int64_t pieceCount = 0;
    int ringPieces = 1;
    std::vector<double> ringBuffers;  // ringPieces * blocksPerPiece * patchLength
    std::vector<double> ringTotalWeights;
    std::vector<unsigned char> ringHasEstimate;
    std::vector<std::int64_t> ringFilledBy;  // piece + 1 once computed

    std::vector<WorkerScratch> scratch;
    WorkerPool pool;

    // Pipeline state for one run.
    std::atomic<std::int64_t> nextPiece{0};
    std::atomic<std::int64_t> nextSlice{0};
    std::mutex aggregationMutex;
    std::condition_variable slotFreed;
    std::int64_t aggregatedPieces = 0;

    const double* input = nullptr;
    const ProgressReport* progress = nullptr;

    Plan(Extents e, FilterParameters p, Estimator est, int threads)
        : extents(e), parameters(p), estimator(est), pool(threads) {
        voxels = static_cast<std::int64_t>(e.nx) * e.ny * e.nz;
        sliceVoxels = static_cast<std::int64_t>(e.nx) * e.ny;
        const int r = p.patchRadius;
        patchLength = r >= 0 ? patchLengthFor(r) : 0;
        for (int dz = -r; dz <= r; ++dz)
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) patchOffsets.push_back(dx + e.nx * (dy + static_cast<std::int64_t>(e.ny) * dz));
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                for (int dz = -1; dz <= 1; ++dz) neighbourOffsets.push_back(dx + e.nx * (dy + static_cast<std::int64_t>(e.ny) * dz));

        const auto count = static_cast<std::size_t>(voxels);
        meanStorage.resize(count);
        varianceStorage.resize(count);
        sumStorage.resize(count);
        countStorage.resize(count);

        blocksX = (e.nx + 1) / 2;
        blocksY = (e.ny + 1) / 2;
        blocksZ = (e.nz + 1) / 2;
        totalBlocks = voxels > 0 ? static_cast<std::int64_t>(blocksX) * blocksY * blocksZ : 0;
        if (patchLength > 0 && totalBlocks > 0) {
            const std::int64_t fit = std::max<std::int64_t>(1, engineDetail::pieceDoubles / patchLength);
            blocksPerPiece = static_cast<int>(std::min<std::int64_t>(blocksX, fit));
            piecesPerRow = (blocksX + blocksPerPiece - 1) / blocksPerPiece;
            pieceCount = static_cast<std::int64_t>(piecesPerRow) * blocksY * blocksZ;
            ringPieces = static_cast<int>(std::min<std::int64_t>(pieceCount, 2 * static_cast<std::int64_t>(pool.size())));
            const auto ringBlocks = static_cast<std::size_t>(ringPieces) * blocksPerPiece;
            ringBuffers.resize(ringBlocks * static_cast<std::size_t>(patchLength));
            ringTotalWeights.resize(ringBlocks);
            ringHasEstimate.resize(ringBlocks);
            ringFilledBy.resize(static_cast<std::size_t>(ringPieces));
        }

        scratch.resize(static_cast<std::size_t>(pool.size()));
        const int searchSide = p.searchRadius >= 0 ? 2 * std::min(p.searchRadius, e.nx) + 1 : 0;
        for (WorkerScratch& s : scratch) {
            s.centrePatch.resize(static_cast<std::size_t>(patchLength));
            s.candidates.resize(engineDetail::candidateBatch);
            s.distances.resize(engineDetail::candidateBatch);
            s.accepted.resize(static_cast<std::size_t>(std::min(searchSide, engineDetail::candidateBatch)) + 1);
            s.rowSums.resize(static_cast<std::size_t>(e.nx));
        }
    }

    double* meanMap() { return meanStorage.data(); }
    double* varianceMap() { return varianceStorage.data(); }

    // ---- statistics -------------------------------------------------------

    bool rowHasInterior(int y, int z) const {
        return extents.nx >= 3 && y >= 1 && y < extents.ny - 1 && z >= 1 && z < extents.nz - 1;
    }

    void meanSlice(int z, WorkerScratch& s) {
        const Volume in{const_cast<double*>(input), extents.nx, extents.ny, extents.nz};
        const int nx = extents.nx;
        double* sums = s.rowSums.data();
        for (int y = 0; y < extents.ny; ++y) {
            const std::int64_t row = voxelIndex(0, y, z, nx, extents.ny);
            double* mean = meanMap() + row;
            std::fill(sumStorage.data() + row, sumStorage.data() + row + nx, 0.0);
            std::fill(countStorage.data() + row, countStorage.data() + row + nx, 0.0);
            if (!rowHasInterior(y, z)) {
                for (int x = 0; x < nx; ++x) mean[x] = localMeanAt(in, x, y, z);
                continue;
            }
            mean[0] = localMeanAt(in, 0, y, z);
            mean[nx - 1] = localMeanAt(in, nx - 1, y, z);
            for (int x = 1; x < nx - 1; ++x) sums[x] = 0.0;
            for (const std::int64_t offset : neighbourOffsets) {
                const double* source = input + row + offset;
                for (int x = 1; x < nx - 1; ++x) sums[x] = sums[x] + source[x];
            }
            for (int x = 1; x < nx - 1; ++x) mean[x] = sums[x] / 27.0;
        }
    }

    void varianceSlice(int z, WorkerScratch& s) {
        const Volume in{const_cast<double*>(input), extents.nx, extents.ny, extents.nz};
        const int nx = extents.nx;
        double* sums = s.rowSums.data();
        for (int y = 0; y < extents.ny; ++y) {
            const std::int64_t row = voxelIndex(0, y, z, nx, extents.ny);
            const double* mean = meanMap() + row;
            double* variance = varianceMap() + row;
            if (!rowHasInterior(y, z)) {
                for (int x = 0; x < nx; ++x) variance[x] = localVarianceAt(in, mean[x], x, y, z);
                continue;
            }
            variance[0] = localVarianceAt(in, mean[0], 0, y, z);
            variance[nx - 1] = localVarianceAt(in, mean[nx - 1], nx - 1, y, z);
            for (int x = 1; x < nx - 1; ++x) sums[x] = 0.0;
            for (const std::int64_t offset : neighbourOffsets) {
                const double* source = input + row + offset;
                for (int x = 1; x < nx - 1; ++x) {
                    const double difference = source[x] - mean[x];
                    sums[x] = sums[x] + difference * difference;
                }
            }
            // An interior voxel has all 27 neighbours inside: divisor 26.
            for (int x = 1; x < nx - 1; ++x) variance[x] = sums[x] / static_cast<double>(27 - 1);
        }
    }

    // ---- one block --------------------------------------------------------

    bool patchInside(int x, int y, int z) const {
        const int r = parameters.patchRadius;
        return x >= r && x < extents.nx - r && y >= r && y < extents.ny - r && z >= r && z < extents.nz - r;
    }

    // The patch for the distance, through mirrorIndex, in memory order.
    void gatherMirroredPatch(int x, int y, int z, bool inside, double* patch) const {
        const std::int64_t centre = voxelIndex(x, y, z, extents.nx, extents.ny);
        if (inside) {
            for (int k = 0; k < patchLength; ++k) patch[k] = input[centre + patchOffsets[k]];
            return;
        }
        const int r = parameters.patchRadius;
        int k = 0;
        for (int dz = -r; dz <= r; ++dz)
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx)
                    patch[k++] = input[voxelIndex(mirrorIndex(x + dx, extents.nx), mirrorIndex(y + dy, extents.ny),
                                                  mirrorIndex(z + dz, extents.nz), extents.nx, extents.ny)];
    }

    // patchDistance for a candidate whose patch reaches outside the volume.
    double borderDistance(const double* centrePatch, const Candidate& c) const {
        const int r = parameters.patchRadius;
        double sum = 0.0;
        int k = 0;
        for (int dz = -r; dz <= r; ++dz)
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    const double b = input[voxelIndex(mirrorIndex(c.x + dx, extents.nx), mirrorIndex(c.y + dy, extents.ny),
                                                      mirrorIndex(c.z + dz, extents.nz), extents.nx, extents.ny)];
                    const double difference = centrePatch[k++] - b;
                    sum = sum + difference * difference;
                }
        return sum / static_cast<double>(patchLength);
    }

    // patchDistance for up to distanceLanes candidates whose patches lie
    // inside: lane j sums its own terms in patch order.
    template <int Length>
    void insideDistances(const double* centrePatch, const std::int64_t* bases, double* out) const {
        constexpr int lanes = engineDetail::distanceLanes;
        const int length = Length > 0 ? Length : patchLength;
        double sums[lanes] = {};
        for (int k = 0; k < length; ++k) {
            const double a = centrePatch[k];
            const std::int64_t offset = patchOffsets[k];
            for (int j = 0; j < lanes; ++j) {
                const double difference = a - input[bases[j] + offset];
                sums[j] = sums[j] + difference * difference;
            }
        }
        for (int j = 0; j < lanes; ++j) out[j] = sums[j] / static_cast<double>(length);
    }

    void computeDistances(WorkerScratch& s, int count) const {
        constexpr int lanes = engineDetail::distanceLanes;
        std::int64_t bases[lanes];
        int owners[lanes];
        double results[lanes];
        int filled = 0;
        auto runLanes = [&] {
            for (int j = filled; j < lanes; ++j) bases[j] = bases[0];
            if (patchLength == 27)
                insideDistances<27>(s.centrePatch.data(), bases, results);
            else
                insideDistances<0>(s.centrePatch.data(), bases, results);
            for (int j = 0; j < filled; ++j) s.distances[static_cast<std::size_t>(owners[j])] = results[j];
            filled = 0;
        };
        for (int i = 0; i < count; ++i) {
            const Candidate& c = s.candidates[static_cast<std::size_t>(i)];
            if (!c.patchInside) {
                s.distances[static_cast<std::size_t>(i)] = borderDistance(s.centrePatch.data(), c);
                continue;
            }
            bases[filled] = c.index;
            owners[filled] = i;
            if (++filled == lanes) runLanes();
        }
        if (filled > 0) runLanes();
    }

    // accumulatePatch / accumulateSquaredPatch into a memory-order buffer.
    void accumulate(int x, int y, int z, std::int64_t centre, bool inside, double* buffer, double weight) const {
        if (inside) {
            const double* source = input + centre;
            for (int k = 0; k < patchLength; ++k)
                buffer[k] = buffer[k] + Estimator::weighted(source[patchOffsets[k]], weight);
            return;
        }
        const int r = parameters.patchRadius;
        const double centreSample = input[centre];
        int k = 0;
        for (int dz = -r; dz <= r; ++dz)
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx, ++k) {
                    const double v = sampleOrPatchCentre(input, x + dx, y + dy, z + dz, centreSample, extents.nx,
                                                         extents.ny, extents.nz);
                    buffer[k] = buffer[k] + Estimator::weighted(v, weight);
                }
    }

    // processBlock up to, not including, the aggregation. Returns whether the
    // block has an estimate, with its total weight.
    bool computeBlock(int x, int y, int z, WorkerScratch& s, double* buffer, double& totalWeightOut) const {
        const int nx = extents.nx, ny = extents.ny, nz = extents.nz;
        std::fill(buffer, buffer + patchLength, 0.0);
        double totalWeight = 0.0;
        const std::int64_t centre = voxelIndex(x, y, z, nx, ny);
        const double centreMean = meanStorage[static_cast<std::size_t>(centre)];
        const double centreVariance = varianceStorage[static_cast<std::size_t>(centre)];
        const bool centreInside = patchInside(x, y, z);
        if (!centrePassesPreselection(centreMean, centreVariance)) {
            if constexpr (!Estimator::estimatesFailedCentre) return false;
            accumulate(x, y, z, centre, centreInside, buffer, 1.0);
            totalWeightOut = totalWeight + 1.0;
            return true;
        }
        gatherMirroredPatch(x, y, z, centreInside, s.centrePatch.data());

        const double filterStrength = parameters.filterStrength;
        double maxWeight = 0.0;
        int count = 0;
        auto flush = [&] {
            computeDistances(s, count);
            for (int i = 0; i < count; ++i) {
                const Candidate& c = s.candidates[static_cast<std::size_t>(i)];
                const double weight = patchWeight(s.distances[static_cast<std::size_t>(i)], filterStrength);
                if (weight > maxWeight) maxWeight = weight;
                accumulate(c.x, c.y, c.z, c.index, c.patchInside, buffer, weight);
                totalWeight = totalWeight + weight;
            }
            count = 0;
        };

        // The window clamped to the volume, in 64 bits so that any int radius is safe.
        const std::int64_t radius = parameters.searchRadius;
        const auto low = [&](int c) { return static_cast<int>(std::max<std::int64_t>(-radius, -c)); };
        const auto high = [&](int c, int n) { return static_cast<int>(std::min<std::int64_t>(radius, n - 1 - c)); };
        const int xLow = low(x), xHigh = high(x, nx);
        const int r = parameters.patchRadius;
        const double* means = meanStorage.data();
        const double* variances = varianceStorage.data();
        unsigned char* accepted = s.accepted.data();
        const int chunk = static_cast<int>(s.accepted.size()) - 1;
        for (int dz = low(z); dz <= high(z, nz); ++dz) {
            const int cz = z + dz;
            for (int dy = low(y); dy <= high(y, ny); ++dy) {
                const int cy = y + dy;
                const bool rowInside = cy >= r && cy < ny - r && cz >= r && cz < nz - r;
                const std::int64_t row = voxelIndex(0, cy, cz, nx, ny);
                const double* rowMeans = means + row;
                const double* rowVariances = variances + row;
                for (int start = x + xLow; start <= x + xHigh; start += chunk) {
                    const int length = std::min(chunk, x + xHigh - start + 1);
                    // Branch-free form of candidatePassesPreselection, so that it runs across the row.
                    for (int j = 0; j < length; ++j) {
                        const double mean = rowMeans[start + j];
                        const double variance = rowVariances[start + j];
                        const double meanRatio = centreMean / mean;
                        const double varianceRatio = centreVariance / variance;
                        accepted[j] = static_cast<unsigned char>(
                            (mean > preselectionFloor) & (variance > preselectionFloor) & (meanRatio > meanRatioMin) &
                            (meanRatio < meanRatioMax) & (varianceRatio > varianceRatioMin) &
                            (varianceRatio < varianceRatioMax));
                    }
                    if (dz == 0 && dy == 0 && x >= start && x < start + length) accepted[x - start] = 0;
                    for (int j = 0; j < length; ++j) {
                        if (!accepted[j]) continue;
                        const int cx = start + j;
                        s.candidates[static_cast<std::size_t>(count)] =
                            Candidate{row + cx, cx, cy, cz, rowInside && cx >= r && cx < nx - r};
                        if (++count == engineDetail::candidateBatch) flush();
                    }
                }
            }
        }
        flush();
        if (maxWeight == 0.0) maxWeight = fallbackCentreWeight;
        accumulate(x, y, z, centre, centreInside, buffer, maxWeight);
        totalWeightOut = totalWeight + maxWeight;
        return true;
    }

    // aggregateBlock / aggregateBlockRician from a memory-order buffer.
    void aggregate(int x, int y, int z, const double* buffer, double totalWeight) {
        double* sums = sumStorage.data();
        double* counts = countStorage.data();
        const std::int64_t centre = voxelIndex(x, y, z, extents.nx, extents.ny);
        if (patchInside(x, y, z)) {
            for (int k = 0; k < patchLength; ++k) {
                const std::int64_t p = centre + patchOffsets[k];
                sums[p] = sums[p] + estimator.estimate(buffer[k], totalWeight);
                counts[p] = counts[p] + 1.0;
            }
            return;
        }
        const int r = parameters.patchRadius;
        int k = 0;
        for (int dz = -r; dz <= r; ++dz)
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx, ++k) {
                    if (!isInside(x + dx, y + dy, z + dz, extents.nx, extents.ny, extents.nz)) continue;
                    const std::int64_t p = voxelIndex(x + dx, y + dy, z + dz, extents.nx, extents.ny);
                    sums[p] = sums[p] + estimator.estimate(buffer[k], totalWeight);
                    counts[p] = counts[p] + 1.0;
                }
    }

    // ---- pieces of the grid ----------------------------------------------

    struct PieceRange {
        int firstBlockX, blockXEnd, y, z;
    };

    PieceRange pieceRange(std::int64_t piece) const {
        const std::int64_t row = piece / piecesPerRow;
        const int part = static_cast<int>(piece % piecesPerRow);
        const int first = part * blocksPerPiece;
        return {first, std::min(blocksX, first + blocksPerPiece), static_cast<int>(row % blocksY) * 2,
                static_cast<int>(row / blocksY) * 2};
    }

    std::size_t slotBlock(std::int64_t piece) const {
        return static_cast<std::size_t>(piece % ringPieces) * static_cast<std::size_t>(blocksPerPiece);
    }

    void computePiece(std::int64_t piece, WorkerScratch& s) {
        const PieceRange range = pieceRange(piece);
        const std::size_t firstSlot = slotBlock(piece);
        for (int bx = range.firstBlockX; bx < range.blockXEnd; ++bx) {
            const std::size_t slot = firstSlot + static_cast<std::size_t>(bx - range.firstBlockX);
            double* buffer = ringBuffers.data() + slot * static_cast<std::size_t>(patchLength);
            double totalWeight = 0.0;
            ringHasEstimate[slot] = computeBlock(2 * bx, range.y, range.z, s, buffer, totalWeight);
            ringTotalWeights[slot] = totalWeight;
        }
    }

    void aggregatePiece(std::int64_t piece) {
        const PieceRange range = pieceRange(piece);
        const std::size_t firstSlot = slotBlock(piece);
        for (int bx = range.firstBlockX; bx < range.blockXEnd; ++bx) {
            const std::size_t slot = firstSlot + static_cast<std::size_t>(bx - range.firstBlockX);
            if (!ringHasEstimate[slot]) continue;
            aggregate(2 * bx, range.y, range.z, ringBuffers.data() + slot * static_cast<std::size_t>(patchLength),
                      ringTotalWeights[slot]);
        }
    }

    std::int64_t blocksBefore(std::int64_t piece) const {
        if (piece >= pieceCount) return totalBlocks;
        const PieceRange range = pieceRange(piece);
        return (piece / piecesPerRow) * blocksX + range.firstBlockX;
    }

    // Invariant: pieces are handed out in grid order; a piece is computed into
    // its ring slot only after the piece that held the slot before has been
    // aggregated, and pieces are aggregated strictly in grid order by whichever
    // worker completes the next one due.
    void blockWorker(int worker) {
        WorkerScratch& s = scratch[static_cast<std::size_t>(worker)];
        for (;;) {
            const std::int64_t piece = nextPiece.fetch_add(1);
            if (piece >= pieceCount) return;
            {
                std::unique_lock<std::mutex> lock(aggregationMutex);
                slotFreed.wait(lock, [&] { return aggregatedPieces > piece - ringPieces; });
            }
            computePiece(piece, s);
            std::lock_guard<std::mutex> lock(aggregationMutex);
            ringFilledBy[static_cast<std::size_t>(piece % ringPieces)] = piece + 1;
            bool advanced = false;
            while (aggregatedPieces < pieceCount &&
                   ringFilledBy[static_cast<std::size_t>(aggregatedPieces % ringPieces)] == aggregatedPieces + 1) {
                aggregatePiece(aggregatedPieces);
                ++aggregatedPieces;
                advanced = true;
            }
            if (advanced) {
                if (progress && *progress) (*progress)(blocksBefore(aggregatedPieces), totalBlocks);
                slotFreed.notify_all();
            }
        }
    }

    template <class SliceWork>
    void forEachSlice(SliceWork work) {
        nextSlice = 0;
        pool.runOnAll([&](int worker) {
            WorkerScratch& s = scratch[static_cast<std::size_t>(worker)];
            for (std::int64_t z = nextSlice.fetch_add(1); z < extents.nz; z = nextSlice.fetch_add(1))
                work(static_cast<int>(z), s);
        });
    }

    void run(const double* in, double* out, const ProgressReport& report) {
        if (voxels == 0) return;
        input = in;
        progress = &report;
        forEachSlice([&](int z, WorkerScratch& s) { meanSlice(z, s); });
        forEachSlice([&](int z, WorkerScratch& s) { varianceSlice(z, s); });
        if (pieceCount > 0) {
            nextPiece = 0;
            aggregatedPieces = 0;
            std::fill(ringFilledBy.begin(), ringFilledBy.end(), 0);
            pool.runOnAll([&](int worker) { blockWorker(worker); });
        } else if (report) {
            report(totalBlocks, totalBlocks);
        }
        forEachSlice([&](int z, WorkerScratch&) {
            const std::int64_t offset = static_cast<std::int64_t>(z) * sliceVoxels;
            const Volume sliceIn{const_cast<double*>(in) + offset, extents.nx, extents.ny, 1};
            const Volume sliceSum{sumStorage.data() + offset, extents.nx, extents.ny, 1};
            const Volume sliceCount{countStorage.data() + offset, extents.nx, extents.ny, 1};
            Volume sliceOut{out + offset, extents.nx, extents.ny, 1};
            assembleOutput(sliceIn, sliceSum, sliceCount, sliceOut);
        });
        input = nullptr;
        progress = nullptr;
    }
};

template <class Estimator>
BlockEngine<Estimator>::BlockEngine(Extents extents, FilterParameters parameters, Estimator estimator, int threads)
    : plan(std::make_unique<Plan>(extents, parameters, estimator, threads)) {}

template <class Estimator>
BlockEngine<Estimator>::~BlockEngine() = default;

template <class Estimator>
void BlockEngine<Estimator>::run(const double* input, double* output, const ProgressReport& progress) {
    plan->run(input, output, progress);
}

template <class Estimator>
std::int64_t BlockEngine<Estimator>::blockCount() const {
    return plan->totalBlocks;
}

template <class Estimator>
const double* BlockEngine<Estimator>::localMeans() const {
    return plan->meanStorage.data();
}

template <class Estimator>
const double* BlockEngine<Estimator>::localVariances() const {
    return plan->varianceStorage.data();
}

}  // namespace blocknlm
