// The engine's implementation. Included only by the translation units that
// instantiate BlockEngine for an estimator.
//
// Every sum is formed in the order the reference core forms it; the engine
// only changes where the terms are read from and how much is done at once:
//  - statistics maps: interior rows read neighbours by fixed offsets, and
//    each voxel's 27 terms are still added in the reference order;
//  - the search window is clamped to the volume (the reference skips the
//    positions outside anyway) and the cheap tests run over whole window rows,
//    with the ratio tests as comparisons against bounds found once per block
//    (filter/ratioBounds.h says why they decide exactly as the divisions);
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

// SSE2 kernels on every x86-64; the portable forms elsewhere, and in a test
// build that defines BLOCKNLM_PORTABLE_KERNELS so that they are checked too.
#if defined(__SSE2__) && !defined(BLOCKNLM_PORTABLE_KERNELS)
#define BLOCKNLM_SSE2_KERNELS 1
#include <emmintrin.h>
#else
#define BLOCKNLM_SSE2_KERNELS 0
#endif

#include "core/reference/blockSearch.h"
#include "core/reference/referenceDenoise.h"
#include "core/engine/blockEngine.h"
#include "core/engine/engineLayout.h"
#include "core/reference/localStatistics.h"
#include "core/engine/ratioBounds.h"
#include "core/engine/workerPool.h"

namespace blocknlm {

namespace engineDetail {

// Distance lanes: independent sums that the CPU overlaps.
inline constexpr int distanceLanes = 8;

// Portable vector types for targets without SSE2; GCC lowers them to
// whatever the target has.
typedef double Double4 __attribute__((vector_size(32)));
typedef long long Mask4 __attribute__((vector_size(32)));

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

    // Left uninitialised here: every run writes each voxel of the maps and
    // zeroes the sums and counts slice by slice in parallel, which also
    // spreads the first touch of the pages over the workers.
    std::unique_ptr<double[]> meanStorage, varianceStorage, sumStorage, countStorage;

    int blocksX = 0, blocksY = 0, blocksZ = 0;
    std::int64_t totalBlocks = 0;
    int blocksPerPiece = 1;
    int piecesPerRow = 1;
    std::int64_t pieceCount = 0;
    int ringPieces = 0;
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
    bool aggregating = false;

    const double* input = nullptr;
    const ProgressReport* progress = nullptr;

    // The threads start first, the storage follows; if any allocation then
    // fails, the pool's destructor stops and joins them on the way out.
    Plan(Extents e, FilterParameters p, Estimator est, int threads, const ThreadStarter& startThread)
        : extents(e), parameters(p), estimator(est), pool(threads, startThread) {
        const EngineLayout layout = engineLayout(e, p, pool.size());
        voxels = layout.voxels;
        sliceVoxels = static_cast<std::int64_t>(e.nx) * e.ny;
        const int r = p.patchRadius;
        patchLength = static_cast<int>(layout.patchLength);
        // Sized exactly: growing by doubling would hold the old and the new
        // storage at once, which for a large patch is more than was planned.
        patchOffsets.reserve(static_cast<std::size_t>(layout.patchLength));
        if (r >= 0)  // a negative radius has no patch; -r is not even an int for INT_MIN
            for (int dz = -r; dz <= r; ++dz)
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) patchOffsets.push_back(dx + e.nx * (dy + static_cast<std::int64_t>(e.ny) * dz));
        neighbourOffsets.reserve(27);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                for (int dz = -1; dz <= 1; ++dz) neighbourOffsets.push_back(dx + e.nx * (dy + static_cast<std::int64_t>(e.ny) * dz));

        const auto count = static_cast<std::size_t>(voxels);
        meanStorage.reset(new double[count]);
        varianceStorage.reset(new double[count]);
        sumStorage.reset(new double[count]);
        countStorage.reset(new double[count]);

        blocksX = layout.blocksX;
        blocksY = layout.blocksY;
        blocksZ = layout.blocksZ;
        totalBlocks = layout.totalBlocks;
        blocksPerPiece = layout.blocksPerPiece;
        piecesPerRow = layout.piecesPerRow;
        pieceCount = layout.pieceCount;
        ringPieces = layout.ringPieces;
        if (pieceCount > 0) {
            const auto ringBlocks = static_cast<std::size_t>(ringPieces) * blocksPerPiece;
            ringBuffers.resize(ringBlocks * static_cast<std::size_t>(patchLength));
            ringTotalWeights.resize(ringBlocks);
            ringHasEstimate.resize(ringBlocks);
            ringFilledBy.resize(static_cast<std::size_t>(ringPieces));
        }

