// The reference frame of one filtering call: work volumes, phases in order,
// output assembly.
#pragma once

#include <cmath>
#include <vector>

#include "core/reference/blockSearch.h"
#include "core/reference/localStatistics.h"
#include "core/volume.h"

namespace blocknlm {

// output[i] = estimateSum[i] / estimateCount[i], or input[i] where no block
// estimate covers voxel i (a count equal to 0.0; a NaN count divides).
void assembleOutput(const Volume& input, const Volume& estimateSum, const Volume& estimateCount,
                    Volume& output);

// (2*patchRadius + 1)^3 evaluated as the plug-ins specify it: pow on doubles,
// truncated toward zero. Not positive for any negative patchRadius. Beyond
// maxPatchRadius the cube is no int, and INT_MAX stands for it.
int patchLengthFor(int patchRadius);

// Runs one call of the reference core: the four work volumes and the block
// buffer live for this call only. Throws std::bad_alloc when they cannot be had.
template <class Estimator>
void denoiseVolumeFrame(const Volume& input, int searchRadius, int patchRadius, double filterStrength,
                        Volume& output, const Estimator& estimator) {
    const std::int64_t count = voxelCount(input);
    const int patchLength = patchLengthFor(patchRadius);
    std::vector<double> meanStorage(static_cast<std::size_t>(count));
    std::vector<double> varianceStorage(static_cast<std::size_t>(count));
    std::vector<double> sumStorage(static_cast<std::size_t>(count), 0.0);
    std::vector<double> countStorage(static_cast<std::size_t>(count), 0.0);
    std::vector<double> blockBuffer(patchLength > 0 ? static_cast<std::size_t>(patchLength) : 0u);
    Volume meanMap{meanStorage.data(), input.nx, input.ny, input.nz};
    Volume varianceMap{varianceStorage.data(), input.nx, input.ny, input.nz};
    Volume estimateSum{sumStorage.data(), input.nx, input.ny, input.nz};
    Volume estimateCount{countStorage.data(), input.nx, input.ny, input.nz};
    for (std::int64_t i = 0; i < count; ++i) output.data[i] = 0.0;

    computeMeanMap(input, meanMap);
    computeVarianceMap(input, meanMap, varianceMap);
    filterBlocks(input, meanMap, varianceMap, estimateSum, estimateCount, blockBuffer.data(), patchLength,
                 searchRadius, patchRadius, filterStrength, estimator);
    assembleOutput(input, estimateSum, estimateCount, output);
}

}  // namespace blocknlm
