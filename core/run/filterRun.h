// The run of a whole volume (or series) in one piece, as every front end but
// the plug-ins runs it once the run is decided (runPolicy.h) and planned
// (runPlan.h): the samples as the filter sees them, the estimator the
// decision chose, the engine, the multiplication back by the noise map, and
// the input kept where the rules keep it. One skeleton, so that the command
// line's file, Python's array and the tests cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/engine/blockEngine.h"
#include "core/engine/seriesEngine.h"
#include "core/plainEstimator.h"
#include "core/ricianEstimator.h"
#include "core/run/runPolicy.h"
#include "core/run/sampleSummary.h"
#include "core/volume.h"

namespace blocknlm {

// visit(estimator) with the estimator of the run's noise model for the
// strength h (in the units the filter sees): the one place where the choice
// between the Rician and the plain estimator is made.
template <class Visit>
void withEstimator(bool rician, double strength, Visit visit) {
    if (rician)
        visit(RicianEstimator::forFilterStrength(strength));
    else
        visit(PlainEstimator::forFilterStrength(strength));
}

// The bytes a run in one piece holds beside its engines: the samples as
// doubles (inputBytes: 8 a sample, or 0 where the caller's own array is read
// in place), the output and the filter's view of the samples (8 bytes a
// sample each; the view is counted whether or not the decision needs it,
// since the plan comes before the samples are summarised, and for the whole
// series, though it is made a volume at a time for each engine), and the mask (a
// byte a voxel of one volume). A front end adds what it holds of its own (a
// result of another type, a preview). What planRun takes as onePieceBytes.
double onePieceBytes(std::int64_t sampleCount, double inputBytes, std::int64_t maskVoxels);

// The bytes the noise estimate of one volume takes while it runs: 3 a voxel
// (4 with the noise map: core/noise/noiseEstimate.h, core/noise/noiseMap.h), and, where
// its samples are read a slab at a time (readsPlanes), two planes of
// doubles. The estimates of a series made at once take this each.
double estimateWorkBytes(Extents extents, bool withMap, bool readsPlanes);

// Filters samples (volumeCount volumes of extents, x fastest, as stored:
// non-finite samples included) into output as decision says, with the
// volumes and threads of plan. mask: one byte a voxel of one volume (1
// inside), applied to every volume, or null. progress(blocksDone,
// blockCount) over the whole series; cancel, when given, may stop the run
// early, and then output is incomplete and the function returns false.
// Under an empty mask (decision.filterNothing) output is the samples. Each
// volume's view of the samples, its multiplication back and its kept input
// are made on the thread of the engine that filters it, as it is filtered;
// a last round that the series does not fill runs on engines of its own,
// made once the others are let go of (seriesTailVolumes).
// volumeDone, when given, receives each volume's final output (nx*ny*nz
// doubles of output) as soon as it is complete, on that thread, several
// volumes at once from different threads, in no set order; an exception it
// throws stops the run and passes on. Throws std::bad_alloc, and
// std::system_error when threads cannot be started.
using VolumeDone = std::function<void(std::int64_t volume, const double* output)>;
bool filterInOnePiece(const RunDecision& decision, const SeriesPlan& plan, Extents extents, std::int64_t volumeCount,
                      const double* samples, const SampleSummary& summary, const std::uint8_t* mask, double* output,
                      const ProgressReport& progress = {}, const CancelFlag* cancel = nullptr,
                      const VolumeDone& volumeDone = {});

}  // namespace blocknlm
