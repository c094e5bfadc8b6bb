// A series of volumes of one extent triple (x, y, z, t), filtered several
// volumes at once: several BlockEngines, each with a share of the threads,
// take the volumes one after the other from a shared counter. A volume's
// result is BlockEngine's (blockEngine.h), which depends neither on the
// thread count nor on which engine runs it or what it ran before, so the
// series' result is that of the volumes filtered one by one.
//
// Why: a volume of a typical series (96x96x60) has too few blocks for
// fifteen threads to share well: on 15 threads it is filtered 6 times as
// fast as on one. Several volumes at once keep every core busy, and what
// each volume needs besides its filtering (its view of the samples, its
// result finished and written) runs on its engine's thread as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/blockEngine.h"
#include "core/engine/workerPool.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm {

// How a series shares its threads: groups engines running at once, with
// threads in all, the first threads % groups engines one thread more than
// the others (threads / groups). 1 <= groups <= threads.
struct SeriesPlan {
    int groups = 1;
    int threads = 1;

    int threadsOfGroup(int group) const { return threads / groups + (group < threads % groups ? 1 : 0); }
};

// The threads each volume of a series gets while several run at once; see
// planSeries. One: an engine of one thread loses nothing to sharing its
// blocks, and with each volume's view, finishing and writing done on its
// engine's thread (SeriesVolumeWork) the engines need no other. Measured
// on 15 cores, one 96x96x60 volume by `blocknlm denoise -j N` takes 0.59 s
// on one thread, 0.23 s on three (2.6 times as fast): 30 such volumes take
// two volume-times on 15 engines of one thread, 2.3 on 5 engines of three.
// A last round the series does not fill gets every thread instead
// (seriesTailVolumes). Memory decides beyond that: each engine holds its
// own work memory (some 17 MiB at 96x96x60), and planSeries takes fewer
// engines where they do not fit.
inline constexpr int seriesThreadsPerVolume = 1;

// The split of threads (>= 1) for volumeCount volumes of these extents whose
// engines may together plan at most workBudgetBytes of work memory
// (seriesWorkBytes): seriesThreadsPerVolume threads a
// volume, as many volumes at once as the threads give and the series holds
// (at least one), then fewer at once, down to one engine with every thread,
// until their work memory fits the budget. One engine with every thread
// when even that does not fit: the caller's own memory check then refuses
// the run.
SeriesPlan planSeries(Extents extents, const FilterParameters& parameters, int threads, std::int64_t volumeCount,
                      std::uint64_t workBudgetBytes);

// The volumes that end a series of volumeCount volumes run with plan as a
// round of their own: where each engine has one thread and the series does
// not fill its last round, that round's volumes, run on as many engines
// sharing every thread (seriesTailPlan) once the others are done, take a
// fraction of a round instead of a whole one with most threads idle (on 15
// cores, a 96x96x60 volume filters 2.6 times as fast on 3 threads as on
// one). 0 where every round is full, where the engines have several threads
// each, or where the tail's engines would need more work memory than plan's.
std::int64_t seriesTailVolumes(Extents extents, const FilterParameters& parameters, const SeriesPlan& plan,
                               std::int64_t volumeCount);
// The plan of those tailVolumes (1 <= tailVolumes <= plan.threads): one
// engine each, sharing plan's threads.
inline SeriesPlan seriesTailPlan(const SeriesPlan& plan, std::int64_t tailVolumes) {
    return {static_cast<int>(tailVolumes), plan.threads};
}

// Bytes of work memory a SeriesEngine with this plan allocates: engineWorkBytes
// (core/engine/engineMemory.h) for each of its engines, plus its own few records and
// threads, saturating at UINT64_MAX.
std::uint64_t seriesWorkBytes(Extents extents, const FilterParameters& parameters, const SeriesPlan& plan);

