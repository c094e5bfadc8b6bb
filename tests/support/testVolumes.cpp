#include "support/testVolumes.h"

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "core/plainEstimator.h"
#include "core/reference/denoiseVolume.h"
#include "core/ricianEstimator.h"

namespace blocknlm::testing {

const ReferenceDenoise plainReference = reference::denoiseVolume<PlainEstimator>;
const ReferenceDenoise ricianReference = reference::denoiseVolume<RicianEstimator>;

OwnedVolume structuredVolume(int nx, int ny, int nz, double noise, unsigned seed) {
    OwnedVolume volume(nx, ny, nz);
    std::mt19937 generator(seed);
    std::normal_distribution<double> gaussian(0.0, noise);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                double value = 10.0;
                if ((x / 4 + y / 3 + z / 5) % 3 == 1) value = 14.0;
                if (x + y > nx) value = 30.0;
                volume.at(x, y, z) = value + gaussian(generator);
            }
    return volume;
}

void addSpecialRegions(OwnedVolume& volume, unsigned seed) {
    std::mt19937 generator(seed);
    const int zeroX = static_cast<int>(generator() % static_cast<unsigned>(volume.nx));
    for (int z = 0; z < volume.nz; ++z)
        for (int y = 0; y < volume.ny; ++y) volume.at(zeroX, y, z) = 0.0;
    auto anyVoxel = [&] {
        return std::array<int, 3>{static_cast<int>(generator() % static_cast<unsigned>(volume.nx)),
                                  static_cast<int>(generator() % static_cast<unsigned>(volume.ny)),
                                  static_cast<int>(generator() % static_cast<unsigned>(volume.nz))};
    };
    auto nanVoxel = anyVoxel();
    volume.at(nanVoxel[0], nanVoxel[1], nanVoxel[2]) = std::nan("");
    auto infVoxel = anyVoxel();
    volume.at(infVoxel[0], infVoxel[1], infVoxel[2]) = INFINITY;
}

std::vector<double> referenceResult(ReferenceDenoise denoise, ConstVolume input, int searchRadius, int patchRadius,
                                    double filterStrength) {
    OwnedVolume output(input.nx, input.ny, input.nz, std::nan(""));
    denoise(input, searchRadius, patchRadius, filterStrength, output.view());
    return output.samples;
}

::testing::AssertionResult bitwiseEqual(const std::vector<double>& expected, const std::vector<double>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes differ: " << expected.size() << " vs " << actual.size();
    std::size_t differences = 0, first = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const bool bothNan = std::isnan(expected[i]) && std::isnan(actual[i]);
        if (bothNan || std::memcmp(&expected[i], &actual[i], sizeof(double)) == 0) continue;
        if (differences++ == 0) first = i;
    }
    if (differences == 0) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text.precision(17);
    text << differences << " of " << expected.size() << " elements differ; first at " << first << ": expected "
         << expected[first] << ", got " << actual[first];
    return ::testing::AssertionFailure() << text.str();
}

}  // namespace blocknlm::testing
