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
// the caller tests the rest one by one. With SSE2 it decides them all, and
// reads no position past the row: an odd row's last position is loaded
// alone, which leaves 0.0 in the upper lane, and 0.0 fails both forms (it
// is not above the floor, which the bounds' lower bounds hold), so bit
// length stays clear.
[[gnu::always_inline]] inline int preselectLanes(double centreMean, double centreVariance, const RatioBounds* bounds,
                                                 const double* means, const double* variances, int length,
                                                 std::uint64_t& acceptedBits) {
    int j = 0;
#if BLOCKNLM_SSE2_KERNELS
    const auto decide = [&](const auto& pass) {
        const auto take = [&](__m128d lanes) {
            acceptedBits |= static_cast<std::uint64_t>(_mm_movemask_pd(lanes)) << j;
        };
        for (; j + 2 <= length; j += 2) take(pass(_mm_loadu_pd(means + j), _mm_loadu_pd(variances + j)));
        if (j < length) {
            take(pass(_mm_load_sd(means + j), _mm_load_sd(variances + j)));
            j = length;
        }
    };
    if (bounds) {
        const LaneBounds laneBounds(*bounds);
        decide([&](__m128d mean, __m128d variance) { return lanesPassBounds(laneBounds, mean, variance); });
        return j;
    }
    const __m128d centreMeans = _mm_set1_pd(centreMean), centreVariances = _mm_set1_pd(centreVariance);
    decide([&](__m128d mean, __m128d variance) {
        const __m128d meanRatio = _mm_div_pd(centreMeans, mean);
        const __m128d varianceRatio = _mm_div_pd(centreVariances, variance);
        const __m128d floor = _mm_set1_pd(preselectionFloor);
        __m128d pass = _mm_and_pd(_mm_cmpgt_pd(mean, floor), _mm_cmpgt_pd(variance, floor));
        pass = _mm_and_pd(pass, _mm_cmpgt_pd(meanRatio, _mm_set1_pd(meanRatioMin)));
        pass = _mm_and_pd(pass, _mm_cmplt_pd(meanRatio, _mm_set1_pd(meanRatioMax)));
        pass = _mm_and_pd(pass, _mm_cmpgt_pd(varianceRatio, _mm_set1_pd(varianceRatioMin)));
        return _mm_and_pd(pass, _mm_cmplt_pd(varianceRatio, _mm_set1_pd(varianceRatioMax)));
    });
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
// a row from rowMeans and rowVariances, one bit each; no position past the
// row is read.
[[gnu::always_inline]] inline std::uint64_t acceptedPositions(double centreMean, double centreVariance,
                                                              const RatioBounds* bounds, const double* rowMeans,
                                                              const double* rowVariances, int length) {
    std::uint64_t acceptedBits = 0;
    for (int j = preselectLanes(centreMean, centreVariance, bounds, rowMeans, rowVariances, length, acceptedBits);
         j < length; ++j)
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
// nothing past the row is read and bit 11 is clear. The means are tested
// first: a row where none passes, common far from the centre's intensity,
// leaves its variances unread. The twelve lanes are packed into bytes and
// their bits taken at once; every lane is all ones or all zeros, so the
// saturating packs keep it so.
[[gnu::always_inline]] inline std::uint64_t acceptedEleven(const LaneBounds& bounds, const double* means,
                                                           const double* variances) {
    const auto meanPass = [&](__m128d mean) {
        return _mm_and_pd(_mm_cmplt_pd(mean, bounds.meanBelow), _mm_cmpnle_pd(mean, bounds.meanAbove));
    };
    const auto variancePass = [&](__m128d variance) {
        return _mm_and_pd(_mm_cmplt_pd(variance, bounds.varianceBelow), _mm_cmpnle_pd(variance, bounds.varianceAbove));
    };
    const __m128d mean0 = meanPass(_mm_loadu_pd(means)), mean2 = meanPass(_mm_loadu_pd(means + 2));
    const __m128d mean4 = meanPass(_mm_loadu_pd(means + 4)), mean6 = meanPass(_mm_loadu_pd(means + 6));
    const __m128d mean8 = meanPass(_mm_loadu_pd(means + 8)), mean10 = meanPass(_mm_load_sd(means + 10));
    const __m128d anyMean =
        _mm_or_pd(_mm_or_pd(_mm_or_pd(mean0, mean2), _mm_or_pd(mean4, mean6)), _mm_or_pd(mean8, mean10));
    if (_mm_movemask_pd(anyMean) == 0) return 0;
    const auto pair = [&](__m128d mean, int j) {
        return _mm_castpd_ps(_mm_and_pd(mean, variancePass(_mm_loadu_pd(variances + j))));
    };
    const __m128 pass0 = pair(mean0, 0), pass2 = pair(mean2, 2), pass4 = pair(mean4, 4), pass6 = pair(mean6, 6),
                 pass8 = pair(mean8, 8);
    const __m128 pass10 = _mm_castpd_ps(_mm_and_pd(mean10, variancePass(_mm_load_sd(variances + 10))));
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

// The same for each value of eight bits, one byte a position (2.3 KiB, where
// 64-bit slots would take 16 KiB of the first-level cache).
struct BytePositions {
    alignas(8) std::uint8_t positions[256][8];
    std::uint8_t count[256];
};
constexpr BytePositions bytePositions = [] {
    BytePositions table{};
    for (int byte = 0; byte < 256; ++byte) {
        int count = 0;
        for (int j = 0; j < 8; ++j)
            if (byte >> j & 1) table.positions[byte][count++] = static_cast<std::uint8_t>(j);
        table.count[byte] = static_cast<std::uint8_t>(count);
    }
    return table;
}();
#endif

// Appends first + j to out for every bit j set in bits, lowest first,
// without a branch on the bits: eight slots are written for every eight
// positions (four for a last four) and the count advanced by how many were
// set. out needs room for 64 indexes beyond count.
inline int appendPositions(std::uint64_t bits, int length, std::int64_t first, std::int64_t* out, int count) {
#if BLOCKNLM_SSE2_KERNELS
    __m128i base = _mm_set1_epi64x(first);
    const __m128i zero = _mm_setzero_si128();
    int q = 0;
    for (; q + 4 < length; q += 8) {
        // The byte's eight positions widened to 64 bits.
        const unsigned byte = static_cast<unsigned>(bits >> q) & 255u;
        const __m128i words = _mm_unpacklo_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytePositions.positions[byte])), zero);
        const __m128i low = _mm_unpacklo_epi16(words, zero), high = _mm_unpackhi_epi16(words, zero);
        __m128i* slots = reinterpret_cast<__m128i*>(out + count);
        _mm_storeu_si128(slots, _mm_add_epi64(base, _mm_unpacklo_epi32(low, zero)));
        _mm_storeu_si128(slots + 1, _mm_add_epi64(base, _mm_unpackhi_epi32(low, zero)));
        _mm_storeu_si128(slots + 2, _mm_add_epi64(base, _mm_unpacklo_epi32(high, zero)));
        _mm_storeu_si128(slots + 3, _mm_add_epi64(base, _mm_unpackhi_epi32(high, zero)));
        count += bytePositions.count[byte];
        base = _mm_add_epi64(base, _mm_set1_epi64x(8));
    }
    if (q < length) {
        const unsigned nibble = static_cast<unsigned>(bits >> q) & 15u;
        const __m128i* positions = reinterpret_cast<const __m128i*>(nibbleSlots.positions[nibble]);
        __m128i* slots = reinterpret_cast<__m128i*>(out + count);
        _mm_storeu_si128(slots, _mm_add_epi64(base, _mm_load_si128(positions)));
        _mm_storeu_si128(slots + 1, _mm_add_epi64(base, _mm_load_si128(positions + 1)));
        count += nibbleBits[nibble];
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
            // A row without candidates, as many are once their means fail,
            // skips the twelve slots.
            if (!acceptedBits) continue;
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

// The window positions start + j of a row chunk of length positions whose
// patch lies inside the volume along x, one bit each: r <= start + j < nx - r.
inline std::uint64_t insideAlongX(int start, int length, int r, int nx) {
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t{r} - start);
    const std::int64_t end = std::min<std::int64_t>(length, std::int64_t{nx} - r - start);
    if (end <= first) return 0;
    const std::uint64_t span = end - first == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end - first)) - 1;
    return span << first;
}

