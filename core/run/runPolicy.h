// The rules of a run that every front end shares but the plug-ins, which keep
// their own terms: the noise model, the guards on the samples and on the
// strength, the mask, non-finite samples and the automatic strength. Each
// rule is a function of the request and of what the samples hold, and
// returns a decision or a refusal; the front end words the refusal in its own
// style (an exit code and "cannot denoise 'FILE': ...", a Python exception).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/noise/noiseEstimate.h"
#include "core/noise/noiseMap.h"
#include "core/parameters.h"
#include "core/run/noiseLevel.h"
#include "core/run/sampleSummary.h"
#include "core/volume.h"

namespace blocknlm {

enum class NoiseModel {
    automatic,  // Rician for data without a negative sample, Gaussian otherwise: the default
    rician,     // magnitude MRI: the Rician estimator, refused for negative samples
    gaussian,   // the plain estimator
};

// Why a run cannot go on. kind says which of the front end's codes or
// exceptions it is; subject says how the front end opens the message; reason
// follows it: "cannot denoise 'in.nii': " + reason.
struct RunRefusal {
    enum Kind {
        argument,  // an option's value: exit 2, ValueError
        input,     // the samples do not suit the run: exit 3, ValueError
        output,    // the result cannot be stored as asked: exit 4, ValueError
        memory,    // beyond the memory budget: exit 5, MemoryError
    } kind = input;
    enum Subject { reading, denoising, estimating, writing, planning } subject = denoising;
    std::string reason;
};

// How a front end names what the messages refer to.
struct FrontEndTerms {
    std::string strength;        // the strength option: "--strength", "strength"
    std::string rician;          // asking for the Rician model: "--noise rician", "noise='rician'"
    std::string gaussian;        // asking for the Gaussian model: "--noise gaussian", "noise='gaussian'"
    std::string giveStrength;    // the remedy when no estimate can be had: "give --strength explicitly"
    std::string float64Output;   // the remedy for a float32 result out of range: "write it with --datatype float64"
    std::string memoryRemedy;    // the remedy for a run beyond the budget: "raise --memory, use fewer --threads ..."
    std::string (*number)(double) = nullptr;  // numbers in the front end's style
    std::string noiseLevelMap = "the noise map";  // asking for the map: "--noise-level map", "noise_level='map'"
    std::string patchRadius = "the patch radius ";  // before a value: "--patch-radius ", "patch_radius="
};

// A patch wider than the volume only repeats mirrored samples, at a cost of
// (2r+1)^3 a block: refuses (argument) a patch radius beyond the volume's
// largest extent.
std::optional<RunRefusal> checkPatchRadius(const FilterParameters& parameters, Extents extents,
                                           const FrontEndTerms& terms);

// --- Non-finite samples ---------------------------------------------------
// The filter sees a NaN or an infinity as 0, the noise estimate leaves the
// cubes that hold one out, and the output keeps it, as it was, at its voxel.

// Refuses samples without any finite one: nothing could be filtered.
std::optional<RunRefusal> checkSomeSampleFinite(const SampleSummary& summary);

// The value the filter sees for a sample.
inline double filteredSample(double sample) { return std::isfinite(sample) ? sample : 0.0; }

// view = the samples as the filter sees them.
void makeFilterView(const double* samples, std::size_t count, double* view);

// A source read twice, first for the summary that the run was decided on and
// then piece by piece for the run, must not have changed in between: refuses
// (input) samples beyond the summary's range, or non-finite ones where it
// found none, which every guard decided on the summary would have to see.
std::optional<RunRefusal> checkSamplesWithinSummary(const SampleSummary& summary, const double* samples,
                                                    std::size_t count, const FrontEndTerms& terms);

// --- The mask ---------------------------------------------------------------
// A mask names the voxels to filter: those whose mask sample is neither 0 nor
// NaN (NaN is the background of a resampled mask). The others keep their
// input samples. A mask without a voxel inside filters nothing: the input
// comes back unfiltered, with a warning, and no strength is needed.

template <class T>
constexpr bool insideMask(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return value != 0 && !std::isnan(value);
    else
        return value != 0;
}

// inside[i] = 1 where values[i] is inside, 0 elsewhere; returns the voxels inside.
template <class T>
std::int64_t markMaskVoxels(const T* values, std::size_t count, std::uint8_t* inside) {
    std::int64_t insideCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
        inside[i] = insideMask(values[i]) ? 1 : 0;
        insideCount += inside[i];
    }
    return insideCount;
}

