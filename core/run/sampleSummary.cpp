#include "core/run/sampleSummary.h"

#include <algorithm>
#include <cmath>

namespace blocknlm {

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

SampleSummary summarise(const double* samples, std::size_t count) {
    SampleSummary summary;
    addToSummary(summary, samples, count);
    return summary;
}

}  // namespace blocknlm
