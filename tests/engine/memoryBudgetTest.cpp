// The memory estimate must agree with what the engine really allocates, and
// the available memory must be read from the kernel's and the cgroups' own
// files. This program replaces the global operator new to count the bytes the
// engine asks for, which is why it is a test program of its own. For tiles
// it catches work memory that grows with the volume rather than with the
// tile, and a tile run that allocates.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "core/engine/ricianBlockEngine.h"
#include "core/engine/engineLayout.h"
#include "core/engine/engineMemory.h"
#include "core/memoryBudget.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/tileEngine.h"
#include "support/countedAllocations.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

struct BudgetCase {
    const char* name;
    Extents volume;
    std::optional<Extents> largestTile;  // the tile engine's largest tile; none for the whole-volume engine
    int searchRadius, patchRadius, threads;
};

const BudgetCase budgetCases[] = {
    // The whole-volume engine, small enough to build, varied enough to reach
    // every sizing rule: the r = 1 border patches, pieces of several blocks
    // and of one, a ring bounded by the threads and one bounded by its
    // budget, no ring at all.
    {"the r = 1 border patches, one thread", {12, 12, 12}, {}, 5, 1, 1},
    {"the r = 1 border patches, three threads", {12, 12, 12}, {}, 5, 1, 3},
    {"odd extents, patch radius 2", {33, 20, 9}, {}, 3, 2, 2},
    {"one slice, patch radius 3", {40, 30, 1}, {}, 2, 3, 4},
    {"a patch wider than the volume", {6, 6, 6}, {}, 2, 20, 3},
    {"the ring held to its budget: 15 of the 16 pieces wanted", {5, 5, 5}, {}, 0, 64, 2},
    {"no patch: no ring", {4, 4, 4}, {}, 2, -5, 2},
    {"search radius -2^31", {7, 1, 1}, {}, std::numeric_limits<int>::min(), 1, 2},
    {"an empty volume", {0, 4, 4}, {}, 2, 1, 2},
    // A tile engine, planned once for its largest tile and then run on tiles
    // of every size it admits, anywhere in the volume: run() must not
    // allocate even where a smaller tile's shorter pieces fill its ring
    // differently.
    {"cubic tiles, one thread", {30, 26, 22}, Extents{8, 8, 8}, 2, 1, 1},
    {"thin tiles", {30, 26, 22}, Extents{8, 5, 3}, 3, 1, 3},
    {"tiles past half the volume", {30, 26, 22}, Extents{16, 16, 16}, 1, 2, 4},
    {"a tile larger than the volume: the volume", {12, 10, 8}, Extents{40, 40, 40}, 2, 1, 2},
    {"huge pieces: the ring held to its budget", {9, 9, 9}, Extents{4, 4, 4}, 0, 40, 3},
    {"no patch: no ring", {30, 26, 22}, Extents{8, 8, 8}, 2, -1, 2},
};

std::string extentsText(Extents e) {
    return std::to_string(e.nx) + "x" + std::to_string(e.ny) + "x" + std::to_string(e.nz);
}

// What building an engine allocates (its plan) and, apart, what its runs
// allocate.
struct Allocations {
    std::uint64_t plan = 0, runs = 0;
};

// build(engine) emplaces the engine into an optional held on the stack, which
// allocates nothing beyond what the engine does; runs(engine) then runs it.
template <class Engine, class Build, class Runs>
Allocations allocationsOf(Build build, Runs runs) {
    Allocations counted;
    counted.plan = bytesAllocatedBy([&] {
        std::optional<Engine> engine;
        build(engine);
        counting = false;
        const std::uint64_t planned = countedBytes;
        counted.runs = bytesAllocatedBy([&] { runs(*engine); });
        countedBytes = planned;
        counting = true;
    });
    return counted;
}

