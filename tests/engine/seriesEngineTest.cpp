// A series filtered several volumes at once must give, volume by volume, what
// the engine gives for each volume alone, whatever the split of the threads.
// Faults these tests catch: a volume read or written at another volume's
// place, two engines sharing a volume or skipping one (more engines than
// volumes), a mask or a NaN volume leaking into the next volume an engine
// runs, progress summed wrongly or reported by two threads at once, a cancel
// that lets new volumes start, threads left running when one cannot start,
// a plan whose engines do not fit the memory they were given, and the work
// around each volume given another volume's memory, called twice or too
// early, or a failure in it that lets the series go on. It counts
// what the series allocates (support/countedAllocations.h), which is why it
// is a test program of its own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engineLayout.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/seriesEngine.h"
#include "core/memoryBudget.h"
#include "support/countedAllocations.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

enum class Content { structured, special, allNaN, allZero };

// volumeCount volumes of e, each of its own content and seed.
std::vector<double> makeSeries(Extents e, const std::vector<Content>& contents) {
    std::vector<double> series;
    unsigned seed = 40;
    for (Content content : contents) {
        testing::OwnedVolume volume = testing::structuredVolume(e.nx, e.ny, e.nz, 1.5, ++seed);
        if (content == Content::special) testing::addSpecialRegions(volume, seed);
        if (content == Content::allNaN) volume.samples.assign(volume.samples.size(), std::nan(""));
        if (content == Content::allZero) volume.samples.assign(volume.samples.size(), 0.0);
        series.insert(series.end(), volume.samples.begin(), volume.samples.end());
    }
    return series;
}

// A ball and a scattered few voxels, any non-zero byte inside.
std::vector<std::uint8_t> makeMask(Extents e) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(e.nx) * e.ny * e.nz, 0);
    for (int z = 0; z < e.nz; ++z)
        for (int y = 0; y < e.ny; ++y)
            for (int x = 0; x < e.nx; ++x) {
                const double dx = x - 0.4 * e.nx, dy = y - 0.5 * e.ny, dz = z - 0.5 * e.nz;
                const bool inside = dx * dx + dy * dy + dz * dz < 0.1 * e.nx * e.nx || (x * 7 + y * 3 + z) % 13 == 0;
                mask[static_cast<std::size_t>(voxelIndex(x, y, z, e.nx, e.ny))] = inside ? (x % 2 ? 1 : 200) : 0;
            }
    return mask;
}

