#include "core/plainEstimator.h"

#include "core/blockSlots.h"

namespace blocknlm {

void PlainEstimator::accumulatePatch(const double* input, int y, int x, int z, int patchRadius, double* blockBuffer,
                                     double weight, Extents extents) {
    accumulateInSlotOrder<PlainEstimator>(input, x, y, z, patchRadius, blockBuffer, weight, extents);
}

void PlainEstimator::aggregateBlock(double* estimateSum, double* estimateCount, int y, int x, int z,
                                    int patchRadius, const double* blockBuffer, double totalWeight,
                                    Extents extents) {
    aggregateInSlotOrder(PlainEstimator{}, estimateSum, estimateCount, x, y, z, patchRadius, blockBuffer,
                         totalWeight, extents);
}

}  // namespace blocknlm