        scratch.resize(static_cast<std::size_t>(pool.size()));
        for (WorkerScratch& s : scratch) {
            s.centrePatch.resize(static_cast<std::size_t>(patchLength));
            s.candidatePatch.resize(static_cast<std::size_t>(patchLength));
            const auto side = static_cast<std::size_t>(layout.patchSide);
            s.mirroredX.resize(side);
            s.mirroredY.resize(side);
            s.mirroredZ.resize(side);
            s.candidates.resize(engineDetail::candidateBatch);
            s.distances.resize(engineDetail::candidateBatch);
            s.weights.resize(engineDetail::candidateBatch);
            s.borderPatches.resize(static_cast<std::size_t>(layout.borderPatchLength));
            s.rowSums.resize(static_cast<std::size_t>(e.nx));
        }
    }

    double* meanMap() { return meanStorage.get(); }
    double* varianceMap() { return varianceStorage.get(); }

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
            std::fill(sumStorage.get() + row, sumStorage.get() + row + nx, 0.0);
            std::fill(countStorage.get() + row, countStorage.get() + row + nx, 0.0);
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

    // The patch for the distance, through mirrorIndex, in memory order. Each
    // axis is mirrored once per patch, not once per voxel.
    void gatherMirroredPatch(int x, int y, int z, bool inside, double* patch, WorkerScratch& s) const {
        const std::int64_t centre = voxelIndex(x, y, z, extents.nx, extents.ny);
        if (inside) {
            for (int k = 0; k < patchLength; ++k) patch[k] = input[centre + patchOffsets[k]];
            return;
        }
        const int r = parameters.patchRadius, side = 2 * r + 1;
        for (int t = 0; t < side; ++t) {
            s.mirroredX[static_cast<std::size_t>(t)] = mirrorIndex(x + t - r, extents.nx);
            s.mirroredY[static_cast<std::size_t>(t)] = static_cast<std::int64_t>(extents.nx) * mirrorIndex(y + t - r, extents.ny);
            s.mirroredZ[static_cast<std::size_t>(t)] = sliceVoxels * mirrorIndex(z + t - r, extents.nz);
        }
        int k = 0;
        for (int dz = 0; dz < side; ++dz)
            for (int dy = 0; dy < side; ++dy)
                for (int dx = 0; dx < side; ++dx)
                    patch[k++] = input[s.mirroredX[static_cast<std::size_t>(dx)] + s.mirroredY[static_cast<std::size_t>(dy)] +
                                       s.mirroredZ[static_cast<std::size_t>(dz)]];
    }

