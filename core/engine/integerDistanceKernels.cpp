#include <cmath>

#include "core/engine/avx2Kernels.h"
#include "core/engine/engineKernels.h"
#include "core/engine/integerKernels.h"
#include "core/engine/simd.h"
#include "core/filterDefinitions.h"

namespace blocknlm {

namespace {

using engineDetail::IntegerSums;
using engineDetail::WorkerScratch;

// Rows of at most 4 samples go two to a register of eight 16-bit lanes, the
// first in lanes 0..3 and the next in lanes 4..7; longer rows one to a
// register. Lanes past a row's end hold 0 in the centre and are masked in
// each candidate.
constexpr bool pairedRows(int side) { return side <= 4; }
constexpr int integerChunks(int side) { return pairedRows(side) ? (side * side + 1) / 2 : side * side; }

#if BLOCKNLM_SSE2_KERNELS
// Register j of the patch at base: rows 2j and 2j + 1 when rows are paired.
template <int Side>
inline __m128i patchChunk(const std::uint16_t* base, const std::int64_t* rowOffsets, int j) {
    constexpr int rows = Side * Side;
    if constexpr (pairedRows(Side)) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + rowOffsets[2 * j]));
        if (2 * j + 1 < rows)
            v = _mm_unpacklo_epi64(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + rowOffsets[2 * j + 1])));
        return v;
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + rowOffsets[j]));
    }
}

// The squares of chunk j of a candidate, each pair of 16-bit lanes summed
// by _mm_madd_epi16 into an int32 lane (below 2^31: the difference fits
// int16, as the range is at most 32767).
template <int Side>
inline __m128i chunkSquares(const std::uint16_t* base, const std::int64_t* rowOffsets, int j, __m128i centre,
                            __m128i mask) {
    // v - c rather than c - v: the same square, and the fresh load is the
    // register the subtraction overwrites, not the kept centre.
    const __m128i difference = _mm_and_si128(_mm_sub_epi16(patchChunk<Side>(base, rowOffsets, j), centre), mask);
    return _mm_madd_epi16(difference, difference);
}

// The sum of the two 64-bit lanes of total.
inline std::int64_t laneTotal(__m128i total) {
    return _mm_cvtsi128_si64(_mm_add_epi64(total, _mm_unpackhi_epi64(total, total)));
}

// Sums of uint32 lanes folded into 64-bit lanes: wide += part (each 64-bit
// lane gains lo + 2^32 hi of its two uint32 lanes) and high += hi, so that
// the lanes' true total, lo + hi summed, is wide - 2^32 high + high, exact
// modulo 2^64 and so exact, as the total is far below 2^64.
struct FoldedSums {
    __m128i wide = _mm_setzero_si128(), high = _mm_setzero_si128();
    void add(__m128i part) {
        wide = _mm_add_epi64(wide, part);
        high = _mm_add_epi64(high, _mm_srli_epi64(part, 32));
    }
    std::int64_t total() const { return laneTotal(_mm_add_epi64(_mm_sub_epi64(wide, _mm_slli_epi64(high, 32)), high)); }
};

// The uint16 form's sum for the candidate at base. |v - c| in uint16,
// 0..65535, from two saturating differences. With e = |v - c| - 32768 (an
// int16), |v - c|^2 = e^2 + 65536 e + 2^30, and masked lanes e = 0 add only
// the 2^30 that the patch length leaves out. A chunk's e^2 pairs reach 2^31
// per lane, so each chunk is folded into 64 bits. Paired rows would need
// their empty lanes 4..7 of a lone last row masked too.
template <int Side>
std::int64_t unsignedSquares(const std::uint16_t* base, const std::int64_t* rowOffsets, const __m128i* centreChunks,
                             __m128i mask) {
    static_assert(!pairedRows(Side), "the uint16 form masks only the lanes past a row's end");
    constexpr int chunks = integerChunks(Side);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i ones = _mm_set1_epi16(1);
    FoldedSums squares;
    __m128i linear = _mm_setzero_si128();
    for (int j = 0; j < chunks; ++j) {
        const __m128i v = patchChunk<Side>(base, rowOffsets, j);
        const __m128i distance = _mm_or_si128(_mm_subs_epu16(v, centreChunks[j]), _mm_subs_epu16(centreChunks[j], v));
        const __m128i e = _mm_and_si128(_mm_xor_si128(distance, flip), mask);
        squares.add(_mm_madd_epi16(e, e));
        linear = _mm_add_epi32(linear, _mm_madd_epi16(e, ones));
    }
    // |sum of e| <= 343 * 32768: int32 holds it.
    linear = _mm_add_epi32(linear, _mm_shuffle_epi32(linear, 0x4E));
    linear = _mm_add_epi32(linear, _mm_shuffle_epi32(linear, 0xB1));
    const std::int64_t linearSum = _mm_cvtsi128_si32(linear);
    return squares.total() + 65536 * linearSum + (std::int64_t{Side * Side * Side} << 30);
}
#endif