// The general collection's running batch: how many candidates wait, and
// how many of them are border candidates.
struct BatchCounts {
    int count, borderCount;
};

// Where the general collection puts its candidates and when it hands them on.
struct BorderBatch {
    engineDetail::Candidate* candidates;
    int borderLimit;
    BatchProcessor full;
};

// Appends the accepted positions first + j of a row chunk (at x = start + j),
// testing both batch limits after each candidate: a chunk in which the batch
// may fill. Out of line, and the counts passed by value, so that the call
// leaves the common chunks' bounds and counts in registers.
[[gnu::noinline, gnu::cold]] BatchCounts appendNearBatchEnd(std::uint64_t acceptedBits, std::uint64_t insideBits,
                                                           std::int64_t first, int start, int cy, int cz,
                                                           BatchCounts counts, const BorderBatch& batch) {
    while (acceptedBits) {
        const int j = __builtin_ctzll(acceptedBits);
        acceptedBits &= acceptedBits - 1;
        const bool inside = (insideBits >> j) & 1;
        batch.candidates[counts.count] = engineDetail::Candidate{first + j, start + j, cy, cz, inside};
        counts.borderCount += !inside;
        if (++counts.count == engineDetail::candidateBatch || counts.borderCount == batch.borderLimit) {
            batch.full.process(batch.full.context, counts.count);
            counts = BatchCounts{0, 0};
        }
    }
    return counts;
}