// Each volume alone, on one thread, by the engine the reference checks.
template <class Estimator>
std::vector<double> volumeByVolume(Extents e, const FilterParameters& parameters, Estimator estimator,
                                   const std::vector<double>& series, const std::uint8_t* mask) {
    BlockEngine<Estimator> engine(e, parameters, estimator, 1);
    const std::size_t voxels = static_cast<std::size_t>(e.nx) * e.ny * e.nz;
    std::vector<double> output(series.size(), -3.0);
    for (std::size_t at = 0; at < series.size(); at += voxels) {
        std::vector<double> volume(voxels, -3.0);
        engine.run(series.data() + at, volume.data(), {}, nullptr, mask);
        std::copy(volume.begin(), volume.end(), output.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return output;
}

struct SeriesCase {
    const char* name;
    Extents extents;
    std::vector<Content> contents;
    FilterParameters parameters;
    bool rician, masked;
    std::vector<SeriesPlan> plans;
};

const SeriesCase seriesCases[] = {
    {"odd extents, NaN, zero and special volumes",
     {9, 8, 7},
     {Content::structured, Content::special, Content::allNaN, Content::structured, Content::allZero,
      Content::structured, Content::special},
     {2, 1, 1.5},
     false,
     false,
     {{1, 1}, {1, 2}, {2, 2}, {1, 3}, {3, 3}, {2, 7}, {5, 15}, {7, 7}}},
    {"an extent of 1, rician",
     {1, 7, 5},
     {Content::structured, Content::structured, Content::special, Content::structured},
     {3, 1, 1.2},
     true,
     false,
     {{2, 3}, {3, 7}}},
    {"a mask, more engines than volumes",
     {11, 6, 5},
     {Content::structured, Content::allNaN, Content::special},
     {2, 1, 1.5},
     true,
     true,
     {{2, 2}, {3, 3}, {7, 15}}},
    {"one volume", {7, 6, 5}, {Content::special}, {2, 2, 1.5}, false, false, {{5, 15}, {2, 3}}},
    {"no volume", {7, 6, 5}, {}, {2, 1, 1.5}, false, false, {{3, 3}}},
};

template <class Estimator>
void expectSeriesEqualsVolumeByVolume(const SeriesCase& c, Estimator estimator) {
    const std::vector<double> series = makeSeries(c.extents, c.contents);
    const std::vector<std::uint8_t> maskVoxels = c.masked ? makeMask(c.extents) : std::vector<std::uint8_t>();
    const std::uint8_t* mask = c.masked ? maskVoxels.data() : nullptr;
    const std::vector<double> expected = volumeByVolume(c.extents, c.parameters, estimator, series, mask);
    const auto volumeCount = static_cast<std::int64_t>(c.contents.size());
    for (const SeriesPlan& plan : c.plans) {
        SeriesEngine<Estimator> engine(c.extents, c.parameters, estimator, plan);
        std::vector<double> output(series.size(), -3.0);
        engine.run(series.data(), output.data(), volumeCount, {}, nullptr, mask);
        EXPECT_TRUE(testing::bitwiseEqual(expected, output))
            << c.name << ", " << plan.groups << " volumes at once on " << plan.threads << " threads";
    }
}

TEST(SeriesEngine, EveryVolumeIsWhatTheEngineGivesForItAlone) {
    for (const SeriesCase& c : seriesCases) {
        if (c.rician)
            expectSeriesEqualsVolumeByVolume(c, RicianEstimator::forFilterStrength(c.parameters.filterStrength));
        else
            expectSeriesEqualsVolumeByVolume(c, PlainEstimator::forFilterStrength(c.parameters.filterStrength));
    }
}

// The plan of every front end: the threads it is given, as many volumes at
// once as they and the series allow, and fewer, down to one engine with
// every thread, when the memory is short.
TEST(SeriesEngine, PlansSeveralVolumesAtOnceOnlyWhereTheyFitTheMemory) {
    const Extents e{20, 18, 16};
    const FilterParameters parameters{5, 1, 1.0};
    const std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    const auto bytesOf = [&](SeriesPlan plan) { return seriesWorkBytes(e, parameters, plan); };
    struct PlanCase {
        int threads;
        std::int64_t volumes;
        std::uint64_t budget;
        int groups;
    };
    const PlanCase cases[] = {
        {15, 64, unlimited, 15},  // a thread a volume
        {15, 30, unlimited, 15},
        {15, 2, unlimited, 2},  // no engine without a volume: 8 and 7 threads
        {15, 1, unlimited, 1},
        {16, 64, unlimited, 16},
        {7, 5, unlimited, 5},
        {2, 64, unlimited, 2},
        {1, 64, unlimited, 1},
        {15, 64, bytesOf({15, 15}), 15},
        {15, 64, bytesOf({15, 15}) - 1, 14},
        {15, 64, bytesOf({2, 15}), 2},
        {15, 64, bytesOf({2, 15}) - 1, 1},
        {15, 64, 0, 1},  // the caller's own check refuses it
    };
    for (const PlanCase& c : cases) {
        const SeriesPlan plan = planSeries(e, parameters, c.threads, c.volumes, c.budget);
        const std::string name = std::to_string(c.threads) + " threads, " + std::to_string(c.volumes) +
                                 " volumes, a budget of " + std::to_string(c.budget) + " bytes";
        EXPECT_EQ(plan.groups, c.groups) << name;
        EXPECT_EQ(plan.threads, c.threads) << name << ": every thread is used";
        if (plan.groups > 1) {
            EXPECT_LE(bytesOf(plan), c.budget) << name;
        }
    }
    // The threads left over go to the first engines, one each.
    const SeriesPlan uneven{3, 11};
    EXPECT_EQ(uneven.threadsOfGroup(0), 4);
    EXPECT_EQ(uneven.threadsOfGroup(1), 4);
    EXPECT_EQ(uneven.threadsOfGroup(2), 3);
}

// A last round the series does not fill runs on engines that share every
// thread, where the engines have one thread each and the tail's fit the
// memory of the first.
TEST(SeriesEngine, ALastRoundOfFewerVolumesThanEnginesGetsEveryThread) {
    const Extents e{20, 18, 16};
    const FilterParameters parameters{5, 1, 1.0};
    struct TailCase {
        SeriesPlan plan;
        std::int64_t volumes, tail;
    };
    const TailCase cases[] = {
        {{15, 15}, 30, 0},  // full rounds
        {{15, 15}, 20, 5},
        {{15, 15}, 16, 1},
        {{15, 15}, 15, 0},  // a single round
        {{7, 7}, 5, 0},     // fewer volumes than engines
        {{2, 2}, 5, 1},
        {{5, 15}, 7, 0},    // engines of three threads
        {{1, 1}, 9, 0},
    };
    for (const TailCase& c : cases) {
        const std::string name = std::to_string(c.plan.groups) + " engines on " + std::to_string(c.plan.threads) +
                                 " threads, " + std::to_string(c.volumes) + " volumes";
        const std::int64_t tail = seriesTailVolumes(e, parameters, c.plan, c.volumes);
        EXPECT_EQ(tail, c.tail) << name;
        if (tail == 0) continue;
        const SeriesPlan tailPlan = seriesTailPlan(c.plan, tail);
        EXPECT_EQ(tailPlan.groups, tail) << name;
        EXPECT_EQ(tailPlan.threads, c.plan.threads) << name << ": every thread is used";
        EXPECT_LE(seriesWorkBytes(e, parameters, tailPlan), seriesWorkBytes(e, parameters, c.plan)) << name;
    }
}

TEST(SeriesEngine, AllocatesWhatItsEstimateSaysAndRunAllocatesNothing) {
    const Extents e{13, 10, 9};
    const FilterParameters parameters{3, 1, 1.0};
    const std::vector<double> series = makeSeries(e, std::vector<Content>(6, Content::structured));
    std::vector<double> output(series.size());
    const std::vector<std::uint8_t> mask = makeMask(e);
    for (const SeriesPlan plan : {SeriesPlan{1, 1}, SeriesPlan{3, 7}, SeriesPlan{7, 7}}) {
        const std::uint64_t estimate = seriesWorkBytes(e, parameters, plan);
        // Stack pages are touched, never handed out by operator new.
        const std::uint64_t stacks = static_cast<std::uint64_t>(plan.threads - 1) * engineDetail::threadStackBytes;
        std::uint64_t runBytes = 0;
        std::atomic<std::int64_t> reported{0};
        const ProgressReport progress = [&](std::int64_t done, std::int64_t) { reported = done; };
        const std::uint64_t planBytes = bytesAllocatedBy([&] {
            SeriesEngine<RicianEstimator> engine(e, parameters, RicianEstimator::forFilterStrength(1.0), plan);
            counting = false;
            const std::uint64_t planned = countedBytes;
            runBytes = bytesAllocatedBy([&] {
                engine.run(series.data(), output.data(), 6, progress);
                engine.run(series.data(), output.data(), 6, {}, nullptr, mask.data());
            });
            countedBytes = planned;
            counting = true;
        });
        const std::string name = std::to_string(plan.groups) + " volumes at once on " + std::to_string(plan.threads) +
                                 " threads";
        EXPECT_LE(planBytes, estimate - stacks) << name << ": the series allocates more than estimated";
        EXPECT_EQ(runBytes, 0u) << name << ": run() allocated";
    }
}

// Progress over the whole series: from one thread at a time, never back,
// ending at every block of every volume, with or without a mask (whose
// skipped blocks count as done).
TEST(SeriesEngine, ProgressIsSummedOverTheVolumesAndReachesTheTotal) {
    const Extents e{12, 9, 8};
    const FilterParameters parameters{2, 1, 1.0};
    const std::vector<double> series = makeSeries(e, std::vector<Content>(7, Content::structured));
    std::vector<double> output(series.size());
    const std::vector<std::uint8_t> mask = makeMask(e);
    for (const SeriesPlan plan : {SeriesPlan{1, 4}, SeriesPlan{3, 7}, SeriesPlan{7, 7}})
        for (const std::uint8_t* maskOrNone : {static_cast<const std::uint8_t*>(nullptr), mask.data()}) {
            const std::string name = std::to_string(plan.groups) + " volumes at once on " +
                                     std::to_string(plan.threads) + " threads" + (maskOrNone ? ", a mask" : "");
            SeriesEngine<PlainEstimator> engine(e, parameters, PlainEstimator::forFilterStrength(1.0), plan);
            const std::int64_t total = 7 * engine.blockCount();
            std::atomic<int> inside{0};
            std::int64_t last = 0, reports = 0;
            bool overlapped = false, backwards = false, wrongTotal = false;
            engine.run(series.data(), output.data(), 7, [&](std::int64_t done, std::int64_t count) {
                overlapped = overlapped || inside.fetch_add(1) != 0;
                backwards = backwards || done < last;
                wrongTotal = wrongTotal || count != total;
                last = done;
                ++reports;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }, nullptr, maskOrNone);
            EXPECT_FALSE(overlapped) << name << ": two reports at once";
            EXPECT_FALSE(backwards) << name;
            EXPECT_FALSE(wrongTotal) << name;
            EXPECT_EQ(last, total) << name;
            EXPECT_GE(reports, 7) << name << ": a report a volume at least";
        }
}

// Once the flag is set no volume starts: those running stop within a few
// rows of blocks, and the others are never written.
TEST(SeriesEngine, CancelStopsTheSeriesAndStartsNoFurtherVolume) {
    const Extents e{16, 14, 12};
    const FilterParameters parameters{3, 1, 1.0};
    const int volumeCount = 12;
    const std::size_t voxels = static_cast<std::size_t>(e.nx) * e.ny * e.nz;
    const std::vector<double> series = makeSeries(e, std::vector<Content>(volumeCount, Content::structured));
    for (const SeriesPlan plan : {SeriesPlan{1, 2}, SeriesPlan{3, 6}}) {
        SeriesEngine<PlainEstimator> engine(e, parameters, PlainEstimator::forFilterStrength(1.0), plan);
        for (const bool before : {true, false}) {
            CancelFlag cancel{before};
            std::vector<double> output(series.size(), -3.0);
            engine.run(series.data(), output.data(), volumeCount, [&](std::int64_t, std::int64_t) { cancel = true; },
                       &cancel);
            int untouched = 0;
            for (std::size_t at = 0; at < output.size(); at += voxels)
                untouched += std::all_of(output.begin() + static_cast<std::ptrdiff_t>(at),
                                         output.begin() + static_cast<std::ptrdiff_t>(at + voxels),
                                         [](double v) { return v == -3.0; });
            const std::string name = std::to_string(plan.groups) + " volumes at once, cancelled " +
                                     (before ? "before the run" : "at the first report");
            EXPECT_GE(untouched, before ? volumeCount : volumeCount - plan.groups) << name;
        }
        // Cancelled runs leave nothing behind: the next run is whole.
        std::vector<double> output(series.size());
        engine.run(series.data(), output.data(), volumeCount);
        EXPECT_TRUE(testing::bitwiseEqual(
            volumeByVolume(e, parameters, PlainEstimator::forFilterStrength(1.0), series, nullptr), output))
            << plan.groups << " volumes at once, after a cancelled run";
    }
}

// The work around each volume runs on its engine's thread: samplesOf gives
// what the engine filters (here the series backwards, copied into memory of
// the engine's own, so that a buffer reused before its volume is finished
// shows), finished sees each volume's complete output once, at its place.
// A failure in either stops the series and passes on; the engines stay
// usable.
TEST(SeriesEngine, VolumeWorkMakesEachVolumesSamplesAndFinishesEachOutputOnce) {
    const Extents e{9, 8, 7};
    const FilterParameters parameters{2, 1, 1.5};
    const std::size_t voxels = static_cast<std::size_t>(e.nx) * e.ny * e.nz;
    const std::vector<Content> contents{Content::structured, Content::special, Content::allNaN, Content::structured,
                                        Content::allZero, Content::structured, Content::special};
    const std::int64_t volumeCount = static_cast<std::int64_t>(contents.size());
    const std::vector<double> series = makeSeries(e, contents);
    std::vector<double> backwards;
    for (std::int64_t t = volumeCount - 1; t >= 0; --t)
        backwards.insert(backwards.end(), series.begin() + static_cast<std::ptrdiff_t>(t * voxels),
                         series.begin() + static_cast<std::ptrdiff_t>((t + 1) * voxels));
    const PlainEstimator estimator = PlainEstimator::forFilterStrength(parameters.filterStrength);
    const std::vector<double> expected = volumeByVolume(e, parameters, estimator, backwards, nullptr);
    for (const SeriesPlan plan : {SeriesPlan{1, 1}, SeriesPlan{3, 7}, SeriesPlan{7, 7}, SeriesPlan{5, 15}}) {
        const std::string name = std::to_string(plan.groups) + " volumes at once on " + std::to_string(plan.threads) +
                                 " threads";
        SeriesEngine<PlainEstimator> engine(e, parameters, estimator, plan);
        std::vector<std::vector<double>> own(static_cast<std::size_t>(plan.groups), std::vector<double>(voxels));
        std::vector<std::int64_t> running(static_cast<std::size_t>(plan.groups), -1);
        std::vector<int> finishedTimes(contents.size(), 0);
        std::vector<double> seen(series.size(), -3.0), output(series.size(), -3.0);
        std::atomic<int> started{0};
        std::atomic<bool> wrongGroup{false}, wrongPlace{false};
        std::int64_t failAt = -1;
        SeriesVolumeWork work;
        work.samplesOf = [&](std::int64_t volume, int group) -> const double* {
            ++started;
            std::int64_t& current = running[static_cast<std::size_t>(group)];
            if (current != -1) wrongGroup = true;  // its last volume is not finished
            current = volume;
            const auto from = backwards.begin() + static_cast<std::ptrdiff_t>(volume * voxels);
            std::copy(from, from + static_cast<std::ptrdiff_t>(voxels), own[static_cast<std::size_t>(group)].begin());
            return own[static_cast<std::size_t>(group)].data();
        };
        work.finished = [&](std::int64_t volume, int group, double* volumeOutput) {
            std::int64_t& current = running[static_cast<std::size_t>(group)];
            if (current != volume) wrongGroup = true;
            current = -1;
            if (volumeOutput != output.data() + volume * voxels) wrongPlace = true;
            ++finishedTimes[static_cast<std::size_t>(volume)];
            std::copy(volumeOutput, volumeOutput + voxels, seen.begin() + static_cast<std::ptrdiff_t>(volume * voxels));
            if (volume == failAt) throw std::runtime_error("volume " + std::to_string(volume) + " cannot be written");
        };
        engine.run(nullptr, output.data(), volumeCount, {}, nullptr, nullptr, &work);
        EXPECT_TRUE(testing::bitwiseEqual(expected, output)) << name;
        EXPECT_TRUE(testing::bitwiseEqual(expected, seen)) << name << ": an output seen before it was complete";
        EXPECT_EQ(finishedTimes, std::vector<int>(contents.size(), 1)) << name;
        EXPECT_FALSE(wrongGroup) << name << ": an engine's memory given to a volume before its last was finished";
        EXPECT_FALSE(wrongPlace) << name;

        // A volume that cannot be finished: the error passes on, and one
        // engine alone starts no volume after it (several may have started
        // theirs while it was being finished).
        failAt = 1;
        started = 0;
        try {
            engine.run(nullptr, output.data(), volumeCount, {}, nullptr, nullptr, &work);
            ADD_FAILURE() << name << ": the failure was not passed on";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "volume 1 cannot be written") << name;
        }
        if (plan.groups == 1) {
            EXPECT_EQ(started.load(), 2) << name << ": volumes started after the failure";
        }
        failAt = -1;
        std::fill(running.begin(), running.end(), -1);
        std::fill(output.begin(), output.end(), -3.0);
        engine.run(nullptr, output.data(), volumeCount, {}, nullptr, nullptr, &work);
        EXPECT_TRUE(testing::bitwiseEqual(expected, output)) << name << ": after a failed run";
    }
}

TEST(SeriesEngine, AThreadThatCannotStartStopsEveryStartedThreadAndPassesTheError) {
    // Three engines of 3, 2 and 2 threads: the series starts its own 2, then
    // the engines 2 + 1 + 1 from three threads at once, in no set order. A
    // failure among the series' own makes no engine; one in an engine lets
    // the other engines finish being made, and then all of them go.
    // A started thread left running would end the test program (a joinable
    // std::thread destroyed) or hang it.
    for (const int failingStart : {0, 1, 2, 4, 5}) {
        std::atomic<int> starts{0};
        const ThreadStarter starter = [&](std::function<void()> body) {
            if (starts++ == failingStart)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
        EXPECT_THROW(SeriesEngine<PlainEstimator>({9, 8, 7}, {2, 1, 1.0}, {}, {3, 7}, starter), std::system_error)
            << "start " << failingStart;
        if (failingStart < 2) {
            EXPECT_EQ(starts.load(), failingStart + 1) << "start " << failingStart;
        } else {
            EXPECT_GE(starts.load(), failingStart + 1) << "start " << failingStart;
            EXPECT_LE(starts.load(), 6) << "start " << failingStart;
        }
    }
    for (const SeriesPlan plan : {SeriesPlan{0, 3}, SeriesPlan{4, 3}}) {
        try {
            SeriesEngine<PlainEstimator> engine({9, 8, 7}, {2, 1, 1.0}, {}, plan);
            ADD_FAILURE() << plan.groups << " groups of " << plan.threads << " threads were planned";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "a series plan needs 1 <= groups <= threads, not " +
                                                     std::to_string(plan.groups) + " groups of " +
                                                     std::to_string(plan.threads) + " threads");
        }
    }
}

}  // namespace
}  // namespace blocknlm