// What a run does around each volume of a series, on the thread of the
// engine that filters it, so that the volumes' own preparation and finishing
// run at once as their filtering does rather than over the whole series
// before and after it. Either may be empty. group (0 <= group < plan.groups)
// names the engine, of which only one runs at a time: it may index memory
// the caller holds for each engine.
struct SeriesVolumeWork {
    // The samples the engine filters for volume, nx*ny*nz doubles that stay
    // valid until finished is called for it (or the run ends); in place of
    // run()'s input, which may then be null.
    std::function<const double*(std::int64_t volume, int group)> samplesOf;
    // Called once volume's output is complete, never for a volume a cancel
    // stopped; output is the volume's nx*ny*nz doubles of run()'s output.
    std::function<void(std::int64_t volume, int group, double* output)> finished;
};

// Plans once: starts plan.groups - 1 threads (the calling thread runs the
// first engine) and the plan.groups BlockEngines, seriesWorkBytes() in all.
// Then run() filters series of any length without allocating.
template <class Estimator>
class SeriesEngine {
public:
    // Throws std::invalid_argument for a plan outside 1 <= groups <= threads,
    // std::bad_alloc when the memory cannot be had and std::system_error when
    // a thread cannot be started; either way every thread already started has
    // been stopped and joined. startThread starts every thread, the series'
    // own first, then the engines' own, from the threads the engines are
    // made on, several at once; tests replace it to make a start fail.
    SeriesEngine(Extents extents, FilterParameters parameters, Estimator estimator, SeriesPlan plan,
                 const ThreadStarter& startThread = startStdThread);
    ~SeriesEngine();
    SeriesEngine(const SeriesEngine&) = delete;
    SeriesEngine& operator=(const SeriesEngine&) = delete;

    // input and output each hold volumeCount volumes of nx*ny*nz doubles, one
    // after the other, and must not overlap. progress, when given, receives
    // the blocks done over the whole series (volumeCount * blockCount() in
    // all), from one thread at a time, never going back, reaching the total
    // when the run completes. cancel, when given, stops the run early
    // (CancelFlag, blockEngine.h): no volume is started after it is set,
    // the volumes running stop as BlockEngine::run stops, and the output is
    // incomplete. mask, when given, is one volume's nx*ny*nz bytes, applied
    // to every volume as BlockEngine::run applies it. work, when given, makes
    // each volume's samples and finishes each volume's output
    // (SeriesVolumeWork); an exception from either passes out of run() as the
    // first failure of an engine does: no volume starts after it, the
    // volumes running are finished, and the output is incomplete.
    void run(const double* input, double* output, std::int64_t volumeCount, const ProgressReport& progress = {},
             const CancelFlag* cancel = nullptr, const std::uint8_t* mask = nullptr,
             const SeriesVolumeWork* work = nullptr);

    // Blocks of one volume.
    std::int64_t blockCount() const;
    SeriesPlan plan() const;

private:
    void runGroup(int group);
    void reportProgress(int group, std::int64_t blocksDone);

    SeriesPlan groupPlan;
    std::int64_t voxelsPerVolume = 0;
    std::vector<std::unique_ptr<BlockEngine<Estimator>>> engines;
    std::vector<ProgressReport> groupReports;  // made once, each naming its group
    std::vector<std::int64_t> groupBlocksDone;  // of each group's current volume
    std::vector<std::exception_ptr> groupFailures;
    std::mutex progressMutex;
    std::int64_t seriesBlocksDone = 0;
    std::atomic<std::int64_t> nextVolume{0};
    // The arguments of the current run, for the groups.
    const double* input = nullptr;
    double* output = nullptr;
    std::int64_t volumeCount = 0;
    const ProgressReport* progress = nullptr;
    const CancelFlag* cancel = nullptr;
    const std::uint8_t* mask = nullptr;
    const SeriesVolumeWork* work = nullptr;
    std::atomic<bool> failed{false};
    // Last: its threads stop before the engines they run are destroyed.
    std::unique_ptr<WorkerPool> pool;
};

}  // namespace blocknlm