// appendNearBatchEnd for a chunk of length positions: where neither limit
// can be reached within the chunk, without a test per candidate, the border
// candidates counted once. insideBits marks the accepted positions whose
// patch lies inside the volume. Without countBorders the border limit is
// taken to be at least candidateBatch: then it cannot be reached before the
// batch is full (every border candidate is a candidate), and the border
// candidates need no count.
template <bool countBorders>
[[gnu::always_inline]] inline BatchCounts appendChunk(std::uint64_t acceptedBits, std::uint64_t insideBits, int length,
                                                      std::int64_t first, int start, int cy, int cz,
                                                      BatchCounts counts, const BorderBatch& batch) {
    if (__builtin_expect(counts.count + length >= engineDetail::candidateBatch ||
                             (countBorders && counts.borderCount + length >= batch.borderLimit),
                         0))
        return appendNearBatchEnd(acceptedBits, insideBits, first, start, cy, cz, counts, batch);
    engineDetail::Candidate* const begin = batch.candidates + counts.count;
    engineDetail::Candidate* out = begin;
    int insideCount = 0;
    while (acceptedBits) {
        const int j = __builtin_ctzll(acceptedBits);
        acceptedBits &= acceptedBits - 1;
        const bool inside = (insideBits >> j) & 1;
        *out++ = engineDetail::Candidate{first + j, start + j, cy, cz, inside};
        if (countBorders) insideCount += inside;
    }
    const int appended = static_cast<int>(out - begin);
    return BatchCounts{counts.count + appended, countBorders ? counts.borderCount + appended - insideCount : 0};
}

#if BLOCKNLM_SSE2_KERNELS
// acceptedPositions with bounds for the few rows that end within 10
// positions of the volume's end, out of line so that the common rows keep
// their registers.
[[gnu::noinline, gnu::cold]] std::uint64_t acceptedPositionsAtTheEnd(double centreMean, double centreVariance,
                                                                     const RatioBounds& bounds, const double* means,
                                                                     const double* variances, int length) {
    return acceptedPositions(centreMean, centreVariance, &bounds, means, variances, length);
}

// A clamped window whose rows hold 1 to 11 positions, as at the default
// search radius, for collectShortRows.
struct ShortRows {
    std::int64_t firstRow;         // the index of the window's first position
    std::int64_t rowStep, sliceStep;
    std::int64_t centre;           // the block centre's index, left out
    std::int64_t lastElevenStart;  // the last index from which 11 positions may be read
    int start, rowLength;          // x of the rows' first position, positions per row
    int yFirst, yLast, zFirst, zLast;
    int yInsideFirst, yInsideLast, zInsideFirst, zInsideLast;  // where the rows' patches lie inside along y, z
    std::uint64_t insideAlongX;    // the positions whose patch lies inside along x
};

// collectCandidates over such a window with bounds: each row read as a row of
// 11 and the positions past its end dropped, except near the volume's end,
// where a row of 11 would read past the last voxel. Out of line, so that the
// rows keep their values in registers.
template <bool countBorders>
[[gnu::noinline]] int collectShortRows(const ShortRows& rows, const RatioBounds& bounds, double centreMean,
                                       double centreVariance, const double* means, const double* variances,
                                       const BorderBatch& batch) {
    const LaneBounds laneBounds(bounds);
    const int start = rows.start, rowLength = rows.rowLength;
    const std::uint64_t rowBits = (std::uint64_t{1} << rowLength) - 1;
    const std::int64_t lastElevenStart = rows.lastElevenStart, centre = rows.centre;
    BatchCounts counts{0, 0};
    for (int cz = rows.zFirst; cz <= rows.zLast; ++cz) {
        const bool zInside = cz >= rows.zInsideFirst && cz <= rows.zInsideLast;
        std::int64_t first = rows.firstRow + (cz - rows.zFirst) * rows.sliceStep;
        for (int cy = rows.yFirst; cy <= rows.yLast; ++cy, first += rows.rowStep) {
            std::uint64_t acceptedBits =
                __builtin_expect(first <= lastElevenStart, 1)
                    ? acceptedEleven(laneBounds, means + first, variances + first) & rowBits
                    : acceptedPositionsAtTheEnd(centreMean, centreVariance, bounds, means + first,
                                                variances + first, rowLength);
            if (static_cast<std::uint64_t>(centre - first) < static_cast<std::uint64_t>(rowLength))
                acceptedBits &= ~(std::uint64_t{1} << (centre - first));
            if (!acceptedBits) continue;
            const bool inside = zInside && cy >= rows.yInsideFirst && cy <= rows.yInsideLast;
            const std::uint64_t insideBits = inside ? acceptedBits & rows.insideAlongX : 0;
            counts =
                appendChunk<countBorders>(acceptedBits, insideBits, rowLength, first, start, cy, cz, counts, batch);
        }
    }
    return counts.count;
}
#endif

}  // namespace

