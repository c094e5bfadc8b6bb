// Times the reference core, the engine on one thread and the engine on every
// available core on the same phantoms, checks that all three agree to the
// bit, and prints a table of times and ratios.
//
//   engine_benchmark [--quick] [--skip-reference] [--threads N] [--size NX,NY,NZ] [--repeat N]
//                    [--patch-radius P] [--candidates] [--integer] [--integer-scale K]
//                    [--half-offset] [--plugin kestal|brenvik] [--accounting]
//
// --quick runs only the 128^3 phantom; --skip-reference leaves out the slow
// reference core; --threads sets the core count of the last column; --size
// runs one phantom of that size instead (for profiling); --repeat sets how
// many runs of the engine the shortest time is taken from (default 3; the
// reference core runs once); --patch-radius sets the patch radius (default
// 1); --candidates also counts the candidates that pass the preselection and
// prints the engine's time per accepted candidate on one thread; --integer
// filters the phantom times 8, rounded to integers, as a scanner's samples
// are, with sigma times 8; --integer-scale K (implies --integer) scales by K
// instead, to reach the integer path's wider ranges (the phantom's samples
// reach about 115, so K = 80 passes 8918, 180 passes 20724, 290 passes
// 32767; the table's heading gives the range); --half-offset adds 0.5 to
// those integers, which leaves every difference as it was but puts the
// engine on the double distances, to compare the two paths on the same
// data; --plugin runs that plug-in's estimator alone
// (bench/candidateInstructions.sh counts its instructions); --accounting
// prints, for the shortest run on one thread and on all the cores, where its
// time went (RunAccounting, core/engine/blockEngine.h): each pass's share of
// the wall time, the cores the process was given (its processor time over
// the wall time) and how often the kernel took a core from one of its
// threads; and the share of the workers' time in the block pass that they
// ran, waited for a free slot of the ring, or spent otherwise (runnable but
// preempted, or waiting for the ring's lock). Where the machine is shared,
// these tell what the wall time alone cannot: whether the engine waited on
// itself or on the machine.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "core/engine/avx2Kernels.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/workerPool.h"
#include "core/filterDefinitions.h"
#include "core/reference/denoiseVolume.h"
#include "synthetic/phantom.h"

namespace {

using Clock = std::chrono::steady_clock;

// The shortest of several runs: on a shared machine the others measure
// the neighbours as much as the code.
int repetitions = 3;
int patchRadius = 1;
bool countCandidates = false;
bool integerData = false;
double integerScale = 8.0;
bool halfOffset = false;
const char* onlyPlugin = nullptr;
bool printAccounting = false;

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// How often the kernel has taken a core from one of the process's threads
// while it could still run.
long preemptions() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nivcsw;
}

// The shortest run, with its accounting and the processor
// time the whole process was given meanwhile.
struct AccountedRun {
    double seconds = 0.0;
    double processorSeconds = 0.0;
    long preempted = 0;  // times a thread lost its core while it could run
    blocknlm::RunAccounting accounting;
};

template <class Engine>
AccountedRun shortestAccountedRun(Engine& engine, const double* input, double* output) {
    AccountedRun best;
    for (int run = 0; run < repetitions; ++run) {
        const double processorStart = processSeconds();
        const long preemptionsBefore = preemptions();
        const auto start = Clock::now();
        engine.run(input, output);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (run == 0 || seconds < best.seconds)
            best = {seconds, processSeconds() - processorStart, preemptions() - preemptionsBefore,
                    engine.lastRunAccounting()};
    }
    return best;
}

void printAccounts(const AccountedRun& run, int cores) {
    const blocknlm::RunAccounting& a = run.accounting;
    const double workers = a.workerBlockSeconds > 0.0 ? a.workerBlockSeconds : 1.0;
    const double blockShare = a.blockSeconds * cores > 0.0 ? a.workerBlockSeconds / (a.blockSeconds * cores) : 0.0;
    std::printf("|          | %dT passes: statistics %.1f %%, blocks %.1f %%, output %.1f %% of %.3f s; %.1f cores given, "
                "%ld preemptions |\n",
                cores, 100.0 * a.statisticsSeconds / run.seconds, 100.0 * a.blockSeconds / run.seconds,
                100.0 * a.outputSeconds / run.seconds, run.seconds, run.processorSeconds / run.seconds,
                run.preempted);
    std::printf("|          | %dT block pass: running %.1f %%, slot waits %.1f %% (%lld), runnable or idle %.1f %%; "
                "workers in it %.1f %% of its wall time |\n",
                cores, 100.0 * a.workerProcessorSeconds / workers, 100.0 * a.slotWaitSeconds / workers,
                static_cast<long long>(a.slotWaits),
                100.0 * (a.workerBlockSeconds - a.workerProcessorSeconds - a.slotWaitSeconds) / workers,
                100.0 * blockShare);
}

