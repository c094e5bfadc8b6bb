#include <algorithm>
#include <cstring>

#include "core/engine/engineKernels.h"
#include "core/engine/simd.h"
#include "core/filterDefinitions.h"

namespace blocknlm {

namespace {

#if BLOCKNLM_SSE2_KERNELS
// The bounds in both lanes, broadcast once per block.
struct LaneBounds {
    __m128d meanBelow, meanAbove, varianceBelow, varianceAbove;
    explicit LaneBounds(const RatioBounds& bounds)
        : meanBelow(_mm_set1_pd(bounds.meanBelow)),
          meanAbove(_mm_set1_pd(bounds.meanAbove)),
          varianceBelow(_mm_set1_pd(bounds.varianceBelow)),
          varianceAbove(_mm_set1_pd(bounds.varianceAbove)) {}
};

// candidatePassesBounds in each lane: all ones where it holds. "Not
// (m <= above)" holds for NaN too, where "m < below" fails, so the pair is
// "below > m > above" exactly. Written "m OP bound" both ways, each value is
// compared in place and in one copy, where "bound < m" made GCC copy the
// bound as well.
[[gnu::always_inline]] inline __m128d lanesPassBounds(const LaneBounds& bounds, __m128d mean, __m128d variance) {
    return _mm_and_pd(_mm_and_pd(_mm_cmplt_pd(mean, bounds.meanBelow), _mm_cmpnle_pd(mean, bounds.meanAbove)),
                      _mm_and_pd(_mm_cmplt_pd(variance, bounds.varianceBelow),
                                 _mm_cmpnle_pd(variance, bounds.varianceAbove)));
}
#endif

// The branch-free preselection over the first positions of a window row,
// several lanes at a time, one bit per position in acceptedBits. With
// bounds, each lane compares with the centre's ratio bounds, whose lower
// bounds hold the floor; without, each lane divides and compares as
// candidatePassesPreselection does. Returns how many positions it decided;
// the caller tests the rest one by one.
[[gnu::always_inline]] inline int preselectLanes(double centreMean, double centreVariance, const RatioBounds* bounds, const double* means,
                   const double* variances, int length, std::uint64_t& acceptedBits) {
    int j = 0;
#if BLOCKNLM_SSE2_KERNELS
    if (bounds) {
        const LaneBounds laneBounds(*bounds);
        for (; j + 2 <= length; j += 2) {
            const __m128d pass = lanesPassBounds(laneBounds, _mm_loadu_pd(means + j), _mm_loadu_pd(variances + j));
            acceptedBits |= static_cast<std::uint64_t>(_mm_movemask_pd(pass)) << j;
        }
        return j;
    }
    const __m128d centreMeans = _mm_set1_pd(centreMean), centreVariances = _mm_set1_pd(centreVariance);
    for (; j + 2 <= length; j += 2) {
        const __m128d mean = _mm_loadu_pd(means + j), variance = _mm_loadu_pd(variances + j);
        const __m128d meanRatio = _mm_div_pd(centreMeans, mean);
        const __m128d varianceRatio = _mm_div_pd(centreVariances, variance);
        const __m128d floor = _mm_set1_pd(preselectionFloor);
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
        engineDetail::Mask4 pass;
        if (bounds) {
            // The lower bounds hold the floor.
            pass = (mean < bounds->meanBelow) & (mean > bounds->meanAbove) & (variance < bounds->varianceBelow) &
                   (variance > bounds->varianceAbove);
        } else {
            const engineDetail::Double4 meanRatio = centreMean / mean;
            const engineDetail::Double4 varianceRatio = centreVariance / variance;
            pass = (mean > preselectionFloor) & (variance > preselectionFloor) & (meanRatio > meanRatioMin) &
                   (meanRatio < meanRatioMax) & (varianceRatio > varianceRatioMin) & (varianceRatio < varianceRatioMax);
        }
        for (int lane = 0; lane < 4; ++lane)
            acceptedBits |= static_cast<std::uint64_t>(pass[lane] & 1) << (j + lane);
    }
#endif
    return j;
}

// The accepted positions among the length (at most 64) window positions of
// a row from rowMeans and rowVariances, one bit each. canReadOneMore says
// whether the position after the last may be read: an odd row is then tested
// one position further and the extra bit dropped, since a scalar tail costs
// mispredicted branches.
[[gnu::always_inline]] inline std::uint64_t acceptedPositions(double centreMean, double centreVariance, const RatioBounds* bounds,
                                const double* rowMeans, const double* rowVariances, int length, bool canReadOneMore) {
    std::uint64_t acceptedBits = 0;
    const bool padded = length % 2 == 1 && canReadOneMore;
    int j = preselectLanes(centreMean, centreVariance, bounds, rowMeans, rowVariances, padded ? length + 1 : length,
                           acceptedBits);
    if (j > length) {
        acceptedBits &= ~(std::uint64_t{1} << length);
        j = length;
    }
    for (; j < length; ++j)
        if (candidatePassesPreselection(centreMean, centreVariance, rowMeans[j], rowVariances[j]))
            acceptedBits |= std::uint64_t{1} << j;
    return acceptedBits;
}

// A window row of the default search radius.
constexpr int elevenPositions = 11;

#if BLOCKNLM_SSE2_KERNELS
// acceptedPositions for a row of 11 positions with bounds, without a loop:
// five pairs and the last position, whose load leaves 0.0 in the upper lane,
// and 0.0 fails "> meanAbove" since meanAbove holds the floor (> 0). So
// nothing past the row is read and bit 11 is clear. The twelve lanes are
// packed into bytes and their bits taken at once; every lane is all ones or
// all zeros, so the saturating packs keep it so.
[[gnu::always_inline]] inline std::uint64_t acceptedEleven(const LaneBounds& bounds, const double* means,
                                                           const double* variances) {
    const auto pass = [&](__m128d mean, __m128d variance) {
        return _mm_castpd_ps(lanesPassBounds(bounds, mean, variance));
    };
    const auto pair = [&](int j) { return pass(_mm_loadu_pd(means + j), _mm_loadu_pd(variances + j)); };
    const __m128 pass0 = pair(0), pass2 = pair(2), pass4 = pair(4), pass6 = pair(6), pass8 = pair(8);
    const __m128 pass10 = pass(_mm_load_sd(means + 10), _mm_load_sd(variances + 10));
    // The low half of each 64-bit lane, four positions a register.
    const __m128i quad0 = _mm_castps_si128(_mm_shuffle_ps(pass0, pass2, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i quad4 = _mm_castps_si128(_mm_shuffle_ps(pass4, pass6, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i quad8 = _mm_castps_si128(_mm_shuffle_ps(pass8, pass10, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(quad0, quad4), _mm_packs_epi32(quad8, _mm_setzero_si128()));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
}
#endif

// For each value of four bits, the positions of its set bits, lowest first,
// one byte each, and how many there are (a table: without -mpopcnt the
// builtin is a library call).
constexpr std::uint32_t nibblePositions[16] = {
    0x00000000, 0x00000000, 0x00000001, 0x00000100, 0x00000002, 0x00000200, 0x00000201, 0x00020100,
    0x00000003, 0x00000300, 0x00000301, 0x00030100, 0x00000302, 0x00030200, 0x00030201, 0x03020100};
constexpr int nibbleBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

#if BLOCKNLM_SSE2_KERNELS
// nibblePositions widened to one 64-bit slot each, so that a nibble's four
// slots are two loads, two additions and two stores.
struct NibbleSlots {
    alignas(16) std::int64_t positions[16][4];
};
constexpr NibbleSlots nibbleSlots = [] {
    NibbleSlots slots{};
    for (int nibble = 0; nibble < 16; ++nibble)
        for (int t = 0; t < 4; ++t) slots.positions[nibble][t] = (nibblePositions[nibble] >> (8 * t)) & 0xff;
    return slots;
}();
#endif

// Appends first + j to out for every bit j set in bits, lowest first,
// without a branch on the bits: four slots are written for every four
// positions and the count advanced by how many were set. out needs room for
// 64 indexes beyond count.
inline int appendPositions(std::uint64_t bits, int length, std::int64_t first, std::int64_t* out, int count) {
#if BLOCKNLM_SSE2_KERNELS
    __m128i base = _mm_set1_epi64x(first);
    const __m128i four = _mm_set1_epi64x(4);
    for (int q = 0; q < length; q += 4) {
        const unsigned nibble = static_cast<unsigned>(bits >> q) & 15u;
        const __m128i* positions = reinterpret_cast<const __m128i*>(nibbleSlots.positions[nibble]);
        __m128i* slots = reinterpret_cast<__m128i*>(out + count);
        _mm_storeu_si128(slots, _mm_add_epi64(base, _mm_load_si128(positions)));
        _mm_storeu_si128(slots + 1, _mm_add_epi64(base, _mm_load_si128(positions + 1)));
        count += nibbleBits[nibble];
        base = _mm_add_epi64(base, four);
    }
#else
    for (int q = 0; q < length; q += 4) {
        const unsigned nibble = static_cast<unsigned>(bits >> q) & 15u;
        const std::uint32_t positions = nibblePositions[nibble];
        std::int64_t* slots = out + count;
        for (int t = 0; t < 4; ++t) slots[t] = first + q + ((positions >> (8 * t)) & 0xff);
        count += nibbleBits[nibble];
    }
#endif
    return count;
}

#if BLOCKNLM_SSE2_KERNELS
// collectInteriorCandidates for the window of 11 x 11 x 11 positions whose
// first row starts at firstRow, with bounds: its rows without the loop over
// chunks, the centre at the middle of the middle row.
int collectInteriorElevens(const double* means, const double* variances, std::int64_t firstRow,
                           std::int64_t rowStep, std::int64_t sliceStep, const RatioBounds& bounds,
                           std::int64_t* offsets, BatchProcessor full) {
    const LaneBounds laneBounds(bounds);
    constexpr int middle = elevenPositions / 2;
    int count = 0;
    for (int dz = 0; dz < elevenPositions; ++dz) {
        std::int64_t first = firstRow + dz * sliceStep;
        for (int dy = 0; dy < elevenPositions; ++dy, first += rowStep) {
            std::uint64_t acceptedBits = acceptedEleven(laneBounds, means + first, variances + first);
            if (dz == middle && dy == middle) acceptedBits &= ~(std::uint64_t{1} << middle);
            count = appendPositions(acceptedBits, elevenPositions, first, offsets, count);
            if (count >= engineDetail::candidateBatch) {
                full.process(full.context, count);
                count = 0;
            }
        }
    }
    return count;
}
#endif

}  // namespace

int collectCandidates(const PatchGeometry& patch, const double* means, const double* variances, int x, int y, int z,
                      int searchRadius, double centreMean, double centreVariance, const RatioBounds* bounds,
                      engineDetail::WorkerScratch& s, BatchProcessor full) {
    const int nx = patch.extents.nx, ny = patch.extents.ny, nz = patch.extents.nz;
    const std::int64_t voxels = patch.sliceVoxels * nz;
    const int r = patch.patchRadius;
    // The window clamped to the volume, its ends found in 64 bits so that
    // INT_MAX stays safe. Every negative radius leaves the window empty and
    // is taken as -1: the end of INT_MIN, -INT_MIN, is no int, and once
    // narrowed it would come back as INT_MIN and open a window far outside.
    const std::int64_t radius = std::max(searchRadius, -1);
    const auto low = [&](int c) { return static_cast<int>(std::max<std::int64_t>(-radius, -c)); };
    const auto high = [&](int c, int n) { return static_cast<int>(std::min<std::int64_t>(radius, n - 1 - c)); };
    const int xLow = low(x), xHigh = high(x, nx);
    const int borderLimit = patch.patchLength > 0 && !s.borderPatches.empty()
                                ? static_cast<int>(s.borderPatches.size() / static_cast<std::size_t>(patch.patchLength))
                                : engineDetail::candidateBatch;
#if BLOCKNLM_SSE2_KERNELS
    const LaneBounds laneBounds(bounds ? *bounds : RatioBounds{});
#endif
    int count = 0, borderCount = 0;
    for (int dz = low(z); dz <= high(z, nz); ++dz) {
        const int cz = z + dz;
        for (int dy = low(y); dy <= high(y, ny); ++dy) {
            const int cy = y + dy;
            const bool rowInside = cy >= r && cy < ny - r && cz >= r && cz < nz - r;
            const std::int64_t row = voxelIndex(0, cy, cz, nx, ny);
            // Up to 64 window positions at a time, one bit each.
            for (int start = x + xLow; start <= x + xHigh; start += 64) {
                const int length = std::min(64, x + xHigh - start + 1);
#if BLOCKNLM_SSE2_KERNELS
                std::uint64_t acceptedBits =
                    bounds && length == elevenPositions
                        ? acceptedEleven(laneBounds, means + row + start, variances + row + start)
                        : acceptedPositions(centreMean, centreVariance, bounds, means + row + start,
                                            variances + row + start, length, row + start + length < voxels);
#else
                std::uint64_t acceptedBits =
                    acceptedPositions(centreMean, centreVariance, bounds, means + row + start, variances + row + start,
                                      length, row + start + length < voxels);
#endif
                if (dz == 0 && dy == 0 && x >= start && x < start + length)
                    acceptedBits &= ~(std::uint64_t{1} << (x - start));
                while (acceptedBits) {
                    const int cx = start + __builtin_ctzll(acceptedBits);
                    acceptedBits &= acceptedBits - 1;
                    // Three tests without a branch between them.
                    const bool inside = rowInside & (cx >= r) & (cx < nx - r);
                    s.candidates[static_cast<std::size_t>(count)] = engineDetail::Candidate{row + cx, cx, cy, cz, inside};
                    borderCount += !inside;
                    if (__builtin_expect(++count == engineDetail::candidateBatch || borderCount == borderLimit, 0)) {
                        full.process(full.context, count);
                        count = 0;
                        borderCount = 0;
                    }
                }
            }
        }
    }
    return count;
}

int collectInteriorCandidates(const PatchGeometry& patch, const double* means, const double* variances, int x, int y,
                              int z, int searchRadius, double centreMean, double centreVariance,
                              const RatioBounds* bounds, engineDetail::WorkerScratch& s, BatchProcessor full) {
    const int nx = patch.extents.nx, ny = patch.extents.ny;
    const std::int64_t voxels = patch.sliceVoxels * patch.extents.nz;
    const std::int64_t centre = voxelIndex(x, y, z, nx, ny);
    std::int64_t* offsets = s.interiorOffsets.data();
    const int side = 2 * searchRadius + 1;
#if BLOCKNLM_SSE2_KERNELS
    if (bounds && side == elevenPositions)
        return collectInteriorElevens(means, variances,
                                      voxelIndex(x - searchRadius, y - searchRadius, z - searchRadius, nx, ny), nx,
                                      patch.sliceVoxels, *bounds, offsets, full);
#endif
    int count = 0;
    for (int dz = -searchRadius; dz <= searchRadius; ++dz)
        for (int dy = -searchRadius; dy <= searchRadius; ++dy) {
            const std::int64_t rowStart = voxelIndex(x - searchRadius, y + dy, z + dz, nx, ny);
            for (int start = 0; start < side; start += 64) {
                const int length = std::min(64, side - start);
                const std::int64_t first = rowStart + start;
                std::uint64_t acceptedBits = acceptedPositions(centreMean, centreVariance, bounds, means + first,
                                                               variances + first, length, first + length < voxels);
                if (dz == 0 && dy == 0 && centre >= first && centre < first + length)
                    acceptedBits &= ~(std::uint64_t{1} << (centre - first));
                count = appendPositions(acceptedBits, length, first, offsets, count);
                if (count >= engineDetail::candidateBatch) {
                    full.process(full.context, count);
                    count = 0;
                }
            }
        }
    return count;
}

}  // namespace blocknlm
