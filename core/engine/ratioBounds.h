// The candidate ratio tests of the preselection without a division per
// candidate.
//
// For a positive finite numerator a, fl(a / m) is non-increasing in m > 0,
// because IEEE division is correctly rounded and rounding is monotone. So
// "fl(a / m) > t" holds exactly for the m below one threshold, and
// "fl(a / m) < t" exactly for the m above another. Found once per block by
// stepping through neighbouring doubles, the thresholds turn each candidate's
// two divisions and four ratio tests into four comparisons with identical
// outcomes.
#pragma once

#include <cmath>
#include <limits>

#include "core/filterDefinitions.h"

namespace blocknlm {

struct RatioBounds {
    double meanBelow;      // candidateMean < meanBelow     <=> centreMean / candidateMean > meanRatioMin
    double meanAbove;      // candidateMean > meanAbove     <=> centreMean / candidateMean < meanRatioMax
    double varianceBelow;  // candidateVariance < varianceBelow <=> centreVariance / candidateVariance > varianceRatioMin
    double varianceAbove;  // candidateVariance > varianceAbove <=> centreVariance / candidateVariance < varianceRatioMax
};

namespace ratioDetail {

// Steps between neighbouring doubles give up after this many; the first
// guess is within an ulp or two of the threshold.
inline constexpr int maxSteps = 64;

// The least m > 0 at which fl(a / m) > t fails.
inline bool firstFailingAbove(double a, double t, double& threshold) {
    const double infinity = std::numeric_limits<double>::infinity();
    auto passes = [&](double m) { return a / m > t; };
    double m = a / t;
    int steps = 0;
    while (passes(m) && ++steps < maxSteps) m = std::nextafter(m, infinity);
    while (!passes(std::nextafter(m, 0.0)) && ++steps < maxSteps) m = std::nextafter(m, 0.0);
    threshold = m;
    return steps < maxSteps && std::isfinite(m);
}

// The greatest m at which fl(a / m) < t fails.
inline bool lastFailingBelow(double a, double t, double& threshold) {
    const double infinity = std::numeric_limits<double>::infinity();
    auto passes = [&](double m) { return a / m < t; };
    double m = a / t;
    int steps = 0;
    while (passes(m) && ++steps < maxSteps) m = std::nextafter(m, 0.0);
    while (!passes(std::nextafter(m, infinity)) && ++steps < maxSteps) m = std::nextafter(m, infinity);
    threshold = m;
    return steps < maxSteps && std::isfinite(m) && m > 0.0;
}

}  // namespace ratioDetail

// False when the centre's statistics are not finite (or a search gave up):
// then the caller divides as the reference does.
inline bool ratioBoundsFor(double centreMean, double centreVariance, RatioBounds& bounds) {
    if (!(centreMean > 0.0) || !(centreVariance > 0.0) || !std::isfinite(centreMean) || !std::isfinite(centreVariance))
        return false;
    return ratioDetail::firstFailingAbove(centreMean, meanRatioMin, bounds.meanBelow) &&
           ratioDetail::lastFailingBelow(centreMean, meanRatioMax, bounds.meanAbove) &&
           ratioDetail::firstFailingAbove(centreVariance, varianceRatioMin, bounds.varianceBelow) &&
           ratioDetail::lastFailingBelow(centreVariance, varianceRatioMax, bounds.varianceAbove);
}

// candidatePassesPreselection with the bounds of the same centre.
inline bool candidatePassesBounds(const RatioBounds& bounds, double candidateMean, double candidateVariance) {
    return candidateMean > preselectionFloor && candidateVariance > preselectionFloor &&
           candidateMean < bounds.meanBelow && candidateMean > bounds.meanAbove &&
           candidateVariance < bounds.varianceBelow && candidateVariance > bounds.varianceAbove;
}

}  // namespace blocknlm