// The candidates of every block of the grid whose centre passes the
// preselection, counted from the engine's own statistics maps.
template <class Estimator>
long long acceptedCandidates(const blocknlm::BlockEngine<Estimator>& engine, int nx, int ny, int nz, int searchRadius) {
    const double* means = engine.localMeans();
    const double* variances = engine.localVariances();
    long long accepted = 0;
    for (int z = 0; z < nz; z += 2)
        for (int y = 0; y < ny; y += 2)
            for (int x = 0; x < nx; x += 2) {
                const std::int64_t centre = blocknlm::voxelIndex(x, y, z, nx, ny);
                if (!blocknlm::centrePassesPreselection(means[centre], variances[centre])) continue;
                for (int cz = std::max(0, z - searchRadius); cz <= std::min(nz - 1, z + searchRadius); ++cz)
                    for (int cy = std::max(0, y - searchRadius); cy <= std::min(ny - 1, y + searchRadius); ++cy)
                        for (int cx = std::max(0, x - searchRadius); cx <= std::min(nx - 1, x + searchRadius); ++cx) {
                            const std::int64_t c = blocknlm::voxelIndex(cx, cy, cz, nx, ny);
                            if (c != centre && blocknlm::candidatePassesPreselection(means[centre], variances[centre],
                                                                                     means[c], variances[c]))
                                ++accepted;
                        }
            }
    return accepted;
}

template <class Work>
double secondsOf(Work work, int runs = repetitions) {
    double best = 0.0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (run == 0 || seconds < best) best = seconds;
    }
    return best;
}

