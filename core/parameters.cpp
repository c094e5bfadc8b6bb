#include "core/parameters.h"

#include <cmath>
#include <cstdint>

#include "core/availableCores.h"

namespace blocknlm {

std::optional<ParameterProblem> validate(const FilterParameters& parameters, int threads) {
    if (parameters.patchRadius > maxPatchRadius) {
        const std::int64_t side = 2 * static_cast<std::int64_t>(parameters.patchRadius) + 1;
        return ParameterProblem{Parameter::patchRadius,
                                "gives patches of " + std::to_string(side) +
                                    "^3 voxels, more than the 2147483647 a patch may hold; use at most " +
                                    std::to_string(maxPatchRadius) + " (1 suits most volumes)"};
    }
    // NaN and the infinities have no meaning as a noise level and would give
    // a volume of NaN or of zeros.
    if (!std::isfinite(parameters.filterStrength))
        return ParameterProblem{Parameter::filterStrength,
                                "is not a finite number; give about the noise standard deviation of the volume"};
    if (threads < 0 || threads > maxThreads)
        return ParameterProblem{Parameter::threads, "is not from 0 (every available core) to " +
                                                        std::to_string(maxThreads)};
    return std::nullopt;
}

int threadsToRun(int threads) { return threads == 0 ? availableCores() : threads; }

}  // namespace blocknlm