// sums[i] = the exact sum of squared differences between the centre and the
// patch at samples + bases[i], for count candidates whose patches lie inside,
// formed as Form says (integerSamples.h).
template <int Side, IntegerSums Form>
void integerSums(const PatchGeometry& patch, const std::uint16_t* samples, const std::uint16_t* centre,
                 const std::int64_t* bases, int count, std::int64_t* sums) {
    constexpr int rows = Side * Side;
    constexpr bool paired = pairedRows(Side);
    std::int64_t rowOffsets[rows];
    for (int row = 0; row < rows; ++row) rowOffsets[row] = patch.patchOffsets[Side * row];
#if BLOCKNLM_SSE2_KERNELS
    constexpr int chunks = integerChunks(Side);
    __m128i centreChunks[chunks];
    for (int j = 0; j < chunks; ++j) centreChunks[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + 8 * j));
    alignas(16) std::int16_t maskLanes[8];
    for (int lane = 0; lane < 8; ++lane) maskLanes[lane] = (paired ? lane % 4 : lane) < Side ? -1 : 0;
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(maskLanes));
    for (int i = 0; i < count; ++i) {
        const std::uint16_t* base = samples + bases[i];
        if constexpr (Form == IntegerSums::int32Total) {
            // Every partial sum is below the patch's, below 2^31.
            __m128i sum = _mm_setzero_si128();
            for (int j = 0; j < chunks; ++j)
                sum = _mm_add_epi32(sum, chunkSquares<Side>(base, rowOffsets, j, centreChunks[j], mask));
            sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
            sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
            // Non-negative: taken as uint32, the widening is free.
            sums[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
        } else if constexpr (Form == IntegerSums::uint32Lanes) {
            // Each uint32 lane's share stays below 2^32 (laneSquaresFor);
            // the four lanes are added in 64 bits.
            __m128i sum = _mm_setzero_si128();
            for (int j = 0; j < chunks; ++j)
                sum = _mm_add_epi32(sum, chunkSquares<Side>(base, rowOffsets, j, centreChunks[j], mask));
            const __m128i low = _mm_and_si128(sum, _mm_set_epi32(0, -1, 0, -1));
            sums[i] = laneTotal(_mm_add_epi64(low, _mm_srli_epi64(sum, 32)));
        } else if constexpr (Form == IntegerSums::pairedChunks) {
            // Two chunks' int32 lanes, each below 2^31, add below 2^32.
            FoldedSums sum;
            int j = 0;
            for (; j + 1 < chunks; j += 2)
                sum.add(_mm_add_epi32(chunkSquares<Side>(base, rowOffsets, j, centreChunks[j], mask),
                                      chunkSquares<Side>(base, rowOffsets, j + 1, centreChunks[j + 1], mask)));
            if (j < chunks) sum.add(chunkSquares<Side>(base, rowOffsets, j, centreChunks[j], mask));
            sums[i] = sum.total();
        } else {
            sums[i] = unsignedSquares<Side>(base, rowOffsets, centreChunks, mask);
        }
    }
#else
    // Any form: the same exact sum in int64.
    for (int i = 0; i < count; ++i) {
        const std::uint16_t* base = samples + bases[i];
        std::int64_t sum = 0;
        for (int row = 0; row < rows; ++row) {
            const std::uint16_t* centreRow = centre + (paired ? 8 * (row / 2) + 4 * (row % 2) : 8 * row);
            for (int t = 0; t < Side; ++t) {
                const std::int64_t difference = std::int64_t{centreRow[t]} - base[rowOffsets[row] + t];
                sum += difference * difference;
            }
        }
        sums[i] = sum;
    }
#endif
}

