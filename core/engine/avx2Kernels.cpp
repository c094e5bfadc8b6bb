// The process's choice of kernel form, and the AVX2 distance kernels
// (avx2Kernels.h): the double distances of eight candidates in two registers
// of four lanes, and the integer sums of one candidate with four rows of 3
// or two rows of 5 samples to a register of sixteen 16-bit lanes.
#include "core/engine/avx2Kernels.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/engine/simd.h"

#if BLOCKNLM_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace blocknlm::engineDetail {

namespace {

[[gnu::format(printf, 2, 3)]] void describe(KernelChoice& choice, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(choice.reason, sizeof choice.reason, format, arguments);
    va_end(arguments);
}

}  // namespace

KernelFacts currentKernelFacts() {
    KernelFacts facts;
    facts.setting = std::getenv("BLOCKNLM_KERNELS");
    facts.sse2Built = BLOCKNLM_SSE2_KERNELS;
    facts.avx2Built = BLOCKNLM_AVX2_KERNELS;
#if BLOCKNLM_AVX2_KERNELS
    __builtin_cpu_init();
    facts.processorHasAvx2 = __builtin_cpu_supports("avx2");
#endif
    return facts;
}

KernelChoice chooseKernels(const KernelFacts& facts) {
    KernelChoice choice;
    if (!facts.sse2Built) {
        describe(choice, "portable kernels: this build has no SSE2 kernels (not x86-64, or built with "
                         "BLOCKNLM_PORTABLE_KERNELS)");
        return choice;
    }
    choice.form = KernelForm::sse2;
    const char* setting = facts.setting ? facts.setting : "";
    if (std::strcmp(setting, "sse2") == 0) {
        describe(choice, "SSE2 kernels: asked for by BLOCKNLM_KERNELS=sse2");
        return choice;
    }
    if (*setting && std::strcmp(setting, "avx2") != 0) {
        describe(choice,
                 "SSE2 kernels: BLOCKNLM_KERNELS=%.40s is not a form this build has (set avx2 or sse2, or unset it "
                 "for the fastest the processor runs)",
                 setting);
        return choice;
    }
    if (!facts.avx2Built) {
        describe(choice, "SSE2 kernels: this build has no AVX2 kernels (not x86-64 with GCC or Clang)");
        return choice;
    }
    if (!facts.processorHasAvx2) {
        describe(choice, "SSE2 kernels: this processor lacks AVX2");
        return choice;
    }
    choice.form = KernelForm::avx2;
    describe(choice, "AVX2 kernels: the processor has AVX2%s", *setting ? ", asked for by BLOCKNLM_KERNELS=avx2" : "");
    return choice;
}

const KernelChoice& kernelChoice() {
    static const KernelChoice choice = chooseKernels(currentKernelFacts());
    return choice;
}

#if BLOCKNLM_AVX2_KERNELS
namespace {

// Each sample broadcast into its four lanes, in the kernels' own form: once
// per batch, 125 samples at radius 2.
BLOCKNLM_AVX2_TARGET bool broadcastCentre(const double* centrePatch, int length, double* quads) {
    __m256d unordered = _mm256_setzero_pd();
    for (int k = 0; k < length; ++k) {
        const __m256d sample = _mm256_broadcast_sd(centrePatch + k);
        _mm256_store_pd(quads + 4 * k, sample);
        unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(sample, sample, _CMP_UNORD_Q));
    }
    return _mm256_testz_pd(unordered, unordered) != 0;
}

}  // namespace
#endif

void prepareCentreQuads(const PatchGeometry& patch, const double* centrePatch, CentreQuads& centre) {
    centre.usable = false;
    const int length = patch.patchLength;
#if BLOCKNLM_AVX2_KERNELS
    if (length == 27 || length == 125) centre.usable = broadcastCentre(centrePatch, length, centre.quads);
#else
    (void)length;
    (void)centrePatch;
#endif
}

