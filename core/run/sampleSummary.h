// What a run needs to know of its samples before it decides anything: how
// many are finite, the lowest and the largest magnitude among them. Every
// front end gathers it the same way, piece by piece or at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blocknlm {

struct SampleSummary {
    std::int64_t finite = 0, nonFinite = 0;  // NaN and infinities are non-finite
    double lowest = 0.0;                      // of the finite samples; 0 without any
    double largestMagnitude = 0.0;            // of the finite samples; 0 without any
};

// Adds count samples to summary; call it for every sample once, in any
// pieces and in any order: the summary does not depend on them.
void addToSummary(SampleSummary& summary, const double* samples, std::size_t count);

SampleSummary summarise(const double* samples, std::size_t count);

}  // namespace blocknlm