// What a run knows of its mask.
struct MaskFacts {
    bool given = false;
    std::int64_t insideCount = 0;
    bool empty() const { return given && insideCount == 0; }
};

// The masks of two images must lie on one grid: the same extents, and
// affines (the first three rows of the voxel-to-world matrix, in the images'
// units, mm usually) that agree within maskAffineTolerance in every element.
inline constexpr double maskAffineTolerance = 1e-4;
// A number as the messages write a tolerance, in exponent form, the
// shortest that reads back, its exponent bare: "1e-4".
std::string exponentText(double value);
using AffineRows = std::array<std::array<double, 4>, 3>;
// The first element (row, column, from 0) that differs beyond the tolerance,
// or none.
std::optional<std::pair<int, int>> maskAffineMismatch(const AffineRows& mask, const AffineRows& image);

// Whether the output keeps the input sample at a voxel: where it is not
// finite, and outside the mask when one is given (inside: the voxel's mask
// byte, or null without a mask).
inline bool keepsInputSample(double sample, const std::uint8_t* inside) {
    return !std::isfinite(sample) || (inside && *inside == 0);
}

// keepsInputSample over a series: output and samples hold count samples of
// consecutive volumes; mask, voxelsPerVolume bytes, applies to every volume.
void keepInputSamples(const double* samples, double* output, std::size_t count, const std::uint8_t* mask,
                      std::int64_t voxelsPerVolume);

// --- The noise model and the guards ----------------------------------------

// Rician data is magnitude data, which is never negative: automatic picks
// Rician unless some sample is negative; an explicit Rician model on negative
// samples is refused.
std::optional<RunRefusal> chooseNoiseModel(NoiseModel requested, const SampleSummary& summary,
                                           const FrontEndTerms& terms, bool& rician);

// Whether h^2 and 2h^2 are normal doubles: the estimators divide by the first
// and subtract the second.
bool strengthSquaresInRange(double strength);

// Refuses a strength given by the caller (argument): not positive, or whose
// squares leave the normal range. shownValue is the strength as the caller
// wrote it.
std::optional<RunRefusal> checkGivenStrength(double strength, const std::string& shownValue,
                                             const FrontEndTerms& terms);

// The estimators square sample differences (summed over a patch) and, for
// Rician data, samples (summed with weights over the search window), and the
// strength enters as h^2 and 2h^2. Refuses (input) samples whose sums would
// overflow, samples whose whole scale is so small that the squares of their
// differences underflow, and a strength whose squares leave the normal range.
// strengthName says where the strength came from.
std::optional<RunRefusal> checkSquaresInRange(const SampleSummary& summary, Extents extents,
                                              const FilterParameters& parameters, const std::string& strengthName,
                                              const FrontEndTerms& terms);

// The overflow part of checkSquaresInRange alone: what a part of the volume
// (a tile) can check on its own samples, since a part's largest sample never
// exceeds the whole's, while its smallest scale says nothing of the whole's.
std::optional<RunRefusal> checkSquaresDoNotOverflow(const SampleSummary& summary, Extents extents,
                                                    const FilterParameters& parameters, const FrontEndTerms& terms);

// The filter takes only voxels whose local mean and variance exceed
// preselectionFloor. Refuses (input) an image whose noise variance sigma^2 is
// not ten times that floor, where the filter would leave almost every voxel
// as it is, and says by how much to scale it.
std::optional<RunRefusal> checkScale(double sigma, const FrontEndTerms& terms);

// Refuses (output) a result to be stored as float32 that float32 cannot
// hold: finite samples beyond its range, or all of them below its normal
// range. The result lies within the samples' range, and under a noise map
// within resultBoundUnderMap's (core/run/noiseLevel.h): check that one too.
std::optional<RunRefusal> checkFloat32Result(const SampleSummary& summary, const FrontEndTerms& terms);

// --- The decision -----------------------------------------------------------

