/*
 * Estimates one noise sigma for a volume, or returns the reason there is none. Both estimateNoise
 * overloads end in estimateNoiseAndThen, which reads the planes through a callback, gathers
 * statistics per block, chooses the object and takes the MAD over it. A refusal at any stage
 * returns at once, so later stages can rely on the earlier ones. Callers that need the block
 * statistics as well pass a continuation, which runs only after a successful estimate.
 */
#include "core/noise/noiseEstimate.h"

#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "core/noise/haarBlocks.h"

namespace blocknlm {

using namespace haarBlocks;

namespace {

NoiseEstimate refusal(std::string why) {
    NoiseEstimate estimate;
    estimate.failure = std::move(why);
    return estimate;
}

}  // namespace

std::string unusableEstimateReason(const NoiseEstimate& estimate, std::string (*number)(double)) {
    if (!estimate.failure.empty()) return estimate.failure;
    // Negating the whole test also catches NaN, for which every comparison is false.
    if (!(estimate.sigma > 0.0 && std::isfinite(estimate.sigma))) return "the estimate is not a positive number";
    if (estimate.signalToNoise < 1.0)
        return "the estimated sigma " + number(estimate.sigma) + " exceeds the object's mean signal (SNR " +
               number(estimate.signalToNoise) + "), which a few extreme voxels can cause";
    return {};
}

double ricianCorrectionFactor(double theta) {
    // Beyond theta ~ 37 the Bessel terms overflow, and xi is 1 to double precision.
    if (theta > 37.0) return 1.0;
    const double t2 = theta * theta, x = t2 / 4.0;
    const double scaled = std::exp(-x);  // exp(-t2/2) = exp(-x)^2, folded into the Bessel terms
    // At theta = 0 the bracket is 2, so the result is 2 - pi/2, about 0.43: the variance of pure
    // Rayleigh noise at unit sigma.
    const double bracket = (2.0 + t2) * scaled * std::cyl_bessel_i(0.0, x) + t2 * scaled * std::cyl_bessel_i(1.0, x);
    return 2.0 + t2 - std::numbers::pi / 8.0 * bracket * bracket;
}

NoiseEstimate estimateNoise(const double* samples, int nx, int ny, int nz, bool rician) {
    // A negative extent counts as 0 here, because the cast would wrap it to a huge size before
    // estimateNoiseAndThen can refuse it.
    const std::size_t plane = static_cast<std::size_t>(nx > 0 ? nx : 0) * static_cast<std::size_t>(ny > 0 ? ny : 0);
    // The plane count can be ignored: the array is contiguous, so a second plane already follows
    // the first.
    return estimateNoise([&](int firstPlane, int) { return samples + static_cast<std::size_t>(firstPlane) * plane; },
                         nx, ny, nz, rician);
}

NoiseEstimate estimateNoise(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                            const ObjectReader* objectMask) {
    return estimateNoiseAndThen(planes, nx, ny, nz, rician, objectMask, false, {});
}

namespace haarBlocks {

// The stages in order: the block layout, one pass over the planes, the
// refusals the samples alone decide, the object, the refined MAD estimate,
// the Rician correction.
NoiseEstimate estimateNoiseAndThen(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                                   const ObjectReader* objectMask, bool withSquares,
                                   const EstimateContinuation& then) {
    // Must come before the casts below, which need positive extents.
    if (nx < 1 || ny < 1 || nz < 1) return refusal("it has no voxels");
    const std::size_t planeSize = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const std::size_t count = planeSize * static_cast<std::size_t>(nz);
    if (count == 1) return refusal("it has only one voxel");

    const BlockShape shape = blockShape(nx, ny, nz);
    BlockStatistics statistics = gatherBlockStatistics(shape, planes, objectMask, nz, planeSize, withSquares);
    if (std::string why = unusableSamplesReason(statistics, shape, count); !why.empty()) return refusal(std::move(why));
    const ObjectChoice object = chooseObject(statistics, objectMask != nullptr);
    MadEstimate mad = refinedMadEstimate(statistics, shape, object);
    if (!mad.failure.empty()) return refusal(std::move(mad.failure));

    NoiseEstimate estimate;
    estimate.coefficients = mad.coefficients;
    estimate.magnitudeSigma = mad.sigma;
    estimate.sigma = rician ? ricianCorrectedSigma(mad.sigma, mad.signal) : mad.sigma;
    estimate.signalToNoise = mad.signal / estimate.sigma;
    // The arguments are locals of this call, so the continuation must not keep references to them.
    // The object is taken at the uncorrected sigma, the scale of the samples themselves.
    if (then) then(shape, statistics, object.atSigma(mad.sigma), mad, estimate);
    return estimate;
}

}  // namespace haarBlocks

}  // namespace blocknlm
