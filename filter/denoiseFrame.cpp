#include "filter/denoiseFrame.h"

namespace blocknlm {

void assembleOutput(const Volume& input, const Volume& estimateSum, const Volume& estimateCount,
                    Volume& output) {
    const std::int64_t count = voxelCount(input);
    for (std::int64_t i = 0; i < count; ++i)
        output.data[i] = estimateCount.data[i] == 0.0 ? input.data[i]
                                                      : estimateSum.data[i] / estimateCount.data[i];
}

int patchLengthFor(int patchRadius) {
    const int side = 2 * patchRadius + 1;
    return static_cast<int>(std::pow(static_cast<double>(side), 3.0));
}

}  // namespace blocknlm
