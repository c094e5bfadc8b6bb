// The weighted accumulation of a batch in AVX2 (avx2Kernels.h): the block
// buffer's slots in the four lanes of registers, row by row, every candidate
// added in window order. Each slot receives the same products, w v or
// (v v) w, in the same order as accumulateBatch adds them; only slots lie
// side by side. Rows of 5 take two registers each, not one and a lane of a
// register shared by four rows: the four rows' last samples took five
// instructions to bring together, and their row addresses more registers
// than there are, so that GCC spilled the sums.
#include "core/engine/avx2Kernels.h"

#include "core/engine/simd.h"
#include "core/plainEstimator.h"
#include "core/ricianEstimator.h"

#if BLOCKNLM_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace blocknlm::engineDetail {

#if BLOCKNLM_AVX2_KERNELS
namespace {

template <class Estimator>
BLOCKNLM_AVX2_TARGET inline __m256d weightedQuad(__m256d samples, __m256d weight) {
    if constexpr (Estimator::squaresSamples) return _mm256_mul_pd(_mm256_mul_pd(samples, samples), weight);
    return _mm256_mul_pd(weight, samples);
}

// One candidate's terms added into the rows' registers: row q of its patch
// at base + offsets[q], or base + Side q where offsets is null; the last
// four samples of rows of 5 and 7 at tailBase instead of base.
template <class Estimator, int Side, int RowCount>
BLOCKNLM_AVX2_TARGET inline void addRows(__m256d (&heads)[RowCount], __m256d (&tails)[Side > 4 ? RowCount : 1],
                                         const double* base, const double* tailBase, const std::int64_t* offsets,
                                         __m256d weight, __m256i mask) {
#pragma GCC unroll 16
    for (int q = 0; q < RowCount; ++q) {
        const std::int64_t offset = offsets ? offsets[q] : std::int64_t{Side} * q;
        const __m256d head = Side > 4 ? _mm256_loadu_pd(base + offset) : _mm256_maskload_pd(base + offset, mask);
        heads[q] = _mm256_add_pd(heads[q], weightedQuad<Estimator>(head, weight));
        if constexpr (Side > 4)
            tails[q] = _mm256_add_pd(tails[q], weightedQuad<Estimator>(_mm256_loadu_pd(tailBase + offset), weight));
    }
}

// Rows firstRow .. firstRow + RowCount - 1 of a buffer of rows of Side
// samples, in registers while every candidate of the batch is added:
//  - Side 3: a row's three slots in lanes 0..2, read and written through a
//    mask, so that no load reaches past a row (the last row of the volume,
//    or of s.borderPatches, ends an allocation);
//  - Sides 5 and 7: slots 0..3 in one register and the last four slots,
//    Side - 4 .. Side - 1, in another, so that both loads stay within the
//    row. The slots in both (1..3 of 5, 3 of 7) are summed twice, the same
//    terms in the same order, and the second register is stored first.
template <class Estimator, int Side, int RowCount, bool Interior>
BLOCKNLM_AVX2_TARGET void accumulateRows(const PatchGeometry& patch, const double* input, const WorkerScratch& s,
                                         int count, int firstRow, double* buffer) {
    static_assert(Side == 3 || Side == 5 || Side == 7);
    constexpr bool twoParts = Side > 4;
    constexpr int tailStart = twoParts ? Side - 4 : 0;
    const __m256i mask = _mm256_set_epi64x(0, -1, -1, -1);
    __m256d heads[RowCount], tails[twoParts ? RowCount : 1];
    std::int64_t rowOffsets[RowCount];
#pragma GCC unroll 16
    for (int q = 0; q < RowCount; ++q) {
        double* row = buffer + Side * (firstRow + q);
        heads[q] = twoParts ? _mm256_loadu_pd(row) : _mm256_maskload_pd(row, mask);
        if constexpr (twoParts) tails[q] = _mm256_loadu_pd(row + tailStart);
        rowOffsets[q] = patch.patchOffsets[Side * (firstRow + q)];
    }
    const double* nextBorderPatch = s.borderPatches.data();
    for (int i = 0; i < count; ++i) {
        const __m256d weight = _mm256_broadcast_sd(&s.weights[static_cast<std::size_t>(i)]);
        if (Interior || s.candidates[static_cast<std::size_t>(i)].patchInside) {
            const double* base = Interior ? input + s.interiorOffsets[static_cast<std::size_t>(i)]
                                          : input + s.candidates[static_cast<std::size_t>(i)].index;
            const double* tailBase = base + tailStart;
            // Opaque, so that GCC reads [base + 8 offset] and [tailBase + 8
            // offset] rather than adding the candidate's index to each row
            // offset first or keeping each row's address in a register of
            // its own, and keeps the row offsets in registers rather than on
            // the stack.
            if constexpr (twoParts)
                asm("" : "+r"(base), "+r"(tailBase));
            else
                asm("" : "+r"(base));
#pragma GCC unroll 16
            for (int q = 0; q < RowCount; ++q) asm("" : "+r"(rowOffsets[q]));
            addRows<Estimator, Side, RowCount>(heads, tails, base, tailBase, rowOffsets, weight, mask);
        } else {
            // Its patch in s.borderPatches, rows of Side one after another.
            const double* base = nextBorderPatch + Side * firstRow;
            addRows<Estimator, Side, RowCount>(heads, tails, base, base + tailStart, nullptr, weight, mask);
            nextBorderPatch += Side * Side * Side;
        }
    }
#pragma GCC unroll 16
    for (int q = 0; q < RowCount; ++q) {
        double* row = buffer + Side * (firstRow + q);
        if constexpr (twoParts) {
            _mm256_storeu_pd(row + tailStart, tails[q]);
            _mm256_storeu_pd(row, heads[q]);
        } else {
            _mm256_maskstore_pd(row, mask, heads[q]);
        }
    }
}

// Every row of the buffer, in passes of as many rows as the sixteen
// registers hold beside the weight and a term: 9 rows of 3 in one pass (9
// registers), rows of 5 and 7 in passes of 7 (14).
template <class Estimator, int Side, bool Interior>
BLOCKNLM_AVX2_TARGET void accumulateAllRows(const PatchGeometry& patch, const double* input, const WorkerScratch& s,
                                            int count, double* buffer) {
    if constexpr (Side == 3) {
        accumulateRows<Estimator, 3, 9, Interior>(patch, input, s, count, 0, buffer);
    } else if constexpr (Side == 5) {
        // 25 rows as 7, 6, 6 and 6.
        accumulateRows<Estimator, 5, 7, Interior>(patch, input, s, count, 0, buffer);
        for (int firstRow = 7; firstRow < 25; firstRow += 6)
            accumulateRows<Estimator, 5, 6, Interior>(patch, input, s, count, firstRow, buffer);
    } else {
        for (int firstRow = 0; firstRow < 49; firstRow += 7)
            accumulateRows<Estimator, 7, 7, Interior>(patch, input, s, count, firstRow, buffer);
    }
}

}  // namespace

