#include "core/ricianEstimator.h"

#include "core/blockSlots.h"
#include "core/reference/referenceDenoise.h"

namespace brenvik {

double riceBias(double filterStrength) { return (filterStrength * 2.0) * filterStrength; }

void accumulateSquaredPatch(const double* input, int y, int x, int z, int patchRadius,
                            double* blockBuffer, double weight, Extents extents) {
    blocknlm::accumulatePatchWith(RicianEstimator{}, input, y, x, z, patchRadius, blockBuffer, weight,
                                  extents);
}

void aggregateBlockRician(double* estimateSum, double* estimateCount, int y, int x, int z,
                          int patchRadius, const double* blockBuffer, double totalWeight, Extents extents,
                          double riceBias) {
    blocknlm::aggregateBlockWith(RicianEstimator{riceBias}, estimateSum, estimateCount, y, x, z,
                                 patchRadius, blockBuffer, totalWeight, extents);
}

void denoiseVolume(const Volume& input, int searchRadius, int patchRadius, double filterStrength,
                   Volume& output) {
    blocknlm::denoiseVolumeFrame(input, searchRadius, patchRadius, filterStrength, output,
                                 RicianEstimator{riceBias(filterStrength)});
}

}  // namespace brenvik