template <class Estimator>
void benchmark(const char* name, const blocknlm::Phantom& phantom, std::array<int, 3> extents, bool runReference,
               int cores) {
    const int nx = extents[0], ny = extents[1], nz = extents[2];
    const blocknlm::FilterParameters parameters{5, patchRadius, phantom.sigma};
    const Estimator estimator = Estimator::forFilterStrength(phantom.sigma);
    std::vector<double> referenceOut(phantom.noisy.size()), oneOut(phantom.noisy.size()), allOut(phantom.noisy.size());
    double referenceSeconds = 0.0;
    if (runReference) {
        const blocknlm::ConstVolume input{phantom.noisy.data(), nx, ny, nz};
        const blocknlm::Volume output{referenceOut.data(), nx, ny, nz};
        referenceSeconds =
            secondsOf([&] { blocknlm::reference::denoiseVolume<Estimator>(input, 5, patchRadius, phantom.sigma, output); }, 1);
    }
    blocknlm::BlockEngine<Estimator> one({nx, ny, nz}, parameters, estimator, 1);
    const AccountedRun oneRun = shortestAccountedRun(one, phantom.noisy.data(), oneOut.data());
    const double oneSeconds = oneRun.seconds;
    blocknlm::BlockEngine<Estimator> all({nx, ny, nz}, parameters, estimator, cores);
    const AccountedRun allRun = shortestAccountedRun(all, phantom.noisy.data(), allOut.data());
    const double allSeconds = allRun.seconds;

    const bool same = std::memcmp(oneOut.data(), allOut.data(), oneOut.size() * sizeof(double)) == 0 &&
                      (!runReference ||
                       std::memcmp(oneOut.data(), referenceOut.data(), oneOut.size() * sizeof(double)) == 0);
    char size[64];
    std::snprintf(size, sizeof size, "%dx%dx%d", nx, ny, nz);
    if (runReference)
        std::printf("| %-8s | %-11s | %9.2f | %9.2f | %9.2f | %8.1fx | %8.1fx | %9.2f | %-9s |\n", name, size,
                    referenceSeconds, oneSeconds, allSeconds, referenceSeconds / oneSeconds, oneSeconds / allSeconds,
                    oneSeconds / allSeconds / cores, same ? "yes" : "NO");
    else
        std::printf("| %-8s | %-11s | %9s | %9.2f | %9.2f | %9s | %8.1fx | %9.2f | %-9s |\n", name, size, "-",
                    oneSeconds, allSeconds, "-", oneSeconds / allSeconds, oneSeconds / allSeconds / cores,
                    same ? "yes" : "NO");
    if (integerData)
        std::printf("|          | %s: %s |\n", name, one.integerDistances() ? "integer distances" : "double distances");
    if (countCandidates) {
        const long long accepted = acceptedCandidates(one, nx, ny, nz, 5);
        std::printf("|          | %lld accepted candidates: %.2f ns each on one thread |\n", accepted,
                    oneSeconds * 1e9 / static_cast<double>(accepted));
    }
    if (printAccounting) {
        printAccounts(oneRun, 1);
        printAccounts(allRun, cores);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, runReference = true;
    std::vector<std::array<int, 3>> sizes = {{128, 128, 128}};
    int cores = blocknlm::availableCores();
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--skip-reference")) runReference = false;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) cores = std::stoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repetitions = std::max(1, std::stoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--patch-radius") && i + 1 < argc) patchRadius = std::stoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--candidates")) countCandidates = true;
        else if (!std::strcmp(argv[i], "--integer")) integerData = true;
        else if (!std::strcmp(argv[i], "--half-offset")) halfOffset = true;
        else if (!std::strcmp(argv[i], "--accounting")) printAccounting = true;
        else if (!std::strcmp(argv[i], "--integer-scale") && i + 1 < argc) {
            integerData = true;
            integerScale = std::stod(argv[++i]);
        }
        else if (!std::strcmp(argv[i], "--plugin") && i + 1 < argc) onlyPlugin = argv[++i];
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            std::array<int, 3> size{};
            if (std::sscanf(argv[++i], "%d,%d,%d", &size[0], &size[1], &size[2]) != 3) return 2;
            sizes = {size};
            quick = true;
        }
        else {
            std::fprintf(stderr, "usage: engine_benchmark [--quick] [--skip-reference] [--threads N] [--size NX,NY,NZ] [--repeat N] "
                         "[--patch-radius P] [--candidates] [--integer] [--integer-scale K] [--half-offset] [--plugin kestal|brenvik] "
                         "[--accounting]\n");
            return 2;
        }
    }
    char scaled[64] = "";
    if (integerData) std::snprintf(scaled, sizeof scaled, " times %g, rounded to integers", integerScale);
    std::printf("Search radius 5, patch radius %d, strength = sigma of a 3 %% Rician phantom%s; %d cores;\n"
                "engine times are the shortest of %d runs; %s (BLOCKNLM_KERNELS=sse2 or avx2 chooses).\n\n",
                patchRadius, scaled, cores, repetitions, blocknlm::engineDetail::kernelChoice().reason);
    std::printf("| plug-in  | volume      | reference | engine 1T | engine %2dT | engine/ref | %2dT/1T   | per core  | identical |\n",
                cores, cores);
    std::printf("|----------|-------------|-----------|-----------|-----------|-----------|-----------|-----------|-----------|\n");
    if (!quick) sizes.push_back({181, 217, 181});
    for (const auto& s : sizes) {
        blocknlm::Phantom phantom = blocknlm::makePhantom({s[0], s[1], s[2], 3.0, 1});
        if (integerData) {
            for (double& v : phantom.noisy) v = std::nearbyint(integerScale * v) + (halfOffset ? 0.5 : 0.0);
            phantom.sigma = integerScale * phantom.sigma;
            const auto [lowest, highest] = std::minmax_element(phantom.noisy.begin(), phantom.noisy.end());
            std::printf("|          | %dx%dx%d: samples %.0f to %.0f |\n", s[0], s[1], s[2], *lowest, *highest);
        }
        if (!onlyPlugin || !std::strcmp(onlyPlugin, "kestal"))
            benchmark<blocknlm::PlainEstimator>("kestal", phantom, s, runReference, cores);
        if (!onlyPlugin || !std::strcmp(onlyPlugin, "brenvik"))
            benchmark<blocknlm::RicianEstimator>("brenvik", phantom, s, runReference, cores);
    }
    return 0;
}