    // patchDistance for a candidate whose patch reaches outside the volume.
    double borderDistance(const Candidate& c, WorkerScratch& s) const {
        double* patch = s.candidatePatch.data();
        gatherMirroredPatch(c.x, c.y, c.z, false, patch, s);
        double sum = 0.0;
        for (int k = 0; k < patchLength; ++k) {
            const double difference = s.centrePatch[static_cast<std::size_t>(k)] - patch[k];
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
        const std::int64_t* offsets = patchOffsets.data();
#if BLOCKNLM_SSE2_KERNELS
        // Two candidates per register; each lane still adds its own terms in patch order.
        __m128d sums[lanes / 2];
        for (int p = 0; p < lanes / 2; ++p) sums[p] = _mm_setzero_pd();
        for (int k = 0; k < length; ++k) {
            const __m128d a = _mm_set1_pd(centrePatch[k]);
            const std::int64_t offset = offsets[k];
            for (int p = 0; p < lanes / 2; ++p) {
                const __m128d b = _mm_loadh_pd(_mm_load_sd(input + bases[2 * p] + offset), input + bases[2 * p + 1] + offset);
                const __m128d difference = _mm_sub_pd(a, b);
                sums[p] = _mm_add_pd(sums[p], _mm_mul_pd(difference, difference));
            }
        }
        const __m128d count = _mm_set1_pd(static_cast<double>(length));
        for (int p = 0; p < lanes / 2; ++p) _mm_storeu_pd(out + 2 * p, _mm_div_pd(sums[p], count));
#else
        double sums[lanes] = {};
        for (int k = 0; k < length; ++k) {
            const double a = centrePatch[k];
            const std::int64_t offset = offsets[k];
            for (int j = 0; j < lanes; ++j) {
                const double difference = a - input[bases[j] + offset];
                sums[j] = sums[j] + difference * difference;
            }
        }
        for (int j = 0; j < lanes; ++j) out[j] = sums[j] / static_cast<double>(length);
#endif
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
                s.distances[static_cast<std::size_t>(i)] = borderDistance(c, s);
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

    // The branch-free preselection over the first positions of a window row,
    // several lanes at a time, one bit per position in acceptedBits. With
    // bounds, each lane compares with the centre's ratio bounds, which decide
    // exactly as the divisions do; without (a centre statistic that is not
    // finite), each lane divides and compares as candidatePassesPreselection
    // does. Returns how many positions it decided; the caller tests the rest
    // one by one.
    static int preselectLanes(double centreMean, double centreVariance, const RatioBounds* bounds,
                              const double* means, const double* variances, int length,
                              std::uint64_t& acceptedBits) {
        int j = 0;
#if BLOCKNLM_SSE2_KERNELS
        const __m128d floor = _mm_set1_pd(preselectionFloor);
        if (bounds) {
            const __m128d meanBelow = _mm_set1_pd(bounds->meanBelow), meanAbove = _mm_set1_pd(bounds->meanAbove);
            const __m128d varianceBelow = _mm_set1_pd(bounds->varianceBelow);
            const __m128d varianceAbove = _mm_set1_pd(bounds->varianceAbove);
            for (; j + 2 <= length; j += 2) {
                const __m128d mean = _mm_loadu_pd(means + j), variance = _mm_loadu_pd(variances + j);
                __m128d pass = _mm_and_pd(_mm_cmpgt_pd(mean, floor), _mm_cmpgt_pd(variance, floor));
                pass = _mm_and_pd(pass, _mm_and_pd(_mm_cmplt_pd(mean, meanBelow), _mm_cmpgt_pd(mean, meanAbove)));
                pass = _mm_and_pd(pass, _mm_and_pd(_mm_cmplt_pd(variance, varianceBelow),
                                                   _mm_cmpgt_pd(variance, varianceAbove)));
                acceptedBits |= static_cast<std::uint64_t>(_mm_movemask_pd(pass)) << j;
            }
            return j;
        }
        const __m128d centreMeans = _mm_set1_pd(centreMean), centreVariances = _mm_set1_pd(centreVariance);
        for (; j + 2 <= length; j += 2) {
            const __m128d mean = _mm_loadu_pd(means + j), variance = _mm_loadu_pd(variances + j);
            const __m128d meanRatio = _mm_div_pd(centreMeans, mean);
            const __m128d varianceRatio = _mm_div_pd(centreVariances, variance);
            __m128d pass = _mm_and_pd(_mm_cmpgt_pd(mean, floor), _mm_cmpgt_pd(variance, floor));
            pass = _mm_and_pd(pass, _mm_cmpgt_pd(meanRatio, _mm_set1_pd(meanRatioMin)));
            pass = _mm_and_pd(pass, _mm_cmplt_pd(meanRatio, _mm_set1_pd(meanRatioMax)));
            pass = _mm_and_pd(pass, _mm_cmpgt_pd(varianceRatio, _mm_set1_pd(varianceRatioMin)));
            pass = _mm_and_pd(pass, _mm_cmplt_pd(varianceRatio, _mm_set1_pd(varianceRatioMax)));
            acceptedBits |= static_cast<std::uint64_t>(_mm_movemask_pd(pass)) << j;
        }
#else
        for (; j + 4 <= length; j += 4) {
            engineDetail::Double4 mean, variance;
            std::memcpy(&mean, means + j, sizeof mean);
            std::memcpy(&variance, variances + j, sizeof variance);
            engineDetail::Mask4 pass = (mean > preselectionFloor) & (variance > preselectionFloor);
            if (bounds) {
                pass &= (mean < bounds->meanBelow) & (mean > bounds->meanAbove) & (variance < bounds->varianceBelow) &
                        (variance > bounds->varianceAbove);
            } else {
                const engineDetail::Double4 meanRatio = centreMean / mean;
                const engineDetail::Double4 varianceRatio = centreVariance / variance;
                pass &= (meanRatio > meanRatioMin) & (meanRatio < meanRatioMax) & (varianceRatio > varianceRatioMin) &
                        (varianceRatio < varianceRatioMax);
            }
            for (int lane = 0; lane < 4; ++lane)
                acceptedBits |= static_cast<std::uint64_t>(pass[lane] & 1) << (j + lane);
        }
#endif
        return j;
    }

    // The accepted candidates of one batch, in window order, added into the
    // block buffer. A fixed Length keeps the buffer in a local array, which the
    // compiler knows aliases no sample.
    template <int Length>
    void accumulateBatch(const WorkerScratch& s, int count, double* buffer) const {
        constexpr int localLength = Length > 0 ? Length : 1;
        double local[localLength];
        double* sums = Length > 0 ? local : buffer;
        const int length = Length > 0 ? Length : patchLength;
        if constexpr (Length > 0)
            for (int k = 0; k < Length; ++k) local[k] = buffer[k];
        const std::int64_t* offsets = patchOffsets.data();
        for (int i = 0; i < count; ++i) {
            const Candidate& c = s.candidates[static_cast<std::size_t>(i)];
            const double weight = s.weights[static_cast<std::size_t>(i)];
            if (!c.patchInside) {
                accumulate(c.x, c.y, c.z, c.index, false, sums, weight);
                continue;
            }
            const double* source = input + c.index;
            if constexpr (Length == 27) {
                // Nine rows of three neighbouring samples, read as rows.
                for (int row = 0; row < 9; ++row) {
                    const double* samples = source + offsets[3 * row];
                    for (int t = 0; t < 3; ++t)
                        sums[3 * row + t] = sums[3 * row + t] + Estimator::weighted(samples[t], weight);
                }
            } else {
                for (int k = 0; k < length; ++k) sums[k] = sums[k] + Estimator::weighted(source[offsets[k]], weight);
            }
        }
        if constexpr (Length > 0)
            for (int k = 0; k < Length; ++k) buffer[k] = local[k];
    }

#if BLOCKNLM_SSE2_KERNELS
    static __m128d weightedPair(__m128d samples, __m128d weight) {
        if constexpr (Estimator::squaresSamples) return _mm_mul_pd(_mm_mul_pd(samples, samples), weight);
        return _mm_mul_pd(weight, samples);
    }

    // Rows FirstRow .. FirstRow + RowCount - 1 of the r = 1 buffer, kept in
    // registers while every candidate of the batch is added in window order:
    // slots 3q and 3q+1 as a pair, slot 3q+2 in the low lane of another.
    template <int FirstRow, int RowCount>
    void accumulateRows(const WorkerScratch& s, int count, double* buffer) const {
        __m128d pairs[RowCount], singles[RowCount];
        for (int q = 0; q < RowCount; ++q) {
            pairs[q] = _mm_loadu_pd(buffer + 3 * (FirstRow + q));
            singles[q] = _mm_load_sd(buffer + 3 * (FirstRow + q) + 2);
        }
        std::int64_t rowOffsets[RowCount];
        for (int q = 0; q < RowCount; ++q) rowOffsets[q] = patchOffsets[static_cast<std::size_t>(3 * (FirstRow + q))];
        for (int i = 0; i < count; ++i) {
            const Candidate& c = s.candidates[static_cast<std::size_t>(i)];
            const __m128d weight = _mm_set1_pd(s.weights[static_cast<std::size_t>(i)]);
            const double* rows[RowCount];
            if (c.patchInside) {
                for (int q = 0; q < RowCount; ++q) rows[q] = input + c.index + rowOffsets[q];
            } else {
                const double* patch = s.borderPatches.data() + static_cast<std::size_t>(i) * 27;
                for (int q = 0; q < RowCount; ++q) rows[q] = patch + 3 * (FirstRow + q);
            }
            for (int q = 0; q < RowCount; ++q) {
                pairs[q] = _mm_add_pd(pairs[q], weightedPair(_mm_loadu_pd(rows[q]), weight));
                singles[q] = _mm_add_sd(singles[q], weightedPair(_mm_load_sd(rows[q] + 2), weight));
            }
        }
        for (int q = 0; q < RowCount; ++q) {
            _mm_storeu_pd(buffer + 3 * (FirstRow + q), pairs[q]);
            _mm_store_sd(buffer + 3 * (FirstRow + q) + 2, singles[q]);
        }
    }

    // accumulateBatch for r = 1. Each slot still receives its terms in
    // window order; only the slots are split over two passes so that their
    // sums fit the registers.
    void accumulateBatchInRegisters(WorkerScratch& s, int count, double* buffer) const {
        for (int i = 0; i < count; ++i) {
            const Candidate& c = s.candidates[static_cast<std::size_t>(i)];
            if (c.patchInside) continue;
            double* patch = s.borderPatches.data() + static_cast<std::size_t>(i) * 27;
            const double centreSample = input[c.index];
            int k = 0;
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx, ++k)
                        patch[k] = sampleOrPatchCentre(input, c.x + dx, c.y + dy, c.z + dz, centreSample, extents.nx,
                                                       extents.ny, extents.nz);
        }
        accumulateRows<0, 5>(s, count, buffer);
        accumulateRows<5, 4>(s, count, buffer);
    }
#endif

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
        gatherMirroredPatch(x, y, z, centreInside, s.centrePatch.data(), s);
        RatioBounds ratioBounds;
        const RatioBounds* bounds = ratioBoundsFor(centreMean, centreVariance, ratioBounds) ? &ratioBounds : nullptr;

        const double filterStrength = parameters.filterStrength;
        double maxWeight = 0.0;
        int count = 0;
        // Weights are taken in one loop so that the independent exponentials
        // overlap; the maximum, the total and the buffer then see them in
        // window order.
        auto flush = [&] {
            computeDistances(s, count);
            for (int i = 0; i < count; ++i)
                s.weights[static_cast<std::size_t>(i)] = patchWeight(s.distances[static_cast<std::size_t>(i)], filterStrength);
            for (int i = 0; i < count; ++i) {
                const double weight = s.weights[static_cast<std::size_t>(i)];
                if (weight > maxWeight) maxWeight = weight;
                totalWeight = totalWeight + weight;
            }
#if BLOCKNLM_SSE2_KERNELS
            if (patchLength == 27)
                accumulateBatchInRegisters(s, count, buffer);
            else
#else
            if (patchLength == 27)
                accumulateBatch<27>(s, count, buffer);
            else
#endif
                accumulateBatch<0>(s, count, buffer);
            count = 0;
        };

        // The window clamped to the volume, its ends found in 64 bits so that
        // INT_MAX stays safe. Every negative radius leaves the window empty and
        // is taken as -1: the end of INT_MIN, -INT_MIN, is no int, and once
        // narrowed it would come back as INT_MIN and open a window far outside.
        const std::int64_t radius = std::max(parameters.searchRadius, -1);
        const auto low = [&](int c) { return static_cast<int>(std::max<std::int64_t>(-radius, -c)); };
        const auto high = [&](int c, int n) { return static_cast<int>(std::min<std::int64_t>(radius, n - 1 - c)); };
        const int xLow = low(x), xHigh = high(x, nx);
        const int r = parameters.patchRadius;
        const double* means = meanStorage.get();
        const double* variances = varianceStorage.get();
        for (int dz = low(z); dz <= high(z, nz); ++dz) {
            const int cz = z + dz;
            for (int dy = low(y); dy <= high(y, ny); ++dy) {
                const int cy = y + dy;
                const bool rowInside = cy >= r && cy < ny - r && cz >= r && cz < nz - r;
                const std::int64_t row = voxelIndex(0, cy, cz, nx, ny);
                const double* rowMeans = means + row;
                const double* rowVariances = variances + row;
                // Up to 64 window positions at a time, one bit each.
                for (int start = x + xLow; start <= x + xHigh; start += 64) {
                    const int length = std::min(64, x + xHigh - start + 1);
                    std::uint64_t acceptedBits = 0;
                    int j = 0;
                    // An odd row is tested one position further where the volume goes
                    // on, and the extra bit dropped: a scalar tail costs mispredicted branches.
                    const bool padded = length % 2 == 1 && row + start + length < voxels;
                    j = preselectLanes(centreMean, centreVariance, bounds, rowMeans + start,
                                       rowVariances + start, padded ? length + 1 : length, acceptedBits);
                    if (j > length) {
                        acceptedBits &= ~(std::uint64_t{1} << length);
                        j = length;
                    }
                    for (; j < length; ++j)
                        if (candidatePassesPreselection(centreMean, centreVariance, rowMeans[start + j],
                                                        rowVariances[start + j]))
                            acceptedBits |= std::uint64_t{1} << j;
                    if (dz == 0 && dy == 0 && x >= start && x < start + length)
                        acceptedBits &= ~(std::uint64_t{1} << (x - start));
                    while (acceptedBits) {
                        const int cx = start + __builtin_ctzll(acceptedBits);
                        acceptedBits &= acceptedBits - 1;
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
        double* sums = sumStorage.get();
        double* counts = countStorage.get();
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

    // Invariant: pieces are handed out in grid order, a few consecutive ones
    // per turn; a piece is computed into its ring slot only after the piece
    // that held the slot before has been aggregated, and pieces are
    // aggregated strictly in grid order by whichever worker completes the next
    // one due. The smallest piece not yet computed never waits, so the ring
    // cannot deadlock.
    void blockWorker(int worker) {
        WorkerScratch& s = scratch[static_cast<std::size_t>(worker)];
        for (;;) {
            const std::int64_t turn = nextPiece.fetch_add(1);
            const std::int64_t firstPiece = turn * engineDetail::piecesPerTurn;
            if (firstPiece >= pieceCount) return;
            const std::int64_t lastPiece = std::min(pieceCount, firstPiece + engineDetail::piecesPerTurn);
            for (std::int64_t piece = firstPiece; piece < lastPiece; ++piece) completePiece(piece, s);
        }
    }

    void completePiece(std::int64_t piece, WorkerScratch& s) {
        {
            std::unique_lock<std::mutex> lock(aggregationMutex);
            slotFreed.wait(lock, [&] { return aggregatedPieces > piece - ringPieces; });
        }
        computePiece(piece, s);
        std::unique_lock<std::mutex> lock(aggregationMutex);
        ringFilledBy[static_cast<std::size_t>(piece % ringPieces)] = piece + 1;
        // One worker at a time aggregates, outside the lock, so that the others
        // only mark their pieces and go on. The flag is tested and cleared
        // under the lock, so no completed piece is left unaggregated.
        if (aggregating) return;
        aggregating = true;
        while (aggregatedPieces < pieceCount &&
               ringFilledBy[static_cast<std::size_t>(aggregatedPieces % ringPieces)] == aggregatedPieces + 1) {
            const std::int64_t next = aggregatedPieces;
            lock.unlock();
            aggregatePiece(next);
            lock.lock();
            aggregatedPieces = next + 1;
            if (progress && *progress) (*progress)(blocksBefore(aggregatedPieces), totalBlocks);
            slotFreed.notify_all();
        }
        aggregating = false;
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
            aggregating = false;
            std::fill(ringFilledBy.begin(), ringFilledBy.end(), 0);
            pool.runOnAll([&](int worker) { blockWorker(worker); });
        } else if (report) {
            report(totalBlocks, totalBlocks);
        }
        forEachSlice([&](int z, WorkerScratch&) {
            const std::int64_t offset = static_cast<std::int64_t>(z) * sliceVoxels;
            const Volume sliceIn{const_cast<double*>(in) + offset, extents.nx, extents.ny, 1};
            const Volume sliceSum{sumStorage.get() + offset, extents.nx, extents.ny, 1};
            const Volume sliceCount{countStorage.get() + offset, extents.nx, extents.ny, 1};
            Volume sliceOut{out + offset, extents.nx, extents.ny, 1};
            assembleOutput(sliceIn, sliceSum, sliceCount, sliceOut);
        });
        input = nullptr;
        progress = nullptr;
    }
};

template <class Estimator>
BlockEngine<Estimator>::BlockEngine(Extents extents, FilterParameters parameters, Estimator estimator, int threads,
                                    const ThreadStarter& startThread)
    : plan(std::make_unique<Plan>(extents, parameters, estimator, threads, startThread)) {}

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
    return plan->meanStorage.get();
}

template <class Estimator>
const double* BlockEngine<Estimator>::localVariances() const {
    return plan->varianceStorage.get();
}

}  // namespace blocknlm
