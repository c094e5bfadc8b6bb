#include "core/run/runPolicy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/filterDefinitions.h"

namespace blocknlm {

namespace {

RunRefusal refusal(RunRefusal::Kind kind, RunRefusal::Subject subject, std::string reason) {
    return RunRefusal{kind, subject, std::move(reason)};
}

}  // namespace

std::optional<RunRefusal> checkSomeSampleFinite(const SampleSummary& summary) {
    if (summary.finite > 0) return std::nullopt;
    return refusal(RunRefusal::input, RunRefusal::reading,
                   "it holds no finite sample (all " + std::to_string(summary.nonFinite) + " are NaN or infinite)");
}

void makeFilterView(const double* samples, std::size_t count, double* view) {
    for (std::size_t i = 0; i < count; ++i) view[i] = filteredSample(samples[i]);
}

std::optional<RunRefusal> checkSamplesWithinSummary(const SampleSummary& summary, const double* samples,
                                                    std::size_t count, const FrontEndTerms& terms) {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        const bool within = std::isfinite(v) ? summary.finite > 0 && v >= summary.lowest &&
                                                   std::fabs(v) <= summary.largestMagnitude
                                             : summary.nonFinite > 0;
        if (!within)
            return refusal(RunRefusal::input, RunRefusal::reading,
                           "its samples changed while it was being read: " + terms.number(v) +
                               " lies outside what the first reading found (from " + terms.number(summary.lowest) +
                               ", magnitudes up to " + terms.number(summary.largestMagnitude) +
                               (summary.nonFinite > 0 ? "" : ", nothing non-finite") +
                               "); leave the file unchanged until the run has ended");
    }
    return std::nullopt;
}

