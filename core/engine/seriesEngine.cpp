#include "core/engine/seriesEngine.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/engine/engineLayout.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/engineMemory.h"
#include "core/saturatingArithmetic.h"

namespace blocknlm {

std::uint64_t seriesWorkBytes(Extents extents, const FilterParameters& parameters, const SeriesPlan& plan) {
    // The series' own records, and the stack pages and record of each
    // thread it starts beside the engines' own.
    const auto startedThreads = static_cast<std::uint64_t>(std::max(0, plan.groups - 1));
    std::uint64_t bytes = saturatingSum<std::uint64_t>(
        engineDetail::planRecordBytes, startedThreads * (engineDetail::threadStackBytes + engineDetail::threadRecordBytes));
    for (int group = 0; group < plan.groups; ++group)
        bytes = saturatingSum(bytes, engineWorkBytes(extents, parameters, plan.threadsOfGroup(group)));
    return bytes;
}

SeriesPlan planSeries(Extents extents, const FilterParameters& parameters, int threads, std::int64_t volumeCount,
                      std::uint64_t workBudgetBytes) {
    const std::int64_t wanted = std::min<std::int64_t>(volumeCount, threads / seriesThreadsPerVolume);
    for (int groups = static_cast<int>(std::max<std::int64_t>(1, wanted)); groups > 1; --groups) {
        const SeriesPlan plan{groups, threads};
        if (seriesWorkBytes(extents, parameters, plan) <= workBudgetBytes) return plan;
    }
    return {1, threads};
}

std::int64_t seriesTailVolumes(Extents extents, const FilterParameters& parameters, const SeriesPlan& plan,
                               std::int64_t volumeCount) {
    if (plan.groups != plan.threads || volumeCount <= plan.groups) return 0;
    const std::int64_t tail = volumeCount % plan.groups;
    if (tail == 0) return 0;
    // Made once the first engines are gone, within the memory they had.
    return seriesWorkBytes(extents, parameters, seriesTailPlan(plan, tail)) <= seriesWorkBytes(extents, parameters, plan)
               ? tail
               : 0;
}

template <class Estimator>
SeriesEngine<Estimator>::SeriesEngine(Extents extents, FilterParameters parameters, Estimator estimator,
                                      SeriesPlan plan, const ThreadStarter& startThread)
    : groupPlan(plan), voxelsPerVolume(static_cast<std::int64_t>(extents.nx) * extents.ny * extents.nz) {
    if (plan.groups < 1 || plan.threads < plan.groups)
        throw std::invalid_argument("a series plan needs 1 <= groups <= threads, not " +
                                    std::to_string(plan.groups) + " groups of " + std::to_string(plan.threads) +
                                    " threads");
    const std::size_t groups = static_cast<std::size_t>(plan.groups);
    for (int group = 0; group < plan.groups; ++group)
        groupReports.emplace_back([this, group](std::int64_t blocksDone, std::int64_t) {
            reportProgress(group, blocksDone);
        });
    groupBlocksDone.assign(groups, 0);
    groupFailures.assign(groups, nullptr);
    pool = std::make_unique<WorkerPool>(plan.groups, startThread);
    // Each engine made on the thread that runs it: the memory an engine
    // fills as it is made (some 10 MiB at 96x96x60) then faults in on every
    // thread at once, not fifteen times over on this one.
    engines.resize(groups);
    pool->runOnAll([&](int group) {
        try {
            engines[static_cast<std::size_t>(group)] = std::make_unique<BlockEngine<Estimator>>(
                extents, parameters, estimator, plan.threadsOfGroup(group), startThread);
        } catch (...) {
            groupFailures[static_cast<std::size_t>(group)] = std::current_exception();
        }
    });
    // The engines made are let go of, and the pool's threads stopped, as the
    // members are destroyed.
    for (const std::exception_ptr& failure : groupFailures)
        if (failure) std::rethrow_exception(failure);
}

template <class Estimator>
SeriesEngine<Estimator>::~SeriesEngine() = default;

template <class Estimator>
void SeriesEngine<Estimator>::reportProgress(int group, std::int64_t blocksDone) {
    // Under the lock, so that the caller sees one report at a time and
    // the sum never goes back.
    std::lock_guard<std::mutex> lock(progressMutex);
    std::int64_t& done = groupBlocksDone[static_cast<std::size_t>(group)];
    if (blocksDone <= done) return;
    seriesBlocksDone += blocksDone - done;
    done = blocksDone;
    (*progress)(seriesBlocksDone, volumeCount * engines.front()->blockCount());
}

template <class Estimator>
void SeriesEngine<Estimator>::runGroup(int group) {
    BlockEngine<Estimator>& engine = *engines[static_cast<std::size_t>(group)];
    const ProgressReport none;
    const ProgressReport& report = progress ? groupReports[static_cast<std::size_t>(group)] : none;
    try {
        for (std::int64_t volume = nextVolume.fetch_add(1); volume < volumeCount; volume = nextVolume.fetch_add(1)) {
            if ((cancel && cancel->load()) || failed.load()) return;
            const double* samples = work && work->samplesOf ? work->samplesOf(volume, group)
                                                            : input + volume * voxelsPerVolume;
            double* volumeOutput = output + volume * voxelsPerVolume;
            engine.run(samples, volumeOutput, report, cancel, mask);
            if (cancel && cancel->load()) return;
            if (work && work->finished) work->finished(volume, group, volumeOutput);
            if (progress) {
                // The whole volume counts, whatever its last report said; the
                // next volume counts from 0.
                reportProgress(group, engine.blockCount());
                std::lock_guard<std::mutex> lock(progressMutex);
                groupBlocksDone[static_cast<std::size_t>(group)] = 0;
            }
        }
    } catch (...) {
        groupFailures[static_cast<std::size_t>(group)] = std::current_exception();
        failed = true;
    }
}

template <class Estimator>
void SeriesEngine<Estimator>::run(const double* in, double* out, std::int64_t count, const ProgressReport& report,
                                  const CancelFlag* stop, const std::uint8_t* filterMask,
                                  const SeriesVolumeWork* volumeWork) {
    input = in;
    output = out;
    volumeCount = count;
    progress = report ? &report : nullptr;
    cancel = stop;
    mask = filterMask;
    work = volumeWork;
    nextVolume = 0;
    seriesBlocksDone = 0;
    failed = false;
    std::fill(groupBlocksDone.begin(), groupBlocksDone.end(), 0);
    pool->runOnAll([this](int group) { runGroup(group); });
    input = nullptr;
    output = nullptr;
    progress = nullptr;
    cancel = nullptr;
    mask = nullptr;
    work = nullptr;
    for (std::exception_ptr& failure : groupFailures)
        if (failure) {
            const std::exception_ptr first = failure;
            std::fill(groupFailures.begin(), groupFailures.end(), nullptr);
            std::rethrow_exception(first);
        }
}

template <class Estimator>
std::int64_t SeriesEngine<Estimator>::blockCount() const {
    return engines.front()->blockCount();
}

template <class Estimator>
SeriesPlan SeriesEngine<Estimator>::plan() const {
    return groupPlan;
}

template class SeriesEngine<PlainEstimator>;
template class SeriesEngine<RicianEstimator>;

}  // namespace blocknlm
