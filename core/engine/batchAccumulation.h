// How the engine adds a batch of weighed candidates into a block's buffer
// (core/engine/blockEngineImpl.h), for one estimator. The buffer is in
// memory order (dz, dy, dx); each slot receives its terms in window order,
// as accumulatePatch and accumulateSquaredPatch add them.
#pragma once

#include <cstdint>

#include "core/engine/avx2Kernels.h"
#include "core/engine/engineKernels.h"
#include "core/engine/engineLayout.h"
#include "core/engine/patchGeometry.h"
#include "core/engine/simd.h"

namespace blocknlm::engineDetail {

// accumulatePatch / accumulateSquaredPatch of the patch around (x, y, z)
// into a memory-order buffer.
template <class Estimator>
void accumulatePatchInto(const PatchGeometry& patch, const double* input, int x, int y, int z, std::int64_t centre,
                         bool inside, double* buffer, double weight) {
    forEachPatchSample(patch, input, x, y, z, centre, inside,
                       [&](int k, double v) { buffer[k] = buffer[k] + Estimator::weighted(v, weight); });
}

// The first sample of candidate i's patch in memory order: its own voxel's,
// for the interior path and every candidate whose patch lies inside.
template <bool Interior>
const double* patchBase(const double* input, const WorkerScratch& s, int i) {
    if constexpr (Interior) return input + s.interiorOffsets[static_cast<std::size_t>(i)];
    return input + s.candidates[static_cast<std::size_t>(i)].index;
}

// The accepted candidates of one batch, in window order, added into the
// block buffer, its rows of Side samples read as rows. A fixed Side keeps
// the buffer in a local array, which the compiler knows aliases no sample;
// Side 0 is any patch. On the interior path no candidate's patch reaches
// outside.
template <class Estimator, int Side, bool Interior>
void accumulateBatch(const PatchGeometry& patch, const double* input, const WorkerScratch& s, int count,
                     double* buffer) {
    constexpr int localLength = Side > 0 ? Side * Side * Side : 1;
    double local[localLength];
    double* sums = Side > 0 ? local : buffer;
    const int length = Side > 0 ? localLength : patch.patchLength;
    if constexpr (Side > 0)
        for (int k = 0; k < localLength; ++k) local[k] = buffer[k];
    const std::int64_t* offsets = patch.patchOffsets;
    for (int i = 0; i < count; ++i) {
        const double weight = s.weights[static_cast<std::size_t>(i)];
        if constexpr (!Interior) {
            const Candidate& c = s.candidates[static_cast<std::size_t>(i)];
            if (!c.patchInside) {
                accumulatePatchInto<Estimator>(patch, input, c.x, c.y, c.z, c.index, false, sums, weight);
                continue;
            }
        }
        const double* source = patchBase<Interior>(input, s, i);
        if constexpr (Side > 0) {
            for (int row = 0; row < Side * Side; ++row) {
                const double* samples = source + offsets[Side * row];
                for (int t = 0; t < Side; ++t)
                    sums[Side * row + t] = sums[Side * row + t] + Estimator::weighted(samples[t], weight);
            }
        } else {
            for (int k = 0; k < length; ++k) sums[k] = sums[k] + Estimator::weighted(source[offsets[k]], weight);
        }
    }
    if constexpr (Side > 0)
        for (int k = 0; k < localLength; ++k) buffer[k] = local[k];
}

#if BLOCKNLM_SSE2_KERNELS
template <class Estimator>
__m128d weightedPair(__m128d samples, __m128d weight) {
    if constexpr (Estimator::squaresSamples) return _mm_mul_pd(_mm_mul_pd(samples, samples), weight);
    return _mm_mul_pd(weight, samples);
}

// Rows firstRow .. firstRow + RowCount - 1 of a buffer of rows of Side
// samples, kept in registers while every candidate of the batch is added in
// window order: each row's slots in pairs, an odd last one in the low lane of
// another. Border candidates come from s.borderPatches, one patch after
// another.
template <class Estimator, int Side, int RowCount, bool Interior>
void accumulateRows(const PatchGeometry& patch, const double* input, const WorkerScratch& s, int count, int firstRow,
                    double* buffer) {
    constexpr int pairsPerRow = Side / 2;
    constexpr bool oddSide = Side % 2 == 1;
    __m128d pairs[RowCount][pairsPerRow], singles[RowCount];
    std::int64_t rowOffsets[RowCount];
    for (int q = 0; q < RowCount; ++q) {
        const double* row = buffer + Side * (firstRow + q);
        for (int j = 0; j < pairsPerRow; ++j) pairs[q][j] = _mm_loadu_pd(row + 2 * j);
        if constexpr (oddSide) singles[q] = _mm_load_sd(row + Side - 1);
        rowOffsets[q] = patch.patchOffsets[Side * (firstRow + q)];
    }
    const double* nextBorderPatch = s.borderPatches.data();
    for (int i = 0; i < count; ++i) {
        const __m128d weight = _mm_set1_pd(s.weights[static_cast<std::size_t>(i)]);
        const double* rows[RowCount];
        if (Interior || s.candidates[static_cast<std::size_t>(i)].patchInside) {
            const double* base = patchBase<Interior>(input, s, i);
            for (int q = 0; q < RowCount; ++q) rows[q] = base + rowOffsets[q];
        } else {
            for (int q = 0; q < RowCount; ++q) rows[q] = nextBorderPatch + Side * (firstRow + q);
            nextBorderPatch += Side * Side * Side;
        }
        for (int q = 0; q < RowCount; ++q) {
            for (int j = 0; j < pairsPerRow; ++j)
                pairs[q][j] =
                    _mm_add_pd(pairs[q][j], weightedPair<Estimator>(_mm_loadu_pd(rows[q] + 2 * j), weight));
            if constexpr (oddSide)
                singles[q] =
                    _mm_add_sd(singles[q], weightedPair<Estimator>(_mm_load_sd(rows[q] + Side - 1), weight));
        }
    }
    for (int q = 0; q < RowCount; ++q) {
        double* row = buffer + Side * (firstRow + q);
        for (int j = 0; j < pairsPerRow; ++j) _mm_storeu_pd(row + 2 * j, pairs[q][j]);
        if constexpr (oddSide) _mm_store_sd(row + Side - 1, singles[q]);
    }
}

// accumulateRows for a whole patch of radius 1 of an interior block, in one
// pass: each row's first two slots in a register of their own, the last
// slots of two rows in one, so that the 27 sums take 14 of the sixteen
// registers; named, since GCC writes an array of them back to the stack on
// every candidate. Each slot still receives its terms in window order.
template <class Estimator>
void accumulateRadiusOneInterior(const PatchGeometry& patch, const double* input, const WorkerScratch& s, int count,
                                 double* buffer) {
    const std::int64_t* offsets = patch.patchOffsets;
    std::int64_t o0 = offsets[0], o1 = offsets[3], o2 = offsets[6], o3 = offsets[9], o4 = offsets[12];
    std::int64_t o5 = offsets[15], o6 = offsets[18], o7 = offsets[21], o8 = offsets[24];
    __m128d r0 = _mm_loadu_pd(buffer), r1 = _mm_loadu_pd(buffer + 3), r2 = _mm_loadu_pd(buffer + 6);
    __m128d r3 = _mm_loadu_pd(buffer + 9), r4 = _mm_loadu_pd(buffer + 12), r5 = _mm_loadu_pd(buffer + 15);
    __m128d r6 = _mm_loadu_pd(buffer + 18), r7 = _mm_loadu_pd(buffer + 21), r8 = _mm_loadu_pd(buffer + 24);
    const auto lastTwo = [](const double* first, const double* second) {
        return _mm_loadh_pd(_mm_load_sd(first), second);
    };
    __m128d last01 = lastTwo(buffer + 2, buffer + 5), last23 = lastTwo(buffer + 8, buffer + 11);
    __m128d last45 = lastTwo(buffer + 14, buffer + 17), last67 = lastTwo(buffer + 20, buffer + 23);
    __m128d last8 = _mm_load_sd(buffer + 26);
    const std::int64_t* bases = s.interiorOffsets.data();
    const double* weights = s.weights.data();
    for (int i = 0; i < count; ++i) {
        // The offsets are opaque to GCC on each candidate, so that it reads
        // [p + 8 o + 16] directly: otherwise it keeps o + 2 as nine more
        // invariants, which spill to the stack.
        asm("" : "+r"(o0), "+r"(o1), "+r"(o2), "+r"(o3), "+r"(o4), "+r"(o5), "+r"(o6), "+r"(o7), "+r"(o8));
        const __m128d w = _mm_set1_pd(weights[i]);
        const double* p = input + bases[i];
        r0 = _mm_add_pd(r0, weightedPair<Estimator>(_mm_loadu_pd(p + o0), w));
        r1 = _mm_add_pd(r1, weightedPair<Estimator>(_mm_loadu_pd(p + o1), w));
        r2 = _mm_add_pd(r2, weightedPair<Estimator>(_mm_loadu_pd(p + o2), w));
        r3 = _mm_add_pd(r3, weightedPair<Estimator>(_mm_loadu_pd(p + o3), w));
        r4 = _mm_add_pd(r4, weightedPair<Estimator>(_mm_loadu_pd(p + o4), w));
        r5 = _mm_add_pd(r5, weightedPair<Estimator>(_mm_loadu_pd(p + o5), w));
        r6 = _mm_add_pd(r6, weightedPair<Estimator>(_mm_loadu_pd(p + o6), w));
        r7 = _mm_add_pd(r7, weightedPair<Estimator>(_mm_loadu_pd(p + o7), w));
        r8 = _mm_add_pd(r8, weightedPair<Estimator>(_mm_loadu_pd(p + o8), w));
        last01 = _mm_add_pd(last01, weightedPair<Estimator>(lastTwo(p + o0 + 2, p + o1 + 2), w));
        last23 = _mm_add_pd(last23, weightedPair<Estimator>(lastTwo(p + o2 + 2, p + o3 + 2), w));
        last45 = _mm_add_pd(last45, weightedPair<Estimator>(lastTwo(p + o4 + 2, p + o5 + 2), w));
        last67 = _mm_add_pd(last67, weightedPair<Estimator>(lastTwo(p + o6 + 2, p + o7 + 2), w));
        last8 = _mm_add_sd(last8, weightedPair<Estimator>(_mm_load_sd(p + o8 + 2), w));
    }
    _mm_storeu_pd(buffer, r0);
    _mm_storeu_pd(buffer + 3, r1);
    _mm_storeu_pd(buffer + 6, r2);
    _mm_storeu_pd(buffer + 9, r3);
    _mm_storeu_pd(buffer + 12, r4);
    _mm_storeu_pd(buffer + 15, r5);
    _mm_storeu_pd(buffer + 18, r6);
    _mm_storeu_pd(buffer + 21, r7);
    _mm_storeu_pd(buffer + 24, r8);
    const auto storeLastTwo = [](__m128d pair, double* first, double* second) {
        _mm_storel_pd(first, pair);
        _mm_storeh_pd(second, pair);
    };
    storeLastTwo(last01, buffer + 2, buffer + 5);
    storeLastTwo(last23, buffer + 8, buffer + 11);
    storeLastTwo(last45, buffer + 14, buffer + 17);
    storeLastTwo(last67, buffer + 20, buffer + 23);
    _mm_store_sd(buffer + 26, last8);
}

// accumulateBatch with the buffer in registers, RowsPerPass rows at a time:
// as many as the sixteen registers hold beside the weight and a term. Each
// slot still receives its terms in window order; only the slots are split
// over passes. Border candidates' patches are in s.borderPatches already,
// gathered with their distances' (weighCandidates).
template <class Estimator, int Side, int RowsPerPass, bool Interior>
void accumulateBatchInRegisters(const PatchGeometry& patch, const double* input, WorkerScratch& s, int count,
                                double* buffer) {
    constexpr int rows = Side * Side, fullPasses = rows / RowsPerPass, rest = rows % RowsPerPass;
    for (int pass = 0; pass < fullPasses; ++pass)
        accumulateRows<Estimator, Side, RowsPerPass, Interior>(patch, input, s, count, pass * RowsPerPass, buffer);
    if constexpr (rest > 0)
        accumulateRows<Estimator, Side, rest, Interior>(patch, input, s, count, fullPasses * RowsPerPass, buffer);
}
#endif

// The first count weighed candidates of s added into buffer, by the form
// for the patch's length, and in AVX2 where the process runs it
// (avx2Kernels.h).
template <class Estimator, bool Interior>
void accumulateWeighedBatch(const PatchGeometry& patch, const double* input, WorkerScratch& s, int count,
                            double* buffer) {
#if BLOCKNLM_AVX2_KERNELS
    if (avx2KernelsChosen() && avx2AccumulateBatch<Estimator, Interior>(patch, input, s, count, buffer)) return;
#endif
    // The registers hold 5 rows of 3, 4 of 5 or 3 of 7.
    switch (patch.patchLength) {
#if BLOCKNLM_SSE2_KERNELS
        case 27:
            if constexpr (Interior) return accumulateRadiusOneInterior<Estimator>(patch, input, s, count, buffer);
            return accumulateBatchInRegisters<Estimator, 3, 5, Interior>(patch, input, s, count, buffer);
        case 125: return accumulateBatchInRegisters<Estimator, 5, 4, Interior>(patch, input, s, count, buffer);
        case 343: return accumulateBatchInRegisters<Estimator, 7, 3, Interior>(patch, input, s, count, buffer);
#else
        case 27: return accumulateBatch<Estimator, 3, Interior>(patch, input, s, count, buffer);
        case 125: return accumulateBatch<Estimator, 5, Interior>(patch, input, s, count, buffer);
        case 343: return accumulateBatch<Estimator, 7, Interior>(patch, input, s, count, buffer);
#endif
        default: return accumulateBatch<Estimator, 0, Interior>(patch, input, s, count, buffer);
    }
}

}  // namespace blocknlm::engineDetail
