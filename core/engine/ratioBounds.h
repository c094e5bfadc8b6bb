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
//
// The floor is folded into the lower bounds: with F and A both numbers (not
// NaN), "m > F && m > A" is "m > max(F, A)" for every m, NaN, +-Inf, +-0 and
// denormals included, since NaN fails both sides and numbers are totally
// ordered. So a candidate costs four comparisons rather than six.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/filterDefinitions.h"

namespace blocknlm {

// Each bound is a finite double; the lower bounds (meanAbove, varianceAbove)
// hold the floor, so each is at least preselectionFloor.
struct RatioBounds {
    // candidateMean < meanBelow <=> centreMean / candidateMean > meanRatioMin
    double meanBelow;
    // candidateMean > meanAbove <=> candidateMean > preselectionFloor and
    //                               centreMean / candidateMean < meanRatioMax
    double meanAbove;
    // candidateVariance < varianceBelow <=> centreVariance / candidateVariance > varianceRatioMin
    double varianceBelow;
    // candidateVariance > varianceAbove <=> candidateVariance > preselectionFloor and
    //                                       centreVariance / candidateVariance < varianceRatioMax
    double varianceAbove;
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
    double meanAbove, varianceAbove;
    if (!ratioDetail::firstFailingAbove(centreMean, meanRatioMin, bounds.meanBelow) ||
        !ratioDetail::lastFailingBelow(centreMean, meanRatioMax, meanAbove) ||
        !ratioDetail::firstFailingAbove(centreVariance, varianceRatioMin, bounds.varianceBelow) ||
        !ratioDetail::lastFailingBelow(centreVariance, varianceRatioMax, varianceAbove))
        return false;
    // The searches found finite positive thresholds, so no NaN enters max.
    bounds.meanAbove = std::max(preselectionFloor, meanAbove);
    bounds.varianceAbove = std::max(preselectionFloor, varianceAbove);
    return true;
}

// candidatePassesPreselection with the bounds of the same centre.
inline bool candidatePassesBounds(const RatioBounds& bounds, double candidateMean, double candidateVariance) {
    return candidateMean < bounds.meanBelow && candidateMean > bounds.meanAbove &&
           candidateVariance < bounds.varianceBelow && candidateVariance > bounds.varianceAbove;
}

}  // namespace blocknlm