template <class Estimator, bool Interior>
bool avx2AccumulateBatch(const PatchGeometry& patch, const double* input, const WorkerScratch& s, int count,
                         double* buffer) {
    switch (patch.patchLength) {
        case 27: accumulateAllRows<Estimator, 3, Interior>(patch, input, s, count, buffer); return true;
        case 125: accumulateAllRows<Estimator, 5, Interior>(patch, input, s, count, buffer); return true;
        case 343: accumulateAllRows<Estimator, 7, Interior>(patch, input, s, count, buffer); return true;
        default: return false;
    }
}
#else
template <class Estimator, bool Interior>
bool avx2AccumulateBatch(const PatchGeometry&, const double*, const WorkerScratch&, int, double*) {
    return false;
}
#endif

template bool avx2AccumulateBatch<PlainEstimator, true>(const PatchGeometry&, const double*, const WorkerScratch&,
                                                        int, double*);
template bool avx2AccumulateBatch<PlainEstimator, false>(const PatchGeometry&, const double*, const WorkerScratch&,
                                                         int, double*);
template bool avx2AccumulateBatch<RicianEstimator, true>(const PatchGeometry&, const double*, const WorkerScratch&,
                                                         int, double*);
template bool avx2AccumulateBatch<RicianEstimator, false>(const PatchGeometry&, const double*, const WorkerScratch&,
                                                          int, double*);

}  // namespace blocknlm::engineDetail
