#include "core/ricianEstimator.h"

#include "core/blockSlots.h"

namespace blocknlm {

double riceBias(double filterStrength) { return (filterStrength * 2.0) * filterStrength; }

void RicianEstimator::accumulateSquaredPatch(const double* input, int y, int x, int z, int patchRadius,
                                             double* blockBuffer, double weight, Extents extents) {
    accumulateInSlotOrder<RicianEstimator>(input, x, y, z, patchRadius, blockBuffer, weight, extents);
}

void RicianEstimator::aggregateBlockRician(double* estimateSum, double* estimateCount, int y, int x, int z,
                                           int patchRadius, const double* blockBuffer, double totalWeight,
                                           Extents extents, double riceBias) {
    aggregateInSlotOrder(RicianEstimator{riceBias}, estimateSum, estimateCount, x, y, z, patchRadius, blockBuffer,
                         totalWeight, extents);
}

}  // namespace blocknlm