// The whole-volume engine (Rician) on the samples, and on the same samples
// rounded, which take the integer path, whose copy of the samples and weight
// memo must be planned too; spread over 0..26000 and 0..65535, the forms with
// 64-bit lanes (the latter at patch radius 3), which must need nothing more.
Allocations wholeVolumeAllocations(const BudgetCase& c, const FilterParameters& parameters, const std::string& name) {
    const auto input = testing::structuredVolume(c.volume.nx, c.volume.ny, c.volume.nz, 1.0, 5);
    std::vector<double> integers(input.samples), wider(input.samples), widest(input.samples);
    for (double& v : integers) v = std::round(8.0 * v);
    if (!input.samples.empty()) {
        const auto [lowest, highest] = std::minmax_element(input.samples.begin(), input.samples.end());
        const double span = *highest - *lowest;
        for (std::size_t i = 0; i < input.samples.size(); ++i) {
            wider[i] = std::round((input.samples[i] - *lowest) / span * 26000.0);
            widest[i] = std::round((input.samples[i] - *lowest) / span * 65535.0);
        }
    }
    std::vector<double> output(input.samples.size());
    bool integerRun = false;
    using Engine = BlockEngine<RicianEstimator>;
    const Allocations counted = allocationsOf<Engine>(
        [&](std::optional<Engine>& engine) { engine.emplace(c.volume, parameters, RicianEstimator{1.0}, c.threads); },
        [&](Engine& engine) {
            engine.run(input.samples.data(), output.data());
            engine.run(integers.data(), output.data());
            integerRun = integerRun || engine.integerDistances();
            engine.run(wider.data(), output.data());
            engine.run(widest.data(), output.data());
        });
    const bool integerForm = c.patchRadius >= 0 && c.patchRadius <= 3 && c.volume.nx > 0;
    EXPECT_EQ(integerRun, integerForm) << name << ": the rounded samples took the wrong path";
    return counted;
}

// The tile engine (plain) on the planned tile and smaller ones, at the
// origin, at odd offsets and at the far corner.
Allocations tileAllocations(const BudgetCase& c, const FilterParameters& parameters) {
    const Extents largest = *c.largestTile;
    const Extents tile{std::min(largest.nx, c.volume.nx), std::min(largest.ny, c.volume.ny),
                       std::min(largest.nz, c.volume.nz)};
    const TileBox boxes[] = {
        {0, tile.nx, 0, tile.ny, 0, tile.nz},
        {c.volume.nx - tile.nx, c.volume.nx, c.volume.ny - tile.ny, c.volume.ny, c.volume.nz - tile.nz, c.volume.nz},
        {1, 2, 3, 4, 1, 2},
        {1, 1 + std::max(1, tile.nx / 2), 1, 1 + std::max(1, tile.ny - 1), 0, tile.nz},
    };
    // The input of any box is a prefix of this one buffer: its values do not
    // matter here, only what the engine allocates.
    std::vector<double> input(static_cast<std::size_t>(c.volume.nx) * c.volume.ny * c.volume.nz, 12.0);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] += static_cast<double>(i % 7) * 0.3;
    std::vector<double> output(input.size());
    using Engine = TileEngine<PlainEstimator>;
    return allocationsOf<Engine>(
        [&](std::optional<Engine>& engine) {
            engine.emplace(c.volume, largest, parameters, PlainEstimator{}, c.threads);
        },
        [&](Engine& engine) {
            for (const TileBox& box : boxes) engine.run(box, input.data(), output.data());
        });
}