#if BLOCKNLM_AVX2_KERNELS
namespace {

// Samples t and t + 1 of the rows at a, b, c, d, as [a b c d] each: two
// halves of rows per register, [a_t a_t+1 | c_t c_t+1] and the same of b and
// d, interleaved.
BLOCKNLM_AVX2_TARGET inline void twoColumns(const double* a, const double* b, const double* c, const double* d, int t,
                                            __m256d& first, __m256d& second) {
    const __m256d ac = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + t)), _mm_loadu_pd(c + t), 1);
    const __m256d bd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b + t)), _mm_loadu_pd(d + t), 1);
    first = _mm256_unpacklo_pd(ac, bd);
    second = _mm256_unpackhi_pd(ac, bd);
}

// Sample t of the rows at a, b, c, d, as [a b c d].
BLOCKNLM_AVX2_TARGET inline __m256d oneColumn(const double* a, const double* b, const double* c, const double* d,
                                              int t) {
    const __m128d low = _mm_loadh_pd(_mm_load_sd(a + t), b + t);
    const __m128d high = _mm_loadh_pd(_mm_load_sd(c + t), d + t);
    return _mm256_set_m128d(high, low);
}

BLOCKNLM_AVX2_TARGET inline __m256d addSquare(__m256d sum, __m256d samples, const double* centreQuad) {
    const __m256d difference = _mm256_sub_pd(samples, _mm256_load_pd(centreQuad));
    return _mm256_add_pd(sum, _mm256_mul_pd(difference, difference));
}

// One row of Side samples of four candidates added into sum, sample by
// sample in patch order: each lane is one candidate's sum.
template <int Side>
BLOCKNLM_AVX2_TARGET inline __m256d addRow(__m256d sum, const double* a, const double* b, const double* c,
                                           const double* d, const double* centreQuads) {
    __m256d first, second;
    twoColumns(a, b, c, d, 0, first, second);
    sum = addSquare(sum, first, centreQuads);
    sum = addSquare(sum, second, centreQuads + 4);
    if constexpr (Side == 5) {
        twoColumns(a, b, c, d, 2, first, second);
        sum = addSquare(sum, first, centreQuads + 8);
        sum = addSquare(sum, second, centreQuads + 12);
    }
    return addSquare(sum, oneColumn(a, b, c, d, Side - 1), centreQuads + 4 * (Side - 1));
}

template <int Side>
BLOCKNLM_AVX2_TARGET void distancesOfSide(const PatchGeometry& patch, const double* input, const CentreQuads& centre,
                                          const std::int64_t* bases, double* out) {
    const double *p0 = input + bases[0], *p1 = input + bases[1], *p2 = input + bases[2], *p3 = input + bases[3];
    const double *p4 = input + bases[4], *p5 = input + bases[5], *p6 = input + bases[6], *p7 = input + bases[7];
    // Each a pointer of its own, read at [pointer + row offset + 8 t]
    // (see namedLaneDistances).
    asm("" : "+r"(p0), "+r"(p1), "+r"(p2), "+r"(p3), "+r"(p4), "+r"(p5), "+r"(p6), "+r"(p7));
    const std::int64_t* offsets = patch.patchOffsets;
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (int row = 0; row < Side * Side; ++row) {
        const std::int64_t o = offsets[Side * row];
        const double* c = centre.quads + 4 * Side * row;
        low = addRow<Side>(low, p0 + o, p1 + o, p2 + o, p3 + o, c);
        high = addRow<Side>(high, p4 + o, p5 + o, p6 + o, p7 + o, c);
    }
    const __m256d length = _mm256_set1_pd(static_cast<double>(Side * Side * Side));
    _mm256_storeu_pd(out, _mm256_div_pd(low, length));
    _mm256_storeu_pd(out + 4, _mm256_div_pd(high, length));
}

