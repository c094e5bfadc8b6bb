#include "core/reference/referenceDenoise.h"

#include <cstdint>
#include <limits>

namespace blocknlm {

void assembleOutput(const Volume& input, const Volume& estimateSum, const Volume& estimateCount,
                    Volume& output) {
    const std::int64_t count = voxelCount(input);
    for (std::int64_t i = 0; i < count; ++i)
        output.data[i] = estimateCount.data[i] == 0.0 ? input.data[i]
                                                      : estimateSum.data[i] / estimateCount.data[i];
}

int patchLengthFor(int patchRadius) {
    // The side in 64 bits: 2r + 1 is no int beyond |r| = 2^30. A cube outside
    // the int range (|r| > 644) is clamped to it; for a negative radius only
    // the sign matters, which the clamp keeps.
    const std::int64_t side = 2 * static_cast<std::int64_t>(patchRadius) + 1;
    const double cube = std::pow(static_cast<double>(side), 3.0);
    if (cube < static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (cube > static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(cube);
}

}  // namespace blocknlm