int collectCandidates(const PatchGeometry& patch, const double* means, const double* variances, int x, int y, int z,
                      int searchRadius, double centreMean, double centreVariance, const RatioBounds* bounds,
                      engineDetail::WorkerScratch& s, BatchProcessor full) {
    const int nx = patch.extents.nx, ny = patch.extents.ny, nz = patch.extents.nz;
    const int r = patch.patchRadius;
    // The window clamped to the volume, its ends found in 64 bits so that
    // INT_MAX stays safe. Every negative radius leaves the window empty and
    // is taken as -1: the end of INT_MIN, -INT_MIN, is no int, and once
    // narrowed it would come back as INT_MIN and open a window far outside.
    const std::int64_t radius = std::max(searchRadius, -1);
    const auto low = [&](int c) { return static_cast<int>(std::max<std::int64_t>(-radius, -c)); };
    const auto high = [&](int c, int n) { return static_cast<int>(std::min<std::int64_t>(radius, n - 1 - c)); };
    const int xLow = low(x), xHigh = high(x, nx);
    const BorderBatch batch{
        s.candidates.data(),
        patch.patchLength > 0 && !s.borderPatches.empty()
            ? static_cast<int>(s.borderPatches.size() / static_cast<std::size_t>(patch.patchLength))
            : engineDetail::candidateBatch,
        full};
    BatchCounts counts{0, 0};
    // Every row of the window spans the same x range, so the first chunk's
    // positions whose patch lies inside along x are found once.
    const int firstStart = x + xLow, rowLength = xHigh - xLow + 1;
    const std::uint64_t firstInsideAlongX = insideAlongX(firstStart, std::min(64, rowLength), r, nx);
    const auto rowInside = [&](int cy, int cz) { return cy >= r && cy < ny - r && cz >= r && cz < nz - r; };
#if BLOCKNLM_SSE2_KERNELS
    if (bounds && rowLength >= 1 && rowLength <= elevenPositions) {
        const ShortRows rows{voxelIndex(firstStart, y + low(y), z + low(z), nx, ny),
                             nx,
                             patch.sliceVoxels,
                             voxelIndex(x, y, z, nx, ny),
                             patch.sliceVoxels * nz - elevenPositions,
                             firstStart,
                             rowLength,
                             y + low(y),
                             y + high(y, ny),
                             z + low(z),
                             z + high(z, nz),
                             r,
                             ny - r - 1,
                             r,
                             nz - r - 1,
                             firstInsideAlongX};
        return batch.borderLimit < engineDetail::candidateBatch
                   ? collectShortRows<true>(rows, *bounds, centreMean, centreVariance, means, variances, batch)
                   : collectShortRows<false>(rows, *bounds, centreMean, centreVariance, means, variances, batch);
    }
#endif
    for (int dz = low(z); dz <= high(z, nz); ++dz) {
        const int cz = z + dz;
        for (int dy = low(y); dy <= high(y, ny); ++dy) {
            const int cy = y + dy;
            const bool inside = rowInside(cy, cz);
            const std::int64_t row = voxelIndex(0, cy, cz, nx, ny);
            // Up to 64 window positions at a time, one bit each.
            for (int start = firstStart; start <= x + xHigh; start += 64) {
                const int length = std::min(64, x + xHigh - start + 1);
                const std::int64_t first = row + start;
                std::uint64_t acceptedBits =
                    acceptedPositions(centreMean, centreVariance, bounds, means + first, variances + first, length);
                if (dz == 0 && dy == 0 && x >= start && x < start + length)
                    acceptedBits &= ~(std::uint64_t{1} << (x - start));
                if (!acceptedBits) continue;
                const std::uint64_t insideAlong =
                    start == firstStart ? firstInsideAlongX : insideAlongX(start, length, r, nx);
                const std::uint64_t insideBits = inside ? acceptedBits & insideAlong : 0;
                counts = appendChunk<true>(acceptedBits, insideBits, length, first, start, cy, cz, counts, batch);
            }
        }
    }
    return counts.count;
}

int collectInteriorCandidates(const PatchGeometry& patch, const double* means, const double* variances, int x, int y,
                              int z, int searchRadius, double centreMean, double centreVariance,
                              const RatioBounds* bounds, engineDetail::WorkerScratch& s, BatchProcessor full) {
    const int nx = patch.extents.nx, ny = patch.extents.ny;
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
                std::uint64_t acceptedBits =
                    acceptedPositions(centreMean, centreVariance, bounds, means + first, variances + first, length);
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