// Four runs of four candidates: each register one run, sample t of a row
// one load from the run's first candidate; four sums, so that the additions
// of one do not wait on each other's.
template <int Side>
BLOCKNLM_AVX2_TARGET void runDistancesOfSide(const PatchGeometry& patch, const double* input, const CentreQuads& centre,
                                             const std::int64_t* runBases, double* const* outs) {
    static_assert(runLanes == 4, "runDistancesOfSide takes four runs");
    const double *p0 = input + runBases[0], *p1 = input + runBases[1], *p2 = input + runBases[2],
                 *p3 = input + runBases[3];
    asm("" : "+r"(p0), "+r"(p1), "+r"(p2), "+r"(p3));
    const std::int64_t* offsets = patch.patchOffsets;
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    for (int row = 0; row < Side * Side; ++row) {
        const std::int64_t o = offsets[Side * row];
        const double* c = centre.quads + 4 * Side * row;
#pragma GCC unroll 5
        for (int t = 0; t < Side; ++t) {
            s0 = addSquare(s0, _mm256_loadu_pd(p0 + o + t), c + 4 * t);
            s1 = addSquare(s1, _mm256_loadu_pd(p1 + o + t), c + 4 * t);
            s2 = addSquare(s2, _mm256_loadu_pd(p2 + o + t), c + 4 * t);
            s3 = addSquare(s3, _mm256_loadu_pd(p3 + o + t), c + 4 * t);
        }
    }
    const __m256d length = _mm256_set1_pd(static_cast<double>(Side * Side * Side));
    _mm256_storeu_pd(outs[0], _mm256_div_pd(s0, length));
    _mm256_storeu_pd(outs[1], _mm256_div_pd(s1, length));
    _mm256_storeu_pd(outs[2], _mm256_div_pd(s2, length));
    _mm256_storeu_pd(outs[3], _mm256_div_pd(s3, length));
}

// ---- integer sums ---------------------------------------------------------

// Rows of 3 (paired in the SSE2 layout: rows 2j and 2j + 1 in 16-bit lanes
// 0..3 and 4..7 of register j) come four to a register of sixteen lanes, the
// SSE2 layout's registers 2J and 2J + 1; rows of 5 (one to an SSE2 register)
// two to one. The centre is read in place: its registers lie one after
// another.
// The four samples from first in the low 64 bits, those from second in the
// high 64.
BLOCKNLM_AVX2_TARGET inline __m128i rowPair(const std::uint16_t* first, const std::uint16_t* second) {
    long long high;
    std::memcpy(&high, second, sizeof high);
    return _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first)), high, 1);
}

template <int Side>
BLOCKNLM_AVX2_TARGET inline __m256i wideChunk(const std::uint16_t* base, const std::int64_t* rowOffsets, int j) {
    if constexpr (Side == 3) {
        const __m128i low = rowPair(base + rowOffsets[4 * j], base + rowOffsets[4 * j + 1]);
        const __m128i high = rowPair(base + rowOffsets[4 * j + 2], base + rowOffsets[4 * j + 3]);
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    } else {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + rowOffsets[2 * j]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + rowOffsets[2 * j + 1]));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
}

// The last row alone, in a register of eight lanes: row 8 of 3, whose load
// of four samples leaves lanes 4..7 zero, as the centre's are, or row 24 of 5.
template <int Side>
BLOCKNLM_AVX2_TARGET inline __m128i lastChunk(const std::uint16_t* base, const std::int64_t* rowOffsets) {
    const std::uint16_t* row = base + rowOffsets[Side * Side - 1];
    if constexpr (Side == 3) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
}

