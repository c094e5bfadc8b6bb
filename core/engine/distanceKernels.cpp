#include "core/engine/engineKernels.h"
#include "core/engine/integerKernels.h"

#include <cmath>

#include "core/engine/avx2Kernels.h"
#include "core/engine/simd.h"
#include "core/engine/vectorExp.h"
#include "core/filterDefinitions.h"

namespace blocknlm {

namespace {

// Distance lanes: independent sums that the CPU overlaps.
using engineDetail::distanceLanes;
using engineDetail::integerSumsOf;
using engineDetail::prepareIntegerCentre;
using engineDetail::weighIntegerSums;

// patchDistance for one candidate whose patch reaches outside the volume,
// where the patch is too large to gather several (borderLanesFor).
double borderDistance(const PatchGeometry& patch, const double* input, const engineDetail::Candidate& c,
                      engineDetail::WorkerScratch& s) {
    double* candidatePatch = s.candidatePatch.data();
    gatherMirroredPatch(patch, input, c.x, c.y, c.z, candidatePatch, s);
    double sum = 0.0;
    for (int k = 0; k < patch.patchLength; ++k) {
        const double difference = s.centrePatch[static_cast<std::size_t>(k)] - candidatePatch[k];
        sum = sum + difference * difference;
    }
    return sum / static_cast<double>(patch.patchLength);
}

// patchDistance for distanceLanes candidates whose patches lie inside, at
// input + bases[j]: lane j sums its own terms in patch order. A fixed Side
// walks the patch row by row, each row's samples at fixed displacements from
// one pointer per lane; Side 0 is any patch, voxel by voxel.
template <int Side>
void insideDistances(const PatchGeometry& patch, const double* input, const double* centrePatch,
                     const std::int64_t* bases, double* out) {
    constexpr int lanes = distanceLanes;
    const int length = Side > 0 ? Side * Side * Side : patch.patchLength;
    const int rows = Side > 0 ? Side * Side : length;
    constexpr int rowLength = Side > 0 ? Side : 1;
    const std::int64_t* offsets = patch.patchOffsets;
#if BLOCKNLM_SSE2_KERNELS
    // Two candidates per register; each lane still adds its own terms in patch order.
    __m128d sums[lanes / 2];
    for (int p = 0; p < lanes / 2; ++p) sums[p] = _mm_setzero_pd();
    for (int row = 0; row < rows; ++row) {
        const std::int64_t offset = offsets[row * rowLength];
        const double* samples[lanes];
        for (int j = 0; j < lanes; ++j) samples[j] = input + bases[j] + offset;
        const double* centreRow = centrePatch + row * rowLength;
        for (int t = 0; t < rowLength; ++t) {
            const __m128d a = _mm_set1_pd(centreRow[t]);
            for (int p = 0; p < lanes / 2; ++p) {
                const __m128d b = _mm_loadh_pd(_mm_load_sd(samples[2 * p] + t), samples[2 * p + 1] + t);
                const __m128d difference = _mm_sub_pd(a, b);
                sums[p] = _mm_add_pd(sums[p], _mm_mul_pd(difference, difference));
            }
        }
    }
    const __m128d count = _mm_set1_pd(static_cast<double>(length));
    for (int p = 0; p < lanes / 2; ++p) _mm_storeu_pd(out + 2 * p, _mm_div_pd(sums[p], count));
#else
    double sums[lanes] = {};
    for (int row = 0; row < rows; ++row) {
        const std::int64_t offset = offsets[row * rowLength];
        const double* centreRow = centrePatch + row * rowLength;
        for (int t = 0; t < rowLength; ++t) {
            const double a = centreRow[t];
            for (int j = 0; j < lanes; ++j) {
                const double difference = a - input[bases[j] + offset + t];
                sums[j] = sums[j] + difference * difference;
            }
        }
    }
    for (int j = 0; j < lanes; ++j) out[j] = sums[j] / static_cast<double>(length);
#endif
}

#if BLOCKNLM_SSE2_KERNELS
// The centre patch as namedLaneDistances reads it: each sample in both lanes
// of an aligned pair, so that the subtraction takes it from memory; up to
// radius 3.
struct CentrePairs {
    alignas(16) double pairs[2 * 343];
    // Whether the kernel may take (v - c)^2 for (c - v)^2: the squares are
    // equal, and so are their bits unless both c and v are NaN, when c - v
    // keeps c's payload and v - c v's. Without a NaN in the centre, NaN
    // samples give the same NaN either way.
    bool usable = false;
};

// Prepares centre for the patch in memory order, if its radius is 1 to 3.
void prepareCentrePairs(const PatchGeometry& patch, const double* centrePatch, CentrePairs& centre) {
    centre.usable = false;
    const int length = patch.patchLength;
    if (length != 27 && length != 125 && length != 343) return;
    bool anyNaN = false;
    for (int k = 0; k < length; ++k) {
        centre.pairs[2 * k] = centre.pairs[2 * k + 1] = centrePatch[k];
        anyNaN = anyNaN || std::isnan(centrePatch[k]);
    }
    centre.usable = !anyNaN;
}

// insideDistances<Side> for a centre without NaN: the eight candidates'
// bases and the partial sums in named registers (GCC keeps an array of them
// on the stack and stores every sum back on each row), each sample read at
// the row's offset from its candidate's base, and each difference taken in
// place as (v - c). Each lane still adds its terms in patch order.
template <int Side>
void namedLaneDistances(const PatchGeometry& patch, const double* input, const CentrePairs& centre,
                        const std::int64_t* bases, double* out) {
    static_assert(distanceLanes == 8, "namedLaneDistances takes eight candidates");
    const double *p0 = input + bases[0], *p1 = input + bases[1], *p2 = input + bases[2], *p3 = input + bases[3];
    const double *p4 = input + bases[4], *p5 = input + bases[5], *p6 = input + bases[6], *p7 = input + bases[7];
    // Left to itself GCC keeps half of the bases as offsets from input and
    // adds one to the row offset before every load; this makes each a
    // pointer of its own, read at [base + 8 row offset + 8 t].
    asm("" : "+r"(p0), "+r"(p1), "+r"(p2), "+r"(p3), "+r"(p4), "+r"(p5), "+r"(p6), "+r"(p7));
    const std::int64_t* offsets = patch.patchOffsets;
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    const auto term = [](const double* a, const double* b, std::int64_t at, __m128d c) {
        const __m128d difference = _mm_sub_pd(_mm_loadh_pd(_mm_load_sd(a + at), b + at), c);
        return _mm_mul_pd(difference, difference);
    };
    for (int row = 0; row < Side * Side; ++row) {
        const std::int64_t o = offsets[Side * row];
        const double* c = centre.pairs + 2 * Side * row;
#pragma GCC unroll 7
        for (int t = 0; t < Side; ++t) {
            const __m128d a = _mm_load_pd(c + 2 * t);
            s0 = _mm_add_pd(s0, term(p0, p1, o + t, a));
            s1 = _mm_add_pd(s1, term(p2, p3, o + t, a));
            s2 = _mm_add_pd(s2, term(p4, p5, o + t, a));
            s3 = _mm_add_pd(s3, term(p6, p7, o + t, a));
        }
    }
    const __m128d count = _mm_set1_pd(static_cast<double>(Side * Side * Side));
    _mm_storeu_pd(out, _mm_div_pd(s0, count));
    _mm_storeu_pd(out + 2, _mm_div_pd(s1, count));
    _mm_storeu_pd(out + 4, _mm_div_pd(s2, count));
    _mm_storeu_pd(out + 6, _mm_div_pd(s3, count));
}
#else
struct CentrePairs {};
void prepareCentrePairs(const PatchGeometry&, const double*, CentrePairs&) {}
#endif

// The centre patch in the forms the register kernels read: quads for the
// AVX2 distances where the process runs them (radius 1 and 2), pairs for the
// SSE2 ones otherwise.
struct CentreForms {
    engineDetail::CentreQuads quads;
    CentrePairs pairs;
};

void prepareCentreForms(const PatchGeometry& patch, const double* centrePatch, CentreForms& centre) {
    centre.quads.usable = false;
    if (engineDetail::avx2KernelsChosen()) engineDetail::prepareCentreQuads(patch, centrePatch, centre.quads);
    if (!centre.quads.usable) prepareCentrePairs(patch, centrePatch, centre.pairs);
}

// insideDistances with the patch length fixed where a specialised form exists.
void insideDistancesOf(const PatchGeometry& patch, const double* input, const double* centrePatch,
                       [[maybe_unused]] const CentreForms& centre, const std::int64_t* bases, double* out) {
#if BLOCKNLM_SSE2_KERNELS
    if (centre.quads.usable) return engineDetail::avx2Distances(patch, input, centre.quads, bases, out);
    if (centre.pairs.usable) {
        switch (patch.patchLength) {
            case 27: return namedLaneDistances<3>(patch, input, centre.pairs, bases, out);
            case 125: return namedLaneDistances<5>(patch, input, centre.pairs, bases, out);
            default: return namedLaneDistances<7>(patch, input, centre.pairs, bases, out);
        }
    }
#endif
    switch (patch.patchLength) {
        case 27: return insideDistances<3>(patch, input, centrePatch, bases, out);
        case 125: return insideDistances<5>(patch, input, centrePatch, bases, out);
        case 343: return insideDistances<7>(patch, input, centrePatch, bases, out);
        default: return insideDistances<0>(patch, input, centrePatch, bases, out);
    }
}

// s.weights[i] = patchWeight(s.distances[i]) for the first count, in a loop
// of their own, so that the independent exponentials overlap. Where the
// process uses the vector exp (vectorExp.h), patchWeight's arguments
// -(d / (h h)) first, the same bits, then their exponentials four at a time,
// each std::exp's bits; elsewhere patchWeight itself.
void weighDistances(engineDetail::WorkerScratch& s, int count, double filterStrength) {
#if BLOCKNLM_SSE2_KERNELS
    if (engineDetail::vectorExpChoice().used) {
        const double strengthSquared = filterStrength * filterStrength;
        double* weights = s.weights.data();
        const double* distances = s.distances.data();
        for (int i = 0; i < count; ++i) weights[i] = -(distances[i] / strengthSquared);
        engineDetail::expOfEach(weights, weights, count);
        return;
    }
#endif
    for (int i = 0; i < count; ++i)
        s.weights[static_cast<std::size_t>(i)] = patchWeight(s.distances[static_cast<std::size_t>(i)], filterStrength);
}

// distances[i] for the first count candidates of an interior batch at
// input + bases[i], in window order, where the AVX2 kernels take them, at
// patch radius 2. Runs
// of four candidates at consecutive voxels go runLanes runs at a time
// (avx2RunDistances), the others eight at a time, each kind's last call
// filled up with copies. A border block's candidates whose patches lie
// inside take the eight lanes alone: listing them apart to find their runs
// cost as many instructions as the runs saved.
void avx2InteriorDistances(const PatchGeometry& patch, const double* input, const CentreForms& centre,
                           const std::int64_t* bases, int count, double* distances) {
    constexpr int lanes = distanceLanes, runs = engineDetail::runLanes;
    std::int64_t laneBases[lanes], runBases[runs];
    int laneOwners[lanes];
    double* runOut[runs];
    int lanesFilled = 0, runsFilled = 0;
    double results[lanes];
    for (int i = 0; i < count;) {
        // The bases rise in window order, so three apart four places on
        // means four consecutive voxels.
        if (i + 3 < count && bases[i + 3] - bases[i] == 3) {
            runBases[runsFilled] = bases[i];
            runOut[runsFilled] = distances + i;
            i += 4;
            if (++runsFilled == runs) {
                engineDetail::avx2RunDistances(patch, input, centre.quads, runBases, runOut);
                runsFilled = 0;
            }
        } else {
            laneBases[lanesFilled] = bases[i];
            laneOwners[lanesFilled] = i;
            ++i;
            if (++lanesFilled == lanes) {
                engineDetail::avx2Distances(patch, input, centre.quads, laneBases, results);
                for (int j = 0; j < lanes; ++j) distances[laneOwners[j]] = results[j];
                lanesFilled = 0;
            }
        }
    }
    if (runsFilled > 0) {
        // The empty runs repeat the first into a place of their own.
        double spare[4];
        for (int j = runsFilled; j < runs; ++j) {
            runBases[j] = runBases[0];
            runOut[j] = spare;
        }
        engineDetail::avx2RunDistances(patch, input, centre.quads, runBases, runOut);
    }
    if (lanesFilled > 0) {
        for (int j = lanesFilled; j < lanes; ++j) laneBases[j] = laneBases[0];
        engineDetail::avx2Distances(patch, input, centre.quads, laneBases, results);
        for (int j = 0; j < lanesFilled; ++j) distances[laneOwners[j]] = results[j];
    }
}

}  // namespace

void weighCandidates(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s, int count,
                     double filterStrength, const engineDetail::IntegerCopy* integers) {
    constexpr int lanes = distanceLanes;
    // Candidates whose patches lie inside are read in place. Those of border
    // candidates are mirrored into s.candidatePatch side by side, where the
    // same lanes read them as patches of a volume of their own.
    struct Lanes {
        const PatchGeometry geometry;
        const double* samples;
        std::int64_t bases[lanes];
        int owners[lanes];
        int filled = 0;
    };
    PatchGeometry gathered = patch;
    gathered.patchOffsets = s.contiguousOffsets.data();
    Lanes inside{patch, input, {}, {}}, border{gathered, s.candidatePatch.data(), {}, {}};
    const bool borderLanes = engineDetail::borderLanesFor(patch.patchLength);
    double results[lanes];
    std::int64_t sums[lanes];
    const int side = 2 * patch.patchRadius + 1;
    if (integers) prepareIntegerCentre(side, integers->offset, s);
    CentreForms centre;
    prepareCentreForms(patch, s.centrePatch.data(), centre);
    // One walk gathers a border candidate's patch for both its distance and
    // the accumulation.
    double* nextBorderPatch = borderPatchesRead(patch.patchLength) ? s.borderPatches.data() : nullptr;
    auto run = [&](Lanes& group) {
        for (int j = group.filled; j < lanes; ++j) group.bases[j] = group.bases[0];
        if (integers && &group == &inside) {
            integerSumsOf(side, integers->sums, patch, integers->samples.data(), s.centreIntegers.data(), group.bases,
                          group.filled, sums);
            for (int j = 0; j < group.filled; ++j) s.integerSums[static_cast<std::size_t>(group.owners[j])] = sums[j];
            group.filled = 0;
            return;
        }
        insideDistancesOf(group.geometry, group.samples, s.centrePatch.data(), centre, group.bases, results);
        for (int j = 0; j < group.filled; ++j) s.distances[static_cast<std::size_t>(group.owners[j])] = results[j];
        group.filled = 0;
    };
    for (int i = 0; i < count; ++i) {
        const engineDetail::Candidate& c = s.candidates[static_cast<std::size_t>(i)];
        if (integers && !c.patchInside) s.integerSums[static_cast<std::size_t>(i)] = -1;
        if (!c.patchInside && !borderLanes) {
            s.distances[static_cast<std::size_t>(i)] = borderDistance(patch, input, c, s);
            continue;
        }
        Lanes& group = c.patchInside ? inside : border;
        if (c.patchInside) {
            group.bases[group.filled] = c.index;
        } else {
            const std::int64_t at = static_cast<std::int64_t>(group.filled) * patch.patchLength;
            gatherBorderCandidate(patch, input, c, s.candidatePatch.data() + at, nextBorderPatch, s);
            if (nextBorderPatch) nextBorderPatch += patch.patchLength;
            group.bases[group.filled] = at;
        }
        group.owners[group.filled] = i;
        if (++group.filled == lanes) run(group);
    }
    if (inside.filled > 0) run(inside);
    if (border.filled > 0) run(border);
    if (integers)
        weighIntegerSums(s, count, patch.patchLength, filterStrength);
    else
        weighDistances(s, count, filterStrength);
}

void weighInteriorCandidates(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s,
                             int count, double filterStrength) {
    constexpr int lanes = distanceLanes;
    std::int64_t* offsets = s.interiorOffsets.data();
    CentreForms centre;
    prepareCentreForms(patch, s.centrePatch.data(), centre);
    // Runs pay at radius 2 alone: at radius 1 the eight lanes' patches are
    // short enough that finding the runs costs what they save.
    if (centre.quads.usable && patch.patchLength == 125) {
        avx2InteriorDistances(patch, input, centre, offsets, count, s.distances.data());
    } else {
        const int rounded = (count + lanes - 1) / lanes * lanes;
        for (int i = count; i < rounded; ++i) offsets[i] = offsets[0];
        for (int i = 0; i < rounded; i += lanes)
            insideDistancesOf(patch, input, s.centrePatch.data(), centre, offsets + i, s.distances.data() + i);
    }
    weighDistances(s, count, filterStrength);
}

}  // namespace blocknlm
