// Times a tiled run against the whole-volume run on every available core:
// the volume filtered as cubes of one edge, one after another, each tile's
// input box copied out of the volume and its output copied back, as a caller
// that holds the volume elsewhere would. Checks that the stitched volume
// equals the whole run to the bit, and prints the overhead at each edge.
//
//   tile_benchmark [--size N] [--edges A,B,...] [--threads N] [--repeat N]
//
// Defaults: a 256^3 phantom, edges 32, 64 and 128, every available core, the
// shortest of 2 runs. Targets: at most 1.25x the whole run at edge 64 and
// 1.1x at 128.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/tileEngine.h"
#include "core/run/tiledRun.h"
#include "core/engine/workerPool.h"
#include "core/engine/engineMemory.h"
#include "core/memoryBudget.h"
#include "synthetic/phantom.h"

namespace {

using Clock = std::chrono::steady_clock;
using blocknlm::Extents;
using blocknlm::TileBox;

int repetitions = 2;

template <class Work>
double secondsOf(Work work) {
    double best = 0.0;
    for (int run = 0; run < repetitions; ++run) {
        const auto start = Clock::now();
        work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (run == 0 || seconds < best) best = seconds;
    }
    return best;
}

// The volume in memory as the run's box source and sink, timing the copies so
// that the time of the tiles' filter alone can be told from the whole.
class TimedBoxes : public blocknlm::BoxSource, public blocknlm::BoxSink {
public:
    TimedBoxes(Extents e, const double* input, double* output) : boxes(e, input, output) {}
    void readBox(std::int64_t volume, const TileBox& box, double* samples) override {
        const auto start = Clock::now();
        boxes.readBox(volume, box, samples);
        copySeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    void writeBox(std::int64_t volume, const TileBox& box, const double* values) override {
        const auto start = Clock::now();
        boxes.writeBox(volume, box, values);
        copySeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    double copySeconds = 0.0;

private:
    blocknlm::MemoryBoxes boxes;
};

template <class Estimator>
void benchmark(const char* name, const blocknlm::Phantom& phantom, int n, const std::vector<int>& edges, int cores) {
    const Extents e{n, n, n};
    const blocknlm::FilterParameters parameters{5, 1, phantom.sigma};
    const Estimator estimator = Estimator::forFilterStrength(phantom.sigma);
    std::vector<double> input = phantom.noisy, whole(input.size()), tiled(input.size());
    blocknlm::BlockEngine<Estimator> engine(e, parameters, estimator, cores);
    const double wholeSeconds = secondsOf([&] { engine.run(input.data(), whole.data()); });
    std::printf("| %-8s | whole    | %8.2f |       - |       - |         - | %10.1f |\n", name, wholeSeconds,
                blocknlm::engineWorkBytes(e, parameters, cores) / 1048576.0);
    for (int edge : edges) {
        const Extents tile{std::min(edge, n), std::min(edge, n), std::min(edge, n)};
        const bool rician = std::is_same_v<Estimator, blocknlm::RicianEstimator>;
        const blocknlm::TiledRunRequest request{e, 1, parameters, rician, cores, edge, std::nullopt, nullptr};
        double best = 0.0;  // of the shortest run: without the copies of the boxes
        const double tiledSeconds = secondsOf([&] {
            TimedBoxes boxes(e, input.data(), tiled.data());
            const auto start = Clock::now();
            blocknlm::runByTiles(request, boxes, nullptr, boxes);
            const double inside = std::chrono::duration<double>(Clock::now() - start).count() - boxes.copySeconds;
            if (best == 0.0 || inside < best) best = inside;
        });
        const double engineSeconds = best;
        const bool same = std::memcmp(whole.data(), tiled.data(), whole.size() * sizeof(double)) == 0;
        std::printf("| %-8s | %4d^3   | %8.2f | %6.2fx | %6.2fx | %-9s | %10.1f |\n", name, edge, tiledSeconds,
                    tiledSeconds / wholeSeconds, engineSeconds / wholeSeconds, same ? "yes" : "NO",
                    blocknlm::tileEngineWorkBytes(e, tile, parameters, cores) / 1048576.0);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int n = 256, cores = blocknlm::availableCores();
    std::vector<int> edges = {32, 64, 128};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) n = std::stoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) cores = std::stoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repetitions = std::max(1, std::stoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--edges") && i + 1 < argc) {
            edges.clear();
            std::stringstream list(argv[++i]);
            for (std::string edge; std::getline(list, edge, ',');) edges.push_back(std::stoi(edge));
        } else {
            std::fprintf(stderr, "usage: tile_benchmark [--size N] [--edges A,B,...] [--threads N] [--repeat N]\n");
            return 2;
        }
    }
    std::printf("Search radius 5, patch radius 1, strength = sigma of a 3 %% Rician phantom of %d^3; %d cores;\n"
                "times are the shortest of %d runs; tiled times include copying each tile's input box out and\n"
                "its output back (\"engine\": the time inside TileEngine::run alone, against the whole run).\n"
                "Targets: at most 1.25x at edge 64, 1.1x at 128.\n\n",
                n, cores, repetitions);
    std::printf("| plug-in  | tiles    | seconds  | / whole | engine  | identical | work MiB   |\n");
    std::printf("|----------|----------|----------|---------|---------|-----------|------------|\n");
    const blocknlm::Phantom phantom = blocknlm::makePhantom({n, n, n, 3.0, 1});
    benchmark<blocknlm::PlainEstimator>("kestal", phantom, n, edges, cores);
    benchmark<blocknlm::RicianEstimator>("brenvik", phantom, n, edges, cores);
    return 0;
}
