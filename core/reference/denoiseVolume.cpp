#include "core/reference/denoiseVolume.h"

#include <cstdint>
#include <vector>

#include "core/filterDefinitions.h"
#include "core/plainEstimator.h"
#include "core/reference/blockSearch.h"
#include "core/reference/localStatistics.h"
#include "core/ricianEstimator.h"

namespace blocknlm::reference {

template <class Estimator>
void denoiseVolume(ConstVolume input, int searchRadius, int patchRadius, double filterStrength, Volume output) {
    const Estimator estimator = Estimator::forFilterStrength(filterStrength);
    const std::int64_t count = voxelCount(input);
    const int patchLength = patchLengthFor(patchRadius);
    std::vector<double> meanStorage(static_cast<std::size_t>(count));
    std::vector<double> varianceStorage(static_cast<std::size_t>(count));
    std::vector<double> sumStorage(static_cast<std::size_t>(count), 0.0);
    std::vector<double> countStorage(static_cast<std::size_t>(count), 0.0);
    std::vector<double> blockBuffer(patchLength > 0 ? static_cast<std::size_t>(patchLength) : 0u);
    const Volume meanMap{meanStorage.data(), input.nx, input.ny, input.nz};
    const Volume varianceMap{varianceStorage.data(), input.nx, input.ny, input.nz};
    const Volume estimateSum{sumStorage.data(), input.nx, input.ny, input.nz};
    const Volume estimateCount{countStorage.data(), input.nx, input.ny, input.nz};
    for (std::int64_t i = 0; i < count; ++i) output.data[i] = 0.0;

    computeMeanMap(input, meanMap);
    computeVarianceMap(input, meanMap, varianceMap);
    filterBlocks(input, meanMap, varianceMap, estimateSum, estimateCount, blockBuffer.data(), patchLength,
                 searchRadius, patchRadius, filterStrength, estimator);
    assembleOutput(input, estimateSum, estimateCount, output);
}

template void denoiseVolume<PlainEstimator>(ConstVolume, int, int, double, Volume);
template void denoiseVolume<RicianEstimator>(ConstVolume, int, int, double, Volume);

}  // namespace blocknlm::reference