// Every buffer must be counted to the byte. Beyond them the estimate allows
// for a few small records, and for each started thread the stack pages it
// touches, which no operator new sees.
TEST(MemoryBudget, TheEstimateIsWhatTheEngineAllocatesAndRunAllocatesNothing) {
    for (const BudgetCase& c : budgetCases) {
        const FilterParameters parameters{c.searchRadius, c.patchRadius, 1.0};
        const std::uint64_t estimate = c.largestTile
                                           ? tileEngineWorkBytes(c.volume, *c.largestTile, parameters, c.threads)
                                           : engineWorkBytes(c.volume, parameters, c.threads);
        const auto startedThreads = static_cast<std::uint64_t>(c.threads - 1);
        const std::uint64_t stacks = startedThreads * engineDetail::threadStackBytes;
        const std::uint64_t bookkeepingSlack =
            engineDetail::planRecordBytes + startedThreads * engineDetail::threadRecordBytes;
        const std::string name = std::string(c.name) + ": " +
                                 (c.largestTile ? "tiles of " + extentsText(*c.largestTile) : extentsText(c.volume)) +
                                 " r" + std::to_string(c.patchRadius) + " on " + std::to_string(c.threads) +
                                 " threads";
        const Allocations counted =
            c.largestTile ? tileAllocations(c, parameters) : wholeVolumeAllocations(c, parameters, name);
        EXPECT_LE(counted.plan, estimate - stacks)
            << name << ": " << (c.largestTile ? "the tile engine" : "the engine") << " allocates more than estimated";
        EXPECT_LE(estimate - stacks - counted.plan, bookkeepingSlack)
            << name << ": the estimate counts what is not there";
        EXPECT_EQ(counted.runs, 0u) << name << ": run() allocated";
    }
}

// Work memory follows the tile, not the volume: the same for a volume of
// 2.4 G voxels as for one just holding the tile and its halo.
TEST(MemoryBudget, TileWorkMemoryDoesNotGrowWithTheVolume) {
    const FilterParameters parameters{5, 1, 1.0};
    const Extents tile{64, 64, 64};
    const int side = 64 + 2 * static_cast<int>(tileHalo(parameters));
    const std::uint64_t small = tileEngineWorkBytes({side, side, side}, tile, parameters, 8);
    EXPECT_EQ(tileEngineWorkBytes({1536, 1536, 1024}, tile, parameters, 8), small) << "a volume of 2.4 G voxels";
    EXPECT_EQ(tileEngineWorkBytes({2147483647, 2147483647, 2147483647}, tile, parameters, 8), small)
        << "a volume of (2^31 - 1)^3 voxels";
    // The four work doubles of the input box dominate: 78^3 voxels here.
    // Beyond them: the box's 2-byte integer copy (0.9 MiB), each worker's
    // scratch (about 0.8 MiB, most of it the weight memo) and the ring of 8
    // turns of 4 block rows a worker (1.8 MiB), 9.4 MiB in all.
    EXPECT_GE(small, 32ull * side * side * side) << "less than the input box's work doubles";
    EXPECT_LE(small, 32ull * side * side * side + 10ull * 1024 * 1024)
        << "more than 10 MiB beyond the input box's work doubles";
}

struct LargeBudgetCase {
    const char* name;
    Extents extents;
    int patchRadius, threads;
    std::uint64_t atLeast;  // what such a run was seen to take
    std::uint64_t atMost;
};

// Runs far too large to build in a test: the estimate must cover what they
// were seen to take, and must saturate instead of wrapping.
TEST(MemoryBudget, HugePatchesAreEstimatedInFullAndSaturate) {
    constexpr std::uint64_t gigabyte = 1000000000, unlimited = std::numeric_limits<std::uint64_t>::max();
    const LargeBudgetCase cases[] = {
        // 601^3 doubles for the patch offsets, two patches and the one ring piece: past 6.8 GB.
        {"patches of 601^3 voxels, one thread", {12, 12, 12}, 300, 1, 6800000000, 7 * gigabyte},
        {"patches of 601^3 voxels, two threads", {12, 12, 12}, 300, 2, 10 * gigabyte, 11 * gigabyte},
        {"the largest patch on the most threads", {3, 3, 3}, 644, 1024, 30000 * gigabyte, 40000 * gigabyte},
        {"patch radius 2^30 saturates", {8, 8, 8}, 1 << 30, 1, unlimited, unlimited},
        {"patch radius 2^31 - 1 on 1024 threads saturates", {8, 8, 8}, std::numeric_limits<int>::max(), 1024,
         unlimited, unlimited},
    };
    for (const LargeBudgetCase& c : cases) {
        const std::uint64_t estimate = engineWorkBytes(c.extents, {5, c.patchRadius, 1.0}, c.threads);
        EXPECT_GE(estimate, c.atLeast) << c.name << ": r" << c.patchRadius << " on " << c.threads;
        EXPECT_LE(estimate, c.atMost) << c.name << ": r" << c.patchRadius << " on " << c.threads;
    }
}

