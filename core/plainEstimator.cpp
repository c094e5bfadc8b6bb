#include "core/plainEstimator.h"

#include "core/blockSlots.h"
#include "core/reference/referenceDenoise.h"

namespace kestal {

void accumulatePatch(const double* input, int y, int x, int z, int patchRadius, double* blockBuffer,
                     double weight, Extents extents) {
    blocknlm::accumulatePatchWith(PlainEstimator{}, input, y, x, z, patchRadius, blockBuffer, weight,
                                  extents);
}

void aggregateBlock(double* estimateSum, double* estimateCount, int y, int x, int z, int patchRadius,
                    const double* blockBuffer, double totalWeight, Extents extents) {
    blocknlm::aggregateBlockWith(PlainEstimator{}, estimateSum, estimateCount, y, x, z, patchRadius,
                                 blockBuffer, totalWeight, extents);
}

void denoiseVolume(const Volume& input, int searchRadius, int patchRadius, double filterStrength,
                   Volume& output) {
    blocknlm::denoiseVolumeFrame(input, searchRadius, patchRadius, filterStrength, output,
                                 PlainEstimator{});
}

}  // namespace kestal