std::string exponentText(double value) {
    char text[64];
    if (!std::isfinite(value)) {
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    // printf pads the exponent to two digits with a sign ("1e-04"); the
    // messages write it bare, as a person types it.
    const char* exponent = std::strchr(text, 'e');
    return std::string(static_cast<const char*>(text), exponent + 1) + std::to_string(std::atoi(exponent + 1));
}

std::optional<std::pair<int, int>> maskAffineMismatch(const AffineRows& mask, const AffineRows& image) {
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            if (!(std::fabs(mask[row][column] - image[row][column]) <= maskAffineTolerance))
                return std::pair{row, column};
    return std::nullopt;
}

void keepInputSamples(const double* samples, double* output, std::size_t count, const std::uint8_t* mask,
                      std::int64_t voxelsPerVolume) {
    const std::size_t voxels = static_cast<std::size_t>(voxelsPerVolume);
    for (std::size_t i = 0; i < count; ++i)
        if (keepsInputSample(samples[i], mask ? mask + (voxels ? i % voxels : 0) : nullptr)) output[i] = samples[i];
}

std::optional<RunRefusal> chooseNoiseModel(NoiseModel requested, const SampleSummary& summary,
                                           const FrontEndTerms& terms, bool& rician) {
    const bool negative = summary.lowest < 0.0;
    if (requested == NoiseModel::rician && negative)
        return refusal(RunRefusal::input, RunRefusal::denoising,
                       "it has negative samples (down to " + terms.number(summary.lowest) +
                           "), so it is not magnitude data for " + terms.rician + "; use " + terms.gaussian);
    rician = requested == NoiseModel::automatic ? !negative : requested == NoiseModel::rician;
    return std::nullopt;
}

bool strengthSquaresInRange(double strength) {
    const double square = strength * strength;
    return square >= std::numeric_limits<double>::min() && 2.0 * square <= std::numeric_limits<double>::max();
}

std::optional<RunRefusal> checkGivenStrength(double strength, const std::string& shownValue,
                                             const FrontEndTerms& terms) {
    if (!std::isfinite(strength) || !(strength > 0.0))
        return refusal(RunRefusal::argument, RunRefusal::planning,
                       terms.strength + " must be a positive number or auto, not " + shownValue +
                           "; give about the noise standard deviation of the volume");
    if (!strengthSquaresInRange(strength))
        return refusal(RunRefusal::argument, RunRefusal::planning,
                       terms.strength + " " + shownValue +
                           " squares outside the normal double range; choose a strength near the image's noise level");
    return std::nullopt;
}

std::optional<RunRefusal> checkSquaresDoNotOverflow(const SampleSummary& summary, Extents extents,
                                                    const FilterParameters& parameters, const FrontEndTerms& terms) {
    // A distance sums (a - b)^2 <= 4 m^2 over the patch; a Rician slot sums
    // w x^2 <= m^2 over the window's candidates and the centre, w <= 1.
    double windowPositions = 1.0;
    for (int n : {extents.nx, extents.ny, extents.nz})
        windowPositions *= std::min<double>(n, 2.0 * parameters.searchRadius + 1.0);
    const double patchSide = 2.0 * parameters.patchRadius + 1.0;
    const double sumTerms = std::max(4.0 * patchSide * patchSide * patchSide, windowPositions + 1.0);
    const double largest = summary.largestMagnitude;
    if (largest * largest * sumTerms > std::numeric_limits<double>::max())
        return refusal(RunRefusal::input, RunRefusal::denoising,
                       "its samples reach " + terms.number(largest) +
                           ", whose squares overflow the filter's sums; scale the image down first");
    return std::nullopt;
}

std::optional<RunRefusal> checkSquaresInRange(const SampleSummary& summary, Extents extents,
                                              const FilterParameters& parameters, const std::string& strengthName,
                                              const FrontEndTerms& terms) {
    if (auto refused = checkSquaresDoNotOverflow(summary, extents, parameters, terms)) return refused;
    // Differences down to 2^-32 of the largest sample must still square to
    // normal doubles; single tiny samples beside larger ones do no harm.
    const double largest = summary.largestMagnitude;
    if (largest > 0.0 && largest * largest < std::ldexp(std::numeric_limits<double>::min(), 64))
        return refusal(RunRefusal::input, RunRefusal::denoising,
                       "its largest sample magnitude is only " + terms.number(largest) +
                           ", and the squares of its differences fall below the normal double range; scale the "
                           "image up first");
    if (!strengthSquaresInRange(parameters.filterStrength))
        return refusal(RunRefusal::input, RunRefusal::denoising,
                       strengthName + " " + terms.number(parameters.filterStrength) +
                           " squares outside the normal double range; scale the image or choose a strength near "
                           "its noise level");
    return std::nullopt;
}

std::optional<RunRefusal> checkScale(double sigma, const FrontEndTerms& terms) {
    // Ten times the floor: below it, the local variances of homogeneous
    // tissue fall under the floor as often as not.
    constexpr double lowestVariance = 10.0 * preselectionFloor;
    if (!(sigma > 0.0) || sigma * sigma >= lowestVariance) return std::nullopt;
    const double factor = std::pow(10.0, std::ceil(std::log10(std::sqrt(1000.0 * preselectionFloor) / sigma)));
    return refusal(RunRefusal::input, RunRefusal::denoising,
                   "its noise sigma is about " + terms.number(sigma) + ", so its local variances lie mostly below the " +
                       terms.number(preselectionFloor) +
                       " that the filter needs to take a voxel into account, and the image would come back almost "
                       "unchanged; scale it up first (by " + terms.number(factor) + ", say) and give " +
                       terms.strength + " in the new units");
}

std::optional<RunRefusal> checkFloat32Result(const SampleSummary& summary, const FrontEndTerms& terms) {
    const double largest = summary.largestMagnitude;
    if (largest > std::numeric_limits<float>::max())
        return refusal(RunRefusal::output, RunRefusal::writing,
                       "the samples reach " + terms.number(largest) + ", beyond the float32 range; " +
                           terms.float64Output);
    if (largest > 0.0 && largest < std::numeric_limits<float>::min())
        return refusal(RunRefusal::output, RunRefusal::writing,
                       "the largest sample magnitude is " + terms.number(largest) + ", below the float32 range; " +
                           terms.float64Output);
    return std::nullopt;
}

std::optional<RunRefusal> estimateSeries(const VolumeNoiseEstimator& estimateOf, std::int64_t volumeCount,
                                         bool rician, const FrontEndTerms& terms, SeriesEstimate& result) {
    std::string firstFailure;
    for (std::int64_t volume = 0; volume < std::max<std::int64_t>(volumeCount, 1); ++volume) {
        const NoiseEstimate noise = estimateOf(volume, rician);
        const std::string failure = unusableEstimateReason(noise, terms.number);
        if (failure.empty()) {
            result = SeriesEstimate{noise, volume, firstFailure};
            return std::nullopt;
        }
        if (firstFailure.empty()) firstFailure = failure;
    }
    return refusal(RunRefusal::input, RunRefusal::estimating,
                   firstFailure + (volumeCount > 1 ? " (nor in any other volume of the series)" : "") + "; " +
                       terms.giveStrength);
}

std::optional<RunRefusal> checkPatchRadius(const FilterParameters& parameters, Extents extents,
                                           const FrontEndTerms& terms) {
    const int largestExtent = std::max({extents.nx, extents.ny, extents.nz});
    if (parameters.patchRadius <= largestExtent) return std::nullopt;
    return refusal(RunRefusal::argument, RunRefusal::planning,
                   terms.patchRadius + std::to_string(parameters.patchRadius) +
                       " is larger than the volume's largest extent (" + std::to_string(largestExtent) +
                       " voxels); 1 suits most volumes");
}

NoiseMap followedSigmaMap(const RunDecision& decision) {
    if (decision.usesMap) return decision.noiseMap->map;
    if (!decision.clearsAir) return NoiseMap{};
    NoiseMap followed = decision.noiseMap->clearAir;
    for (double& value : followed.sigma) value *= decision.estimate->sigma;
    return followed;
}

std::optional<RunRefusal> decideRun(const RunRequest& request, const SampleSummary& summary, Extents extents,
                                    std::int64_t volumeCount, const MaskFacts& mask,
                                    const VolumeNoiseEstimator& estimateOf, const FrontEndTerms& terms,
                                    RunDecision& decision, const VolumeNoiseMapEstimator* mapOf) {
    decision = RunDecision{};
    decision.parameters = request.parameters;
    if (request.noiseLevel == NoiseLevel::map && !request.automaticStrength)
        return refusal(RunRefusal::argument, RunRefusal::planning,
                       terms.noiseLevelMap + " sets the strength from the map, in units of its sigma; leave " +
                           terms.strength + " at auto, or give the strength without the map");
    if (auto refused = checkSomeSampleFinite(summary)) return refused;
    if (auto refused = checkPatchRadius(request.parameters, extents, terms)) return refused;
    if (auto refused = chooseNoiseModel(request.noise, summary, terms, decision.rician)) return refused;
    decision.noiseChosen = request.noise == NoiseModel::automatic;
    // Nothing is filtered under an empty mask: no strength is needed.
    if (mask.empty()) {
        decision.filterNothing = true;
        return std::nullopt;
    }
    std::string strengthName = terms.strength;
    SampleSummary scaledSummary = summary;
    if (request.automaticStrength) {
        SeriesEstimate series;
        if (auto refused = estimateSeries(estimateOf, volumeCount, decision.rician, terms, series)) return refused;
        decision.estimate = series.estimate;
        decision.estimatedVolume = series.volume;
        decision.firstEstimateFailure = series.firstFailure;
        if (auto refused = checkScale(decision.estimate->sigma, terms)) return refused;
        decision.parameters.filterStrength = automaticStrengthFactor * decision.estimate->sigma;
        decision.strengthEstimated = true;
        strengthName = "the estimated strength";
        if (request.noiseLevel != NoiseLevel::global && mapOf) {
            decision.noiseMap = std::make_shared<const NoiseMapEstimate>((*mapOf)(series.volume, decision.rician));
            decision.usesMap = !decision.noiseMap->map.empty() && usesNoiseMap(request.noiseLevel, *decision.noiseMap);
        }
        if (decision.usesMap) {
            decision.parameters.filterStrength = automaticStrengthFactor;
            scaledSummary = summaryAsFiltered(summary, &decision.noiseMap->map);
        }
    } else if (request.guardScale) {
        // The estimate only guards the scale here; where it cannot be had,
        // the strength given stands alone.
        const NoiseEstimate noise = estimateOf(0, decision.rician);
        if (noise.failure.empty())
            if (auto refused = checkScale(noise.sigma, terms)) return refused;
    }
    if (decision.usesMap && request.noiseLevel == NoiseLevel::automatic &&
        checkSquaresInRange(scaledSummary, extents, decision.parameters, strengthName, terms)) {
        // Samples that fit at the global level but not once divided by the
        // map's smallest sigma: the run takes the global level.
        decision.usesMap = false;
        decision.parameters.filterStrength = automaticStrengthFactor * decision.estimate->sigma;
        scaledSummary = summary;
    }
    // The air's factors are at least 1: the divided samples are no larger
    // than the samples, and the squares' guard stands as it is.
    decision.clearsAir = decision.strengthEstimated && !decision.usesMap && decision.noiseMap &&
                         clearsAirAtGlobalLevel(request.noiseLevel, *decision.noiseMap);
    if (auto refused = checkSquaresInRange(scaledSummary, extents, decision.parameters, strengthName, terms))
        return refused;
    if (request.recordEveryEstimate)
        for (std::int64_t volume = 0; volume < volumeCount; ++volume) {
            const NoiseEstimate noise = estimateOf(volume, decision.rician);
            decision.sigmas.push_back(unusableEstimateReason(noise, terms.number).empty() ? std::optional(noise.sigma)
                                                                                            : std::nullopt);
        }
    return std::nullopt;
}

}  // namespace blocknlm
