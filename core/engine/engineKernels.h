// The engine's kernels that do not depend on the estimator, compiled once
// (statisticsKernels.cpp, preselectionKernels.cpp, distanceKernels.cpp,
// patchGathering.cpp), with an SSE2 and a portable form side by side where
// the two differ (core/engine/simd.h).
// Every one forms its sums in the order of the reference filter; the
// comments say where the order of work differs and why that changes no bit.
#pragma once

#include <cstdint>

#include "core/engine/engineLayout.h"
#include "core/engine/patchGeometry.h"
#include "core/engine/ratioBounds.h"
#include "core/engine/simd.h"
#include "core/volume.h"

namespace blocknlm {

// ---- statistics passes ----------------------------------------------------

// The local means of rows yBegin to yEnd - 1 of slice z into meanMap (the
// whole box's), each equal to localMeanAt: a row with interior voxels adds
// its 27 neighbour rows by fixed offsets, each voxel's terms still in the
// order of localMeanAt; the border voxels use localMeanAt itself.
// neighbourOffsets are the 27 offsets in that order; rowSums holds nx
// doubles.
void localMeansOfRows(ConstVolume input, const std::int64_t* neighbourOffsets, int z, int yBegin, int yEnd,
                      double* meanMap, double* rowSums);

// The local variances of the same rows into varianceMap, each equal to
// localVarianceAt around the voxel's own mean, in the same way. A voxel's
// variance needs its own mean alone, so the rows' variances may follow their
// means at once, before any other row's means are made.
void localVariancesOfRows(ConstVolume input, const std::int64_t* neighbourOffsets, int z, int yBegin, int yEnd,
                          const double* meanMap, double* varianceMap, double* rowSums);

// ---- preselection ---------------------------------------------------------

// Takes the first count candidates of s.candidates and empties the batch.
struct BatchProcessor {
    void (*process)(void* context, int count);
    void* context;
};

// Appends to s.candidates, in window order, every candidate of the search
// window around (x, y, z) that passes the preselection against the centre's
// statistics. bounds are the centre's ratio bounds (ratioBounds.h), which
// decide exactly as the divisions do, or null where the centre's statistics
// are not finite: then each position divides. The window is clamped to the
// volume, whose outside positions take no part anyway, and the centre itself
// is left out. Whenever engineDetail::candidateBatch candidates wait, or as
// many border candidates as s.borderPatches holds, full takes them; returns
// how many are left for the caller.
int collectCandidates(const PatchGeometry& patch, const double* means, const double* variances, int x, int y, int z,
                      int searchRadius, double centreMean, double centreVariance, const RatioBounds* bounds,
                      engineDetail::WorkerScratch& s, BatchProcessor full);

// collectCandidates for a block whose whole window, patches included, lies
// inside the volume (s.interiorOffsets has interiorOffsetCapacity slots): no
// clamp and no inside test, and each accepted candidate is recorded as its
// linear index alone, appended without a branch on the preselection within
// a row (a row without an accepted position is passed over). The
// batch is taken once at least engineDetail::candidateBatch candidates wait.
int collectInteriorCandidates(const PatchGeometry& patch, const double* means, const double* variances, int x, int y,
                              int z, int searchRadius, double centreMean, double centreVariance,
                              const RatioBounds* bounds, engineDetail::WorkerScratch& s, BatchProcessor full);

// ---- patch gathering ------------------------------------------------------

// The patch around (x, y, z) read through mirrorIndex, in memory order, into
// out (patchLength doubles). Each axis is mirrored once per patch, into
// s.mirroredX, s.mirroredY and s.mirroredZ, not once per voxel.
void gatherMirroredPatch(const PatchGeometry& patch, const double* input, int x, int y, int z, double* out,
                         engineDetail::WorkerScratch& s);

// Whether the accumulation reads the patches of a batch's border candidates
// from s.borderPatches, one patch after another in candidate order, with the
// border rule of patch accumulation (the patch centre's sample outside): the
// register kernels do, at patch radius 1 to 3 (batchAccumulation.h).
inline bool borderPatchesRead(int patchLength) {
    return BLOCKNLM_SSE2_KERNELS && (patchLength == 27 || patchLength == 125 || patchLength == 343);
}

// The mirrored patch of border candidate c into mirroredOut, as
// gatherMirroredPatch gathers it, and, when borderOut is not null (patch
// radius 1 to 3 only, where borderPatchesRead), in the same walk its patch
// with the border rule of patch accumulation into borderOut (patchLength
// doubles each).
void gatherBorderCandidate(const PatchGeometry& patch, const double* input, const engineDetail::Candidate& c,
                           double* mirroredOut, double* borderOut, engineDetail::WorkerScratch& s);

// ---- distances and weights ------------------------------------------------

// For each of the first count candidates, s.distances[i] = patchDistance from
// s.centrePatch (gathered by gatherMirroredPatch) and s.weights[i] its
// patchWeight; where borderPatchesRead, each border candidate's patch for the
// accumulation goes to s.borderPatches in the same walk as its distance's.
// Candidates whose patch lies inside are taken eight at a time, each lane
// with its own sum in patch order. integers, when not null, is the
// run's active integer copy (weighIntegerInteriorCandidates): then every
// candidate's weight comes from its integer sum, through the memo, and
// s.distances holds only those of border candidates.
void weighCandidates(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s, int count,
                     double filterStrength, const engineDetail::IntegerCopy* integers = nullptr);

// weighCandidates for the first count of s.interiorOffsets, whose patches
// all lie inside: eight at a time, the last group filled up with copies, and
// with the AVX2 kernels at patch radius 2 runs of four at consecutive voxels
// four runs at a time (avx2Kernels.h).
void weighInteriorCandidates(const PatchGeometry& patch, const double* input, engineDetail::WorkerScratch& s,
                             int count, double filterStrength);

// weighInteriorCandidates on the integer path (integerSamples.h): integers
// is the run's active copy, each sample minus its offset, summed in its
// form, whose distances would be the same bits: each worker remembers the
// weight of every integer sum below the length of s.weightMemo there, which
// holds weights for this filterStrength and patch length alone, and computes
// a distance only for a sum it has not weighed yet.
void weighIntegerInteriorCandidates(const PatchGeometry& patch, const engineDetail::IntegerCopy& integers,
                                    engineDetail::WorkerScratch& s, int count, double filterStrength);

}  // namespace blocknlm