// integerSums in the form integerSumsFor chose for a patch of this side
// (never none); the uint16 form serves radius 3 (side 7) alone.
template <int Side>
void integerSumsOfSide(IntegerSums form, const PatchGeometry& patch, const std::uint16_t* samples,
                       const std::uint16_t* centre, const std::int64_t* bases, int count, std::int64_t* sums) {
    if (form == IntegerSums::uint32Lanes)
        return integerSums<Side, IntegerSums::uint32Lanes>(patch, samples, centre, bases, count, sums);
    if (form == IntegerSums::pairedChunks)
        return integerSums<Side, IntegerSums::pairedChunks>(patch, samples, centre, bases, count, sums);
    if constexpr (Side == 7)
        if (form == IntegerSums::unsignedSamples)
            return integerSums<Side, IntegerSums::unsignedSamples>(patch, samples, centre, bases, count, sums);
    return integerSums<Side, IntegerSums::int32Total>(patch, samples, centre, bases, count, sums);
}

}  // namespace

namespace engineDetail {

void prepareIntegerCentre(int side, double offset, WorkerScratch& s) {
    std::uint16_t* out = s.centreIntegers.data();
    const int chunks = integerChunks(side);
    for (int k = 0; k < 8 * chunks; ++k) out[k] = 0;
    for (int row = 0; row < side * side; ++row) {
        const int lane = pairedRows(side) ? 8 * (row / 2) + 4 * (row % 2) : 8 * row;
        for (int t = 0; t < side; ++t)
            out[lane + t] = static_cast<std::uint16_t>(s.centrePatch[static_cast<std::size_t>(side * row + t)] - offset);
    }
}

// integerSums for the patch radius of side 2r + 1 (1, 3, 5 or 7), in AVX2
// where the process runs it and it has the side and form.
void integerSumsOf(int side, IntegerSums form, const PatchGeometry& patch, const std::uint16_t* samples,
                   const std::uint16_t* centre, const std::int64_t* bases, int count, std::int64_t* sums) {
    if (avx2KernelsChosen() && avx2IntegerSums(side, form, patch, samples, centre, bases, count, sums)) return;
    switch (side) {
        // A single sample's square fits int32 up to 32767, beyond which
        // radius 0 keeps the double sums.
        case 1: return integerSums<1, IntegerSums::int32Total>(patch, samples, centre, bases, count, sums);
        case 3: return integerSumsOfSide<3>(form, patch, samples, centre, bases, count, sums);
        case 5: return integerSumsOfSide<5>(form, patch, samples, centre, bases, count, sums);
        default: return integerSumsOfSide<7>(form, patch, samples, centre, bases, count, sums);
    }
}

void weighIntegerSums(WorkerScratch& s, int count, int patchLength, double filterStrength) {
    const double length = static_cast<double>(patchLength);
    double* memo = s.weightMemo.data();
    const auto memoLength = static_cast<std::int64_t>(s.weightMemo.size());
    for (int i = 0; i < count; ++i) {
        std::int64_t sum = s.integerSums[static_cast<std::size_t>(i)];
        // A border candidate's distance was summed in doubles from the same
        // integers, and so exactly; its sum, below 343 * 65535^2 < 2^51,
        // comes back from the distance times the length, within 2^-52 of it.
        if (sum < 0) sum = std::lrint(s.distances[static_cast<std::size_t>(i)] * length);
        double weight;
        if (sum < memoLength) {
            weight = memo[sum];
            // Exact: the sum is below 2^53, and its distance divides as the
            // reference divides.
            if (std::isnan(weight)) memo[sum] = weight = patchWeight(static_cast<double>(sum) / length, filterStrength);
        } else {
            weight = patchWeight(static_cast<double>(sum) / length, filterStrength);
        }
        s.weights[static_cast<std::size_t>(i)] = weight;
    }
}

}  // namespace engineDetail

void weighIntegerInteriorCandidates(const PatchGeometry& patch, const engineDetail::IntegerCopy& integers,
                                    engineDetail::WorkerScratch& s, int count, double filterStrength) {
    const int side = 2 * patch.patchRadius + 1;
    engineDetail::prepareIntegerCentre(side, integers.offset, s);
    engineDetail::integerSumsOf(side, integers.sums, patch, integers.samples.data(), s.centreIntegers.data(),
                                s.interiorOffsets.data(), count, s.integerSums.data());
    engineDetail::weighIntegerSums(s, count, patch.patchLength, filterStrength);
}

}  // namespace blocknlm
