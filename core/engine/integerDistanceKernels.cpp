#include <cmath>

#include "core/engine/engineKernels.h"
#include "core/engine/integerKernels.h"
#include "core/engine/simd.h"
#include "core/filterDefinitions.h"

namespace blocknlm {

namespace {

using engineDetail::WorkerScratch;

// Rows of at most 4 samples go two to a register of eight int16 lanes, the
// first in lanes 0..3 and the next in lanes 4..7; longer rows one to a
// register. Lanes past a row's end hold 0 in the centre and are masked in
// each candidate.
constexpr bool pairedRows(int side) { return side <= 4; }
constexpr int integerChunks(int side) { return pairedRows(side) ? (side * side + 1) / 2 : side * side; }

// sums[i] = the exact sum of squared differences between the centre and the
// patch at samples + bases[i], for count candidates whose patches lie inside.
template <int Side>
void integerSums(const PatchGeometry& patch, const std::int16_t* samples, const std::int16_t* centre,
                 const std::int64_t* bases, int count, std::int32_t* sums) {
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
        const std::int16_t* base = samples + bases[i];
        __m128i sum = _mm_setzero_si128();
        for (int j = 0; j < chunks; ++j) {
            __m128i v;
            if constexpr (paired) {
                v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + rowOffsets[2 * j]));
                if (2 * j + 1 < rows)
                    v = _mm_unpacklo_epi64(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + rowOffsets[2 * j + 1])));
            } else {
                v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + rowOffsets[j]));
            }
            // v - c rather than c - v: the same square, and the fresh load is
            // the register the subtraction overwrites, not the kept centre.
            const __m128i difference = _mm_and_si128(_mm_sub_epi16(v, centreChunks[j]), mask);
            sum = _mm_add_epi32(sum, _mm_madd_epi16(difference, difference));
        }
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        sums[i] = _mm_cvtsi128_si32(sum);
    }
#else
    for (int i = 0; i < count; ++i) {
        const std::int16_t* base = samples + bases[i];
        std::int32_t sum = 0;
        for (int row = 0; row < rows; ++row) {
            const std::int16_t* centreRow = centre + (paired ? 8 * (row / 2) + 4 * (row % 2) : 8 * row);
            for (int t = 0; t < Side; ++t) {
                const std::int32_t difference = centreRow[t] - base[rowOffsets[row] + t];
                sum += difference * difference;
            }
        }
        sums[i] = sum;
    }
#endif
}

}  // namespace

namespace engineDetail {

void prepareIntegerCentre(int side, double offset, WorkerScratch& s) {
    std::int16_t* out = s.centreIntegers.data();
    const int chunks = integerChunks(side);
    for (int k = 0; k < 8 * chunks; ++k) out[k] = 0;
    for (int row = 0; row < side * side; ++row) {
        const int lane = pairedRows(side) ? 8 * (row / 2) + 4 * (row % 2) : 8 * row;
        for (int t = 0; t < side; ++t)
            out[lane + t] = static_cast<std::int16_t>(s.centrePatch[static_cast<std::size_t>(side * row + t)] - offset);
    }
}

// integerSums for the patch radius of side 2r + 1 (1, 3, 5 or 7).
void integerSumsOf(int side, const PatchGeometry& patch, const std::int16_t* samples, const std::int16_t* centre,
                   const std::int64_t* bases, int count, std::int32_t* sums) {
    switch (side) {
        case 1: return integerSums<1>(patch, samples, centre, bases, count, sums);
        case 3: return integerSums<3>(patch, samples, centre, bases, count, sums);
        case 5: return integerSums<5>(patch, samples, centre, bases, count, sums);
        default: return integerSums<7>(patch, samples, centre, bases, count, sums);
    }
}

void weighIntegerSums(WorkerScratch& s, int count, int patchLength, double filterStrength) {
    const double length = static_cast<double>(patchLength);
    double* memo = s.weightMemo.data();
    const auto memoLength = static_cast<std::int64_t>(s.weightMemo.size());
    for (int i = 0; i < count; ++i) {
        const std::int32_t sum = s.integerSums[static_cast<std::size_t>(i)];
        if (sum < 0) {
            s.weights[static_cast<std::size_t>(i)] = patchWeight(s.distances[static_cast<std::size_t>(i)], filterStrength);
            continue;
        }
        const double distance = static_cast<double>(sum) / length;
        double weight;
        if (sum < memoLength) {
            weight = memo[sum];
            if (std::isnan(weight)) memo[sum] = weight = patchWeight(distance, filterStrength);
        } else {
            weight = patchWeight(distance, filterStrength);
        }
        s.distances[static_cast<std::size_t>(i)] = distance;
        s.weights[static_cast<std::size_t>(i)] = weight;
    }
}

}  // namespace engineDetail

void weighIntegerInteriorCandidates(const PatchGeometry& patch, const std::int16_t* samples, double offset,
                                    engineDetail::WorkerScratch& s, int count, double filterStrength) {
    const int side = 2 * patch.patchRadius + 1;
    engineDetail::prepareIntegerCentre(side, offset, s);
    const std::int16_t* centre = s.centreIntegers.data();
    engineDetail::integerSumsOf(side, patch, samples, centre, s.interiorOffsets.data(), count, s.integerSums.data());
    engineDetail::weighIntegerSums(s, count, patch.patchLength, filterStrength);
}

}  // namespace blocknlm