struct RunRequest {
    FilterParameters parameters;    // filterStrength is used unless automaticStrength
    bool automaticStrength = true;  // h = automaticStrengthFactor * sigma
    NoiseModel noise = NoiseModel::automatic;
    // Whether the automatic strength follows the local noise map
    // (core/run/noiseLevel.h); the map is refused with an explicit strength.
    NoiseLevel noiseLevel = NoiseLevel::automatic;
    // Whether an explicit strength is checked against the image's scale
    // (which takes a noise estimate): the default; off only where the
    // estimate does not fit the memory.
    bool guardScale = true;
    // Whether the decision records each volume's estimate (the command
    // line's record of the run).
    bool recordEveryEstimate = false;
};

// The estimate of one volume of the series with the model chosen; the
// caller may remember each, since a decision asks for one more than once.
using VolumeNoiseEstimator = std::function<NoiseEstimate(std::int64_t volume, bool rician)>;
// The map of one volume (whose global part is that volume's estimate).
using VolumeNoiseMapEstimator = std::function<NoiseMapEstimate(std::int64_t volume, bool rician)>;

// The estimate of a series: that of its first volume that allows one, or
// the refusal (input) that asks for an explicit strength.
struct SeriesEstimate {
    NoiseEstimate estimate;
    std::int64_t volume = 0;       // the volume it came from
    std::string firstFailure;      // why the volumes before gave none
};
std::optional<RunRefusal> estimateSeries(const VolumeNoiseEstimator& estimateOf, std::int64_t volumeCount,
                                         bool rician, const FrontEndTerms& terms, SeriesEstimate& result);

struct RunDecision {
    bool rician = true;
    bool noiseChosen = false;     // the model came from automatic
    bool filterNothing = false;   // an empty mask: the output is the input
    FilterParameters parameters;  // with the strength the run takes
    bool strengthEstimated = false;
    std::optional<NoiseEstimate> estimate;  // the one the automatic strength came from
    std::int64_t estimatedVolume = 0;       // its volume in the series
    std::string firstEstimateFailure;       // why earlier volumes gave none
    std::vector<std::optional<double>> sigmas;  // each volume's sigma where usable (recordEveryEstimate)
    // The map of the estimated volume, made for an automatic strength unless
    // the noise level is global; usesMap when the run follows it, and then
    // parameters.filterStrength is in units of the map's sigma.
    std::shared_ptr<const NoiseMapEstimate> noiseMap;
    bool usesMap = false;
    // The automatic level stayed global and clears the air
    // (clearsAirAtGlobalLevel): the filter divides by the map's clearAir
    // factors, and parameters.filterStrength is in the samples' units, the
    // strength at a voxel that times the factor there.
    bool clearsAir = false;
    // The map the filter divides by, or null: the map under usesMap, the air's
    // factors under clearsAir.
    const NoiseMap* filterMap() const {
        return usesMap ? &noiseMap->map : clearsAir ? &noiseMap->clearAir : nullptr;
    }
};

// The sigma that the automatic strength followed at each voxel (the strength
// there over automaticStrengthFactor), on the map's grid: the map under
// usesMap; under clearsAir the global sigma times the air's factors (1.5
// sigma in the clear air); empty otherwise, where one sigma served (or the
// strength was given). What a front end writes as the run's sigma map.
NoiseMap followedSigmaMap(const RunDecision& decision);

// Decides the run, in this order: some sample finite, the patch radius
// against the volume, the noise model, an
// empty mask (which needs nothing more), the strength (the automatic one: the
// first volume of the series that allows an estimate, then the scale's guard
// on it, then that volume's map unless the noise level is global; a given
// one: the scale's guard where the first volume allows an estimate), then
// the squares of the samples as the filter sees them and of the strength.
// mapOf may be null for a front end without the map: the level is then global.
// Under the automatic level, a map whose divided samples would fail the
// squares' guard gives way to the global level; at the global level the
// automatic level clears the air (clearsAir) where the map found clear air.
std::optional<RunRefusal> decideRun(const RunRequest& request, const SampleSummary& summary, Extents extents,
                                    std::int64_t volumeCount, const MaskFacts& mask,
                                    const VolumeNoiseEstimator& estimateOf, const FrontEndTerms& terms,
                                    RunDecision& decision, const VolumeNoiseMapEstimator* mapOf = nullptr);

}  // namespace blocknlm