// A directory tree standing in for "/": the files given, nothing else.
class FakeRoot {
public:
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        char pattern[] = "/tmp/blocknlm-memory-XXXXXX";
        root = mkdtemp(pattern) ? pattern : "";
        for (const auto& [path, text] : files) {
            const std::filesystem::path file = root + path;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
    }
    ~FakeRoot() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    std::string root;
};

const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:         9000000 kB\nMemAvailable:   12000000 kB\n";
constexpr std::uint64_t memAvailable = 12000000ull * 1024;

struct AvailableCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> expected;
};

TEST(AvailableMemory, IsMemAvailableBoundedByEveryCgroupLimitOnThePath) {
    const AvailableCase cases[] = {
        {"MemAvailable alone", {{"/proc/meminfo", meminfo}}, memAvailable},
        {"nothing readable", {}, std::nullopt},
        {"no MemAvailable line", {{"/proc/meminfo", "MemTotal: 16000000 kB\n"}}, std::nullopt},
        {"cgroup v2 limit below",
         {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/memory.max", "4294967296\n"}, {"/sys/fs/cgroup/job/memory.current", "1073741824\n"}},
         3221225472},
        {"cgroup v2 without a limit",
         {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/memory.max", "max\n"},
          {"/sys/fs/cgroup/job/memory.current", "1073741824\n"}},
         memAvailable},
        {"cgroup v2 limit on a parent",
         {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/batch/job\n"},
          {"/sys/fs/cgroup/batch/memory.max", "2147483648\n"}, {"/sys/fs/cgroup/batch/memory.current", "1073741824\n"},
          {"/sys/fs/cgroup/batch/job/memory.max", "max\n"}},
         1073741824},
        {"cgroup v2 usage above its limit",
         {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/memory.max", "1000\n"},
          {"/sys/fs/cgroup/job/memory.current", "5000\n"}},
         0},
        {"cgroup v2 limit without MemAvailable",
         {{"/proc/self/cgroup", "0::/job\n"}, {"/sys/fs/cgroup/job/memory.max", "1048576\n"}}, 1048576},
        {"cgroup v1 limit below",
         {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "5:cpuacct,cpu:/\n4:memory:/job\n"},
          {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "2147483648\n"},
          {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "536870912\n"}},
         1610612736},
        {"cgroup v1 group outside the container's mount",
         {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "4:memory:/host/container\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "8589934592\n"},
          {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "4294967296\n"}},
         4294967296},
        {"cgroup v1 without a limit",
         {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "4:memory:/\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "293003264\n"}},
         memAvailable},
    };
    for (const AvailableCase& c : cases) {
        const FakeRoot fake(c.files);
        ASSERT_FALSE(fake.root.empty());
        EXPECT_EQ(availableMemoryBytesUnder(fake.root), c.expected) << c.name;
    }
}

// Under `ulimit -v` the process can map no more than its limit, whatever
// MemAvailable says: a run planned beyond it would fail part-way.
TEST(AvailableMemory, IsBoundedByTheAddressSpaceLimit) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ifstream status("/proc/self/status");
        std::string line;
        std::uint64_t mapped = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
        const rlimit limit{mapped + (64u << 20), mapped + (64u << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        const std::optional<std::uint64_t> available = availableMemoryBytes();
        _exit(available && *available <= (64u << 20) && *available > (32u << 20) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the available memory ignores RLIMIT_AS";
}

TEST(AvailableMemory, SizesReadInBinaryUnitsToThreeFigures) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},           {1023, "1023 bytes"},
        {1024, "1.00 KiB"},      {52428, "51.2 KiB"},     {536870912, "512 MiB"},
        {7463162880, "6.95 GiB"}, {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(memorySizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace blocknlm
