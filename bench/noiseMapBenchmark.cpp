// What following the local noise map gains and costs, on the phantom.
//
//   noise_map_benchmark [--size N] [--threads N] [--seeds A,B] [--timing-size X,Y,Z] [--no-timing]
//
// Quality: the phantom (default 128^3) with uniform Rician noise of 3 % and
// 9 %, with noise rising from 3 % at the centre to 7.5 % at the scalp
// (--noise-profile rising), and with the bands of a parallel-imaging
// g-factor along y, 3 % (1 + 0.8 |cos(pi y / (ny / 2))|), each denoised four
// ways at s = 5, p = 1: as before the map (h = 1.05 sigma), as the automatic
// level decides, with the map forced, and with the true sigma(x) as its map
// (its cells at the cells' centres). PSNR against the clean phantom, its peak the clean
// phantom's largest sample, over the object (clean > 1) and the whole volume.
// Targets: under rising noise the automatic run gains at least 5 dB on the
// whole volume and loses nothing on the object; under uniform noise it loses
// at most 0.2 dB on the object and 0.6 dB on the whole volume.
//
// Time: a 181x217x181 phantom with rising noise, every available core, the
// whole automatic run (estimate, then filter) with the map against the same
// run at the global level: target at most 1.15x. The two interleaved, the
// shortest of 3 runs each.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/availableCores.h"
#include "core/noise/noiseMap.h"
#include "core/run/noiseLevel.h"
#include "core/run/runPolicy.h"
#include "core/run/tiledRun.h"
#include "synthetic/phantom.h"

namespace {

using namespace blocknlm;
using Clock = std::chrono::steady_clock;

struct Quality {
    double object = 0.0, whole = 0.0;
};

Quality psnr(const std::vector<double>& clean, const std::vector<double>& result) {
    double peak = 0.0;
    for (double v : clean) peak = std::max(peak, std::fabs(v));
    double objectSum = 0.0, wholeSum = 0.0;
    long long objectCount = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const double difference = result[i] / peak - clean[i] / peak;
        wholeSum += difference * difference;
        if (clean[i] > 1.0) {
            objectSum += difference * difference;
            ++objectCount;
        }
    }
    return {-10.0 * std::log10(objectSum / static_cast<double>(objectCount)),
            -10.0 * std::log10(wholeSum / static_cast<double>(clean.size()))};
}

const FrontEndTerms terms{"--strength", "--noise rician", "--noise gaussian", "give --strength", "", "",
                          [](double v) { return std::to_string(v); }, "--noise-level map"};

// The automatic run of the command line at one noise level: the decision,
// then the filter in one piece.
struct Run {
    RunDecision decision;
    std::vector<double> output;
};

Run automaticRun(const std::vector<double>& samples, Extents extents, NoiseLevel level, int threads,
                 const NoiseMap* givenMap = nullptr) {
    Run run;
    RunRequest request;
    request.parameters = {5, 1, 1.0};
    request.noiseLevel = level;
    const VolumeNoiseEstimator estimateOf = [&](std::int64_t, bool rician) {
        return estimateNoise(samples.data(), extents.nx, extents.ny, extents.nz, rician);
    };
    // The global estimate and the map come from one pass, as the front ends make them.
    std::optional<NoiseMapEstimate> mapped;
    const VolumeNoiseMapEstimator mapOf = [&](std::int64_t, bool rician) {
        if (!mapped) mapped = estimateNoiseMap(samples.data(), extents.nx, extents.ny, extents.nz, rician);
        return *mapped;
    };
    const VolumeNoiseEstimator cachedOf = [&](std::int64_t volume, bool rician) {
        return level == NoiseLevel::global ? estimateOf(volume, rician) : mapOf(volume, rician).global;
    };
    if (auto refused = decideRun(request, summarise(samples.data(), samples.size()), extents, 1, {}, cachedOf, terms,
                                 run.decision, &mapOf)) {
        std::fprintf(stderr, "refused: %s\n", refused->reason.c_str());
        std::exit(1);
    }
    run.output.assign(samples.size(), 0.0);
    MemoryBoxes boxes(extents, samples.data(), run.output.data());
    TiledRunRequest tiles;
    tiles.volume = extents;
    tiles.parameters = run.decision.parameters;
    tiles.rician = run.decision.rician;
    tiles.threads = threads;
    tiles.tileEdge = std::max({extents.nx, extents.ny, extents.nz});
    tiles.noiseMap = givenMap && run.decision.usesMap ? givenMap : run.decision.filterMap();
    runByTiles(tiles, boxes, nullptr, boxes);
    return run;
}

// The bands of a parallel-imaging g-factor along y, sigma0 at their
// quietest: Rician noise added to the clean phantom.
double bandsSigma(double sigma0, int ny, int y) {
    return sigma0 * (1.0 + 0.8 * std::fabs(std::cos(std::numbers::pi * y / (ny / 2.0))));
}

std::vector<double> withBands(const Phantom& phantom, int size, double sigma0, int seed) {
    std::vector<double> noisy(phantom.clean.size());
    std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
    std::normal_distribution<double> normal(0.0, 1.0);
    std::size_t i = 0;
    for (int z = 0; z < size; ++z)
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x, ++i) {
                const double sigma = bandsSigma(sigma0, size, y);
                noisy[i] = std::hypot(phantom.clean[i] + sigma * normal(generator), sigma * normal(generator));
            }
    return noisy;
}

