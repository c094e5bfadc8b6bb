// A series of volumes of one extent triple (x, y, z, t), filtered several
// volumes at once: a few BlockEngines, each with a share of the threads,
// take the volumes one after the other from a shared counter. A volume's
// result is BlockEngine's (blockEngine.h), which depends neither on the
// thread count nor on which engine runs it or what it ran before, so the
// series' result is that of the volumes filtered one by one.
//
// Why: a volume of a typical series (96x96x60) has too few blocks for
// fifteen threads to share well: on 15 threads it is filtered 4.6 times as
// fast as on one, on 3 threads 2.3 times. Several volumes at once, each with
// a few threads, keep every core busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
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
// planSeries. Measured on a 96x96x60 series of 64 volumes, 15 cores, by
// `blocknlm denoise -j 0` (bench/seriesBenchmark.sh): one volume at a time
// 10.1 s; 15 at once with 1 thread each 7.6 s, 7 x 2 threads 7.4 s, 5 x 3
// 7.4 s, 3 x 5 7.2 s, all within the machine's noise of each other, against
// 6.0 to 6.9 s for 64 one-thread processes. Three threads a volume take that
// gain with a third of the engines of one thread a volume (90 MiB of work
// memory here instead of 258 MiB). The cache size is no guide: one 96x96x60
// volume's samples, output and work memory already hold 26 MiB, beyond the
// whole shared L3 (8 MiB here), so no split makes the concurrent work fit.
inline constexpr int seriesThreadsPerVolume = 3;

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

// Bytes of work memory a SeriesEngine with this plan allocates: engineWorkBytes
// (core/engine/engineMemory.h) for each of its engines, plus its own few records and
// threads, saturating at UINT64_MAX.
std::uint64_t seriesWorkBytes(Extents extents, const FilterParameters& parameters, const SeriesPlan& plan);

// Plans once: starts plan.groups - 1 threads (the calling thread runs the
// first engine) and the plan.groups BlockEngines, seriesWorkBytes() in all.
// Then run() filters series of any length without allocating.
template <class Estimator>
class SeriesEngine {
public:
    // Throws std::invalid_argument for a plan outside 1 <= groups <= threads,
    // std::bad_alloc when the memory cannot be had and std::system_error when
    // a thread cannot be started; either way every thread already started has
    // been stopped and joined. startThread starts every thread, the engines'
    // own as well; tests replace it to make a start fail.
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
    // to every volume as BlockEngine::run applies it.
    void run(const double* input, double* output, std::int64_t volumeCount, const ProgressReport& progress = {},
             const CancelFlag* cancel = nullptr, const std::uint8_t* mask = nullptr);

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
    std::atomic<bool> failed{false};
    // Last: its threads stop before the engines they run are destroyed.
    std::unique_ptr<WorkerPool> pool;
};

}  // namespace blocknlm
