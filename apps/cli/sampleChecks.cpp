#include "apps/cli/sampleChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/filterDefinitions.h"

namespace blocknlm::cli {

void addToSummary(SampleSummary& summary, const double* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        if (!std::isfinite(v)) {
            ++summary.nonFinite;
            continue;
        }
        summary.lowest = summary.finite == 0 ? v : std::min(summary.lowest, v);
        ++summary.finite;
        summary.largestMagnitude = std::max(summary.largestMagnitude, std::fabs(v));
    }
}

void finishSummary(const SampleSummary& summary, const std::string& input) {
    if (summary.finite == 0)
        throw CliError(exitInput, "cannot read '" + input + "': it holds no finite sample (all " +
                                      std::to_string(summary.nonFinite) + " are NaN or infinite)");
}

SampleSummary readAndSummarise(OpenedImage& opened) {
    readSamples(opened);
    SampleSummary summary;
    addToSummary(summary, opened.image.samples.data(), opened.image.samples.size());
    finishSummary(summary, opened.path);
    return summary;
}

bool chooseRician(NoiseModel model, const SampleSummary& summary, const std::string& input, bool talk) {
    const bool negative = summary.lowest < 0.0;
    if (model == NoiseModel::rician && negative)
        throw CliError(exitInput, "cannot denoise '" + input + "' with --noise rician: it has negative samples (down to " +
                                      numberText(summary.lowest) +
                                      "), so it is not magnitude data; use --noise gaussian");
    if (model != NoiseModel::automatic) return model == NoiseModel::rician;
    if (talk)
        std::fprintf(stderr, "blocknlm: noise model %s\n",
                     negative ? ("gaussian (the samples go down to " + numberText(summary.lowest) + ")").c_str()
                              : "rician (no sample is negative)");
    return !negative;
}

NoiseEstimate estimateOrRefuse(const Image& image, const std::string& input, bool rician, bool talk) {
    const std::int64_t plane = static_cast<std::int64_t>(image.extents[0]) * image.extents[1];
    const VolumeSamples volumeSamples = [&](std::int64_t volume, int firstPlane, int) {
        return image.samples.data() + volume * image.voxelsPerVolume() + firstPlane * plane;
    };
    return estimateOrRefuse(volumeSamples, image.volumeCount, image.extents, input, rician, talk);
}

NoiseEstimate estimateOrRefuse(const VolumeSamples& volumeSamples, std::int64_t volumeCount,
                               const std::array<int, 3>& extents, const std::string& input, bool rician, bool talk,
                               const ObjectReader* object) {
    const VolumeEstimate estimateOf = [&](std::int64_t volume) {
        const PlaneReader planes = [&](int firstPlane, int planeCount) {
            return volumeSamples(volume, firstPlane, planeCount);
        };
        return estimateNoise(planes, extents[0], extents[1], extents[2], rician, object);
    };
    return estimateOrRefuse(estimateOf, volumeCount, input, talk);
}

NoiseEstimate estimateOrRefuse(const VolumeEstimate& estimateOf, std::int64_t volumeCount, const std::string& input,
                               bool talk) {
    std::string firstFailure;
    for (std::int64_t volume = 0; volume < volumeCount; ++volume) {
        const NoiseEstimate noise = estimateOf(volume);
        const std::string failure = unusableEstimateReason(noise, numberText);
        if (failure.empty()) {
            if (talk && volume > 0)
                std::fprintf(stderr, "blocknlm: noise estimated on volume %lld of the series (in the first: %s)\n",
                             static_cast<long long>(volume + 1), firstFailure.c_str());
            return noise;
        }
        if (firstFailure.empty()) firstFailure = failure;
    }
    throw CliError(exitInput, "cannot estimate the noise of '" + input + "': " + firstFailure +
                                  (volumeCount > 1 ? " (nor in any other volume of the series)" : "") +
                                  "; give --strength explicitly");
}

void requireVarianceAboveFloor(const std::string& input, double sigma) {
    // Ten times the floor: below it, the local variances of homogeneous
    // tissue fall under the floor as often as not.
    constexpr double lowestVariance = 10.0 * preselectionFloor;
    if (!(sigma > 0.0) || sigma * sigma >= lowestVariance) return;
    const double factor = std::pow(10.0, std::ceil(std::log10(std::sqrt(1000.0 * preselectionFloor) / sigma)));
    throw CliError(exitInput, "cannot denoise '" + input + "': its noise sigma is about " + numberText(sigma) +
                                  ", so its local variances lie mostly below the " + numberText(preselectionFloor) +
                                  " that the filter needs to take a voxel into account, and the image would come "
                                  "back almost unchanged; scale it up first (by " + numberText(factor) +
                                  ", say) and give --strength in the new units");
}

bool strengthSquaresInRange(double strength) {
    const double square = strength * strength;
    return square >= std::numeric_limits<double>::min() && 2.0 * square <= std::numeric_limits<double>::max();
}

void requireSquaresInRange(const std::string& input, const SampleSummary& summary, Extents extents,
                           const FilterParameters& parameters, const std::string& strengthName) {
    // A distance sums (a - b)^2 <= 4 m^2 over the patch; a Rician slot sums
    // w x^2 <= m^2 over the window's candidates and the centre, w <= 1.
    double windowPositions = 1.0;
    for (int n : {extents.nx, extents.ny, extents.nz})
        windowPositions *= std::min<double>(n, 2.0 * parameters.searchRadius + 1.0);
    const double patchSide = 2.0 * parameters.patchRadius + 1.0;
    const double terms = std::max(4.0 * patchSide * patchSide * patchSide, windowPositions + 1.0);
    const double largest = summary.largestMagnitude;
    const std::string subject = "cannot denoise '" + input + "': ";
    if (largest * largest * terms > std::numeric_limits<double>::max())
        throw CliError(exitInput, subject + "its samples reach " + numberText(largest) +
                                      ", whose squares overflow the filter's sums; scale the image down first");
    // Differences down to 2^-32 of the largest sample must still square to
    // normal doubles; single tiny samples beside larger ones do no harm.
    if (largest > 0.0 && largest * largest < std::ldexp(std::numeric_limits<double>::min(), 64))
        throw CliError(exitInput, subject + "its largest sample magnitude is only " + numberText(largest) +
                                      ", and the squares of its differences fall below the normal double range; "
                                      "scale the image up first");
    if (!strengthSquaresInRange(parameters.filterStrength))
        throw CliError(exitInput, subject + strengthName + " " + numberText(parameters.filterStrength) +
                                      " squares outside the normal double range; scale the image or choose a strength "
                                      "near its noise level");
}

}  // namespace blocknlm::cli