// The true sigma(x) as a map: at each cell's centre (between its voxels 3
// and 4 along each axis), the mean of the 8 voxels around it, clamped to the
// volume.
template <class Sigma>
NoiseMap trueMap(Extents extents, Sigma sigmaAt) {
    int cells[3];
    noiseMapCellCounts(extents, cells);
    const int extent[3] = {extents.nx, extents.ny, extents.nz};
    const auto around = [&](int axis, int c, int side) {
        return std::min(c * noiseMapCellEdge + 3 + side, extent[axis] - 1);
    };
    std::vector<double> sigma;
    for (int k = 0; k < cells[2]; ++k)
        for (int j = 0; j < cells[1]; ++j)
            for (int i = 0; i < cells[0]; ++i) {
                double sum = 0.0;
                for (int corner = 0; corner < 8; ++corner)
                    sum += sigmaAt(around(0, i, corner & 1), around(1, j, corner >> 1 & 1), around(2, k, corner >> 2));
                sigma.push_back(sum / 8.0);
            }
    NoiseMapCells made = noiseMapFromCells(extents, cells, std::move(sigma));
    if (!made.failure.empty()) {
        std::fprintf(stderr, "the true map: %s\n", made.failure.c_str());
        std::exit(1);
    }
    return made.map;
}

void qualityTable(int size, int threads, const std::vector<int>& seeds) {
    enum class Noise { uniform, rising, bands };
    struct Row {
        const char* name;
        Noise noise;
        double percent;
    } rows[] = {
        {"uniform 3 %", Noise::uniform, 3.0},
        {"uniform 9 %", Noise::uniform, 9.0},
        {"rising 3 % to 7.5 %", Noise::rising, 3.0},
        {"bands 3 % to 5.4 %", Noise::bands, 3.0},
    };
    std::printf("| noise (%d^3) | seed | spread | automatic takes | before: object / whole | automatic: object / whole "
                "| map forced: object / whole | true sigma(x) map | automatic - before | automatic - true map |\n",
                size);
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows)
        for (int seed : seeds) {
            PhantomSettings settings{size, size, size, row.noise == Noise::bands ? 0.0 : row.percent,
                                     static_cast<std::uint64_t>(seed)};
            if (row.noise == Noise::rising) settings.noiseProfile = NoiseProfile::rising;
            Phantom phantom = makePhantom(settings);
            if (row.noise == Noise::bands) phantom.noisy = withBands(phantom, size, row.percent, seed);
            const Extents extents{size, size, size};
            const NoiseMap truth = trueMap(extents, [&](int x, int y, int z) {
                return row.noise == Noise::bands ? bandsSigma(row.percent, size, y)
                                                 : phantomNoiseSigma(settings, x, y, z);
            });
            const Run before = automaticRun(phantom.noisy, extents, NoiseLevel::global, threads);
            const Run automatic = automaticRun(phantom.noisy, extents, NoiseLevel::automatic, threads);
            const Run forced = automaticRun(phantom.noisy, extents, NoiseLevel::map, threads);
            const Run known = automaticRun(phantom.noisy, extents, NoiseLevel::map, threads, &truth);
            const Quality b = psnr(phantom.clean, before.output), a = psnr(phantom.clean, automatic.output),
                          m = psnr(phantom.clean, forced.output), t = psnr(phantom.clean, known.output);
            std::printf("| %s | %d | %.2f | %s | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %+.2f / %+.2f dB "
                        "| %+.2f / %+.2f dB |\n",
                        row.name, seed, automatic.decision.noiseMap->spread,
                        automatic.decision.usesMap ? "map" : "global", b.object, b.whole, a.object, a.whole, m.object,
                        m.whole, t.object, t.whole, a.object - b.object, a.whole - b.whole, a.object - t.object,
                        a.whole - t.whole);
            std::fflush(stdout);
        }
}

void timing(Extents extents, int threads) {
    PhantomSettings settings{extents.nx, extents.ny, extents.nz, 3.0, 1};
    settings.noiseProfile = NoiseProfile::rising;
    const Phantom phantom = makePhantom(settings);
    // The two levels interleaved, the shortest of 3 runs each, so that the
    // machine's drift between minutes falls on both alike.
    double best[2] = {0.0, 0.0};
    for (int round = 0; round < 3; ++round)
        for (int which = 0; which < 2; ++which) {
            const NoiseLevel level = which == 0 ? NoiseLevel::global : NoiseLevel::map;
            const auto start = Clock::now();
            const Run result = automaticRun(phantom.noisy, extents, level, threads);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (round == 0 || seconds < best[which]) best[which] = seconds;
            if (level == NoiseLevel::map && !result.decision.usesMap) std::fprintf(stderr, "the map was not used\n");
        }
    const double global = best[0], map = best[1];
    std::printf("\n%dx%dx%d, %d threads: global level %.2f s, map %.2f s: %.3fx (target at most 1.15x)\n", extents.nx,
                extents.ny, extents.nz, threads, global, map, map / global);
}

std::vector<int> integers(const std::string& text) {
    std::vector<int> values;
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) values.push_back(std::stoi(part));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    int size = 128, threads = availableCores();
    std::vector<int> seeds{1}, timingSize{181, 217, 181};
    bool withTiming = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--size" && hasValue) size = std::stoi(argv[++i]);
        else if (option == "--threads" && hasValue) threads = std::stoi(argv[++i]);
        else if (option == "--seeds" && hasValue) seeds = integers(argv[++i]);
        else if (option == "--timing-size" && hasValue) timingSize = integers(argv[++i]);
        else if (option == "--no-timing") withTiming = false;
        else {
            std::fprintf(stderr,
                         "usage: noise_map_benchmark [--size N] [--threads N] [--seeds A,B] [--timing-size X,Y,Z] "
                         "[--no-timing]\n");
            return 2;
        }
    }
    qualityTable(size, threads, seeds);
    if (withTiming && timingSize.size() == 3) timing({timingSize[0], timingSize[1], timingSize[2]}, threads);
    return 0;
}
