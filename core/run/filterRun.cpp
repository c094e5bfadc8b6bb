#include "core/run/filterRun.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/run/noiseLevel.h"

namespace blocknlm {

namespace {

// Runs perSlab over slabs of whole planes of one volume, on up to threads
// threads, the caller's among them. Why: a volume's view, the map's
// multiplication back and the kept input samples are a tenth of a
// one-volume run on 15 threads when one thread makes them. The work is per
// voxel, so the split changes no bit. A thread that cannot be started leaves
// its slab to the caller; the first error of any slab is passed on once all
// are done.
void inPlaneSlabs(Extents extents, int threads, const std::function<void(const TileBox&)>& perSlab) {
    const int slabs = std::clamp(threads, 1, std::max(1, extents.nz));
    const auto slab = [&](int s) {
        return TileBox{0, extents.nx, 0, extents.ny, extents.nz * s / slabs, extents.nz * (s + 1) / slabs};
    };
    if (slabs == 1) {
        perSlab(slab(0));
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(slabs));
    std::vector<int> leftover;
    leftover.reserve(static_cast<std::size_t>(slabs));
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(slabs));
    const auto runSlab = [&](int s) {
        try {
            perSlab(slab(s));
        } catch (...) {
            errors[static_cast<std::size_t>(s)] = std::current_exception();
        }
    };
    for (int s = 1; s < slabs; ++s) {
        try {
            helpers.emplace_back(runSlab, s);
        } catch (const std::system_error&) {
            leftover.push_back(s);
        }
    }
    runSlab(0);
    for (const int s : leftover) runSlab(s);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace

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
    // The volumes of the run under way start at firstVolume of the series,
    // on the engines of enginePlan, each of whose threads also make its
    // volumes' views and finish them.
    std::int64_t firstVolume = 0;
    const SeriesPlan* enginePlan = &plan;
    const std::size_t planeVoxels = static_cast<std::size_t>(extents.nx) * static_cast<std::size_t>(extents.ny);
    SeriesVolumeWork work;
    if (viewed)
        work.samplesOf = [&](std::int64_t volume, int group) -> const double* {
            double* view = views.get() + static_cast<std::size_t>(group) * voxels;
            const double* volumeSamples = samples + static_cast<std::size_t>(firstVolume + volume) * voxels;
            inPlaneSlabs(extents, enginePlan->threadsOfGroup(group), [&](const TileBox& box) {
                const std::size_t first = static_cast<std::size_t>(box.z0) * planeVoxels;
                if (map) divideByNoiseMap(*map, box, volumeSamples + first, view + first);
                else makeFilterView(volumeSamples + first, static_cast<std::size_t>(box.voxels()), view + first);
            });
            return view;
        };
    work.finished = [&](std::int64_t volume, int group, double* volumeOutput) {
        volume += firstVolume;
        const double* volumeSamples = samples + static_cast<std::size_t>(volume) * voxels;
        inPlaneSlabs(extents, enginePlan->threadsOfGroup(group), [&](const TileBox& box) {
            const std::size_t first = static_cast<std::size_t>(box.z0) * planeVoxels;
            if (map) multiplyByNoiseMap(*map, box, volumeOutput + first);
            // Outside the mask, and at non-finite samples, the input as it was.
            keepInputSamples(volumeSamples + first, volumeOutput + first, static_cast<std::size_t>(box.voxels()),
                             mask ? mask + first : nullptr, voxelsPerVolume);
        });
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
        const auto runOn = [&](const SeriesPlan& planOfRound, std::int64_t first, std::int64_t count) {
            enginePlan = &planOfRound;
            Engine engine(extents, decision.parameters, estimator, planOfRound);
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