template <int Side, IntegerSums Form>
BLOCKNLM_AVX2_TARGET void integerSumsOfSide(const PatchGeometry& patch, const std::uint16_t* samples,
                                            const std::uint16_t* centre, const std::int64_t* bases, int count,
                                            std::int64_t* sums) {
    constexpr int rows = Side * Side;
    constexpr int rowsPerChunk = Side == 3 ? 4 : 2;
    constexpr int wideChunks = (rows - 1) / rowsPerChunk;  // every row but the last
    std::int64_t rowOffsets[rows];
    for (int row = 0; row < rows; ++row) rowOffsets[row] = patch.patchOffsets[Side * row];
    __m256i centreChunks[wideChunks];
    for (int j = 0; j < wideChunks; ++j)
        centreChunks[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(centre + 16 * j));
    const __m128i lastCentre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + 16 * wideChunks));
    alignas(32) std::int16_t maskLanes[16];
    for (int lane = 0; lane < 16; ++lane) maskLanes[lane] = (Side == 3 ? lane % 4 : lane % 8) < Side ? -1 : 0;
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(maskLanes));
    const __m128i lastMask = _mm256_castsi256_si128(mask);
    for (int i = 0; i < count; ++i) {
        const std::uint16_t* base = samples + bases[i];
        __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 16
        for (int j = 0; j < wideChunks; ++j) {
            const __m256i difference =
                _mm256_and_si256(_mm256_sub_epi16(wideChunk<Side>(base, rowOffsets, j), centreChunks[j]), mask);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(difference, difference));
        }
        const __m128i difference =
            _mm_and_si128(_mm_sub_epi16(lastChunk<Side>(base, rowOffsets), lastCentre), lastMask);
        const __m128i lastSquares = _mm_madd_epi16(difference, difference);
        if constexpr (Form == IntegerSums::int32Total) {
            // Every partial sum is below the patch's, below 2^31.
            const __m128i halves = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
            __m128i total = _mm_add_epi32(halves, lastSquares);
            total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0x4E));
            total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xB1));
            sums[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(total));
        } else {
            // A lane of sum and lastSquares collects a subset of the squares
            // of an SSE2 lane, below 2^32 (laneSquaresFor): the lanes are
            // widened to 64 bits before any two are added.
            const __m256i lows = _mm256_and_si256(sum, _mm256_set1_epi64x(0xffffffff));
            __m256i wide = _mm256_add_epi64(lows, _mm256_srli_epi64(sum, 32));
            const __m128i lastLows = _mm_and_si128(lastSquares, _mm_set1_epi64x(0xffffffff));
            const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
            __m128i total = _mm_add_epi64(halves, _mm_add_epi64(lastLows, _mm_srli_epi64(lastSquares, 32)));
            total = _mm_add_epi64(total, _mm_unpackhi_epi64(total, total));
            sums[i] = _mm_cvtsi128_si64(total);
        }
    }
}

}  // namespace

void avx2Distances(const PatchGeometry& patch, const double* input, const CentreQuads& centre,
                   const std::int64_t* bases, double* out) {
    if (patch.patchLength == 27) return distancesOfSide<3>(patch, input, centre, bases, out);
    return distancesOfSide<5>(patch, input, centre, bases, out);
}

void avx2RunDistances(const PatchGeometry& patch, const double* input, const CentreQuads& centre,
                      const std::int64_t* runBases, double* const* outs) {
    runDistancesOfSide<5>(patch, input, centre, runBases, outs);
}

bool avx2IntegerSums(int side, IntegerSums form, const PatchGeometry& patch, const std::uint16_t* samples,
                     const std::uint16_t* centre, const std::int64_t* bases, int count, std::int64_t* sums) {
    using enum IntegerSums;
    if (side == 3 && form == int32Total)
        integerSumsOfSide<3, int32Total>(patch, samples, centre, bases, count, sums);
    else if (side == 3 && form == uint32Lanes)
        integerSumsOfSide<3, uint32Lanes>(patch, samples, centre, bases, count, sums);
    else if (side == 5 && form == int32Total)
        integerSumsOfSide<5, int32Total>(patch, samples, centre, bases, count, sums);
    else if (side == 5 && form == uint32Lanes)
        integerSumsOfSide<5, uint32Lanes>(patch, samples, centre, bases, count, sums);
    else
        return false;
    return true;
}
#else
void avx2Distances(const PatchGeometry&, const double*, const CentreQuads&, const std::int64_t*, double*) {}
void avx2RunDistances(const PatchGeometry&, const double*, const CentreQuads&, const std::int64_t*, double* const*) {}
bool avx2IntegerSums(int, IntegerSums, const PatchGeometry&, const std::uint16_t*, const std::uint16_t*,
                     const std::int64_t*, int, std::int64_t*) {
    return false;
}
#endif

}  // namespace blocknlm::engineDetail
