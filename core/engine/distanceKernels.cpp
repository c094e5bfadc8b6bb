#include "core/engine/engineKernels.h"
#include "core/engine/simd.h"
#include "core/filterDefinitions.h"

namespace blocknlm {

namespace {

// Distance lanes: independent sums that the CPU overlaps.
constexpr int distanceLanes = 8;

// patchDistance for a candidate whose patch reaches outside the volume.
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
// input + bases[j]: lane j sums its own terms in patch order. A fixed Length
// lets the compiler unroll the patch of radius 1.
template <int Length>
void insideDistances(const PatchGeometry& patch, const double* input, const double* centrePatch,
                     const std::int64_t* bases, double* out) {
    constexpr int lanes = distanceLanes;
    const int length = Length > 0 ? Length : patch.patchLength;
    const std::int64_t* offsets = patch.patchOffsets;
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

// insideDistances with the patch length fixed where a specialised form exists.
void insideDistancesOf(const PatchGeometry& patch, const double* input, const double* centrePatch,
                       const std::int64_t* bases, double* out) {
    switch (patch.patchLength) {
        case 27: return insideDistances<27>(patch, input, centrePatch, bases, out);
        case 125: return insideDistances<125>(patch, input, centrePatch, bases, out);
        case 343: return insideDistances<343>(patch, input, centrePatch, bases, out);
        default: return insideDistances<0>(patch, input, centrePatch, bases, out);
    }
}

// s.weights[i] = patchWeight(s.distances[i]) for the first count, in a loop
// of their own, so that the independent exponentials overlap.
void weighDistances(engineDetail::WorkerScratch& s, int count, double filterStrength) {
    for (int i = 0; i < count; ++i)
        s.weights[static_cast<std::size_t>(i)] = patchWeight(s.distances[static_cast<std::size_t>(i)], filterStrength);
}

}  // namespace

void weighCandidates(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s, int count,
                     double filterStrength) {
    constexpr int lanes = distanceLanes;
    std::int64_t bases[lanes];
    int owners[lanes];
    double results[lanes];
    int filled = 0;
    auto runLanes = [&] {
        for (int j = filled; j < lanes; ++j) bases[j] = bases[0];
        insideDistancesOf(patch, input, s.centrePatch.data(), bases, results);
        for (int j = 0; j < filled; ++j) s.distances[static_cast<std::size_t>(owners[j])] = results[j];
        filled = 0;
    };
    for (int i = 0; i < count; ++i) {
        const engineDetail::Candidate& c = s.candidates[static_cast<std::size_t>(i)];
        if (!c.patchInside) {
            s.distances[static_cast<std::size_t>(i)] = borderDistance(patch, input, c, s);
            continue;
        }
        bases[filled] = c.index;
        owners[filled] = i;
        if (++filled == lanes) runLanes();
    }
    if (filled > 0) runLanes();
    weighDistances(s, count, filterStrength);
}

void weighInteriorCandidates(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s,
                             int count, double filterStrength) {
    constexpr int lanes = distanceLanes;
    std::int64_t* offsets = s.interiorOffsets.data();
    const int rounded = (count + lanes - 1) / lanes * lanes;
    for (int i = count; i < rounded; ++i) offsets[i] = offsets[0];
    for (int i = 0; i < rounded; i += lanes)
        insideDistancesOf(patch, input, s.centrePatch.data(), offsets + i, s.distances.data() + i);
    weighDistances(s, count, filterStrength);
}

}  // namespace blocknlm
