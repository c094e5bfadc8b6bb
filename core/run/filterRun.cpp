#include "core/run/filterRun.h"

#include <algorithm>
#include <memory>

#include "core/run/noiseLevel.h"

namespace blocknlm {

double onePieceBytes(std::int64_t sampleCount, double inputBytes, std::int64_t maskVoxels) {
    return inputBytes + 2.0 * 8.0 * static_cast<double>(sampleCount) + static_cast<double>(maskVoxels);
}

double estimateWorkBytes(Extents extents, bool withMap, bool readsPlanes) {
    const double plane = static_cast<double>(extents.nx) * extents.ny;
    return (withMap ? 4.0 : 3.0) * plane * extents.nz + (readsPlanes ? 2.0 * 8.0 * plane : 0.0);
}

bool filterInOnePiece(const RunDecision& decision, const SeriesPlan& plan, Extents extents, std::int64_t volumeCount,
                      const double* samples, const SampleSummary& summary, const std::uint8_t* mask, double* output,
                      const ProgressReport& progress, const CancelFlag* cancel) {
    const std::int64_t voxelsPerVolume = static_cast<std::int64_t>(extents.nx) * extents.ny * extents.nz;
    const std::size_t count = static_cast<std::size_t>(voxelsPerVolume * volumeCount);
    if (decision.filterNothing) {
        std::copy(samples, samples + count, output);
        return true;
    }
    // The filter sees non-finite samples as 0, and under the map every
    // sample over the map's sigma at its voxel.
    const NoiseMap* map = decision.filterMap();
    std::unique_ptr<double[]> view;
    const double* seen = samples;
    if (needsFilterView(summary, map)) {
        view.reset(new double[count]);
        fillFilterView(samples, count, volumeCount, map, view.get());
        seen = view.get();
    }
    withEstimator(decision.rician, decision.parameters.filterStrength, [&](auto estimator) {
        SeriesEngine<decltype(estimator)> engine(extents, decision.parameters, estimator, plan);
        if (progress) progress(0, engine.blockCount() * volumeCount);
        engine.run(seen, output, volumeCount, progress, cancel, mask);
    });
    if (cancel && *cancel) return false;
    view.reset();
    if (map) multiplyVolumesByNoiseMap(*map, output, volumeCount);
    // Outside the mask, and at non-finite samples, the input as it was.
    keepInputSamples(samples, output, count, mask, voxelsPerVolume);
    return true;
}

}  // namespace blocknlm
