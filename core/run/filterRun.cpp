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
                      const ProgressReport& progress, const CancelFlag* cancel, const VolumeDone& volumeDone) {
    const std::int64_t voxelsPerVolume = static_cast<std::int64_t>(extents.nx) * extents.ny * extents.nz;
    const std::size_t voxels = static_cast<std::size_t>(voxelsPerVolume);
    if (decision.filterNothing) {
        for (std::int64_t t = 0; t < volumeCount; ++t) {
            const std::size_t first = static_cast<std::size_t>(t) * voxels;
            std::copy(samples + first, samples + first + voxels, output + first);
            if (volumeDone) volumeDone(t, output + first);
        }
        return true;
    }
    // The filter sees non-finite samples as 0, and under the map every
    // sample over the map's sigma at its voxel: a volume's view is made by
    // the engine about to filter it, into memory of its own.
    const NoiseMap* map = decision.filterMap();
    const bool viewed = needsFilterView(summary, map);
    const std::size_t engines = static_cast<std::size_t>(std::max(1, plan.groups));
    std::unique_ptr<double[]> views(viewed ? new double[engines * voxels] : nullptr);
    // The volumes of the run under way start at firstVolume of the series.
    std::int64_t firstVolume = 0;
    SeriesVolumeWork work;
    if (viewed)
        work.samplesOf = [&](std::int64_t volume, int group) -> const double* {
            double* view = views.get() + static_cast<std::size_t>(group) * voxels;
            fillFilterView(samples + static_cast<std::size_t>(firstVolume + volume) * voxels, voxels, 1, map, view);
            return view;
        };
    work.finished = [&](std::int64_t volume, int, double* volumeOutput) {
        volume += firstVolume;
        if (map) multiplyVolumesByNoiseMap(*map, volumeOutput, 1);
        // Outside the mask, and at non-finite samples, the input as it was.
        keepInputSamples(samples + static_cast<std::size_t>(volume) * voxels, volumeOutput, voxels, mask,
                         voxelsPerVolume);
        if (volumeDone) volumeDone(volume, volumeOutput);
    };
    // The last round of a series that does not fill it, on engines of its
    // own that share every thread (seriesTailVolumes).
    const std::int64_t tail = seriesTailVolumes(extents, decision.parameters, plan, volumeCount);
    withEstimator(decision.rician, decision.parameters.filterStrength, [&](auto estimator) {
        using Engine = SeriesEngine<decltype(estimator)>;
        std::int64_t blocksBefore = 0, blockTotal = 0;
        const ProgressReport seriesProgress = [&](std::int64_t done, std::int64_t) {
            progress(blocksBefore + done, blockTotal);
        };
        const auto runOn = [&](const SeriesPlan& enginePlan, std::int64_t first, std::int64_t count) {
            Engine engine(extents, decision.parameters, estimator, enginePlan);
            blockTotal = engine.blockCount() * volumeCount;
            blocksBefore = engine.blockCount() * first;
            if (progress && first == 0) progress(0, blockTotal);
            firstVolume = first;
            const std::size_t offset = static_cast<std::size_t>(first) * voxels;
            engine.run(samples + offset, output + offset, count, progress ? seriesProgress : ProgressReport{}, cancel,
                       mask, &work);
        };
        runOn(plan, 0, volumeCount - tail);
        if (tail > 0 && !(cancel && *cancel)) runOn(seriesTailPlan(plan, tail), volumeCount - tail, tail);
    });
    return !(cancel && *cancel);
}

}  // namespace blocknlm
