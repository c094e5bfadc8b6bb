#include "core/run/runPlan.h"

#include <algorithm>
#include <cmath>

#include "core/engine/tileEngine.h"
#include "core/engine/engineMemory.h"
#include "core/memoryBudget.h"

namespace blocknlm {

namespace {

std::uint64_t bytesOf(double bytes) {
    return bytes < 0x1p64 ? static_cast<std::uint64_t>(std::max(0.0, bytes)) : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

double memoryBudget(std::optional<double> requestedBytes, std::optional<std::uint64_t> availableBytes) {
    double budget = requestedBytes && *requestedBytes > 0.0 ? *requestedBytes
                    : availableBytes                       ? 0.75 * static_cast<double>(*availableBytes)
                                                           : std::numeric_limits<double>::infinity();
    if (availableBytes) budget = std::min(budget, static_cast<double>(*availableBytes));
    return budget;
}

double tileRunBytes(Extents volume, int edge, const FilterParameters& parameters, int threads) {
    const Extents tile{std::min(edge, volume.nx), std::min(edge, volume.ny), std::min(edge, volume.nz)};
    const Extents box = largestInputBox(volume, tile, parameters);
    const double inputVoxels = static_cast<double>(box.nx) * box.ny * box.nz;
    const double outputVoxels = static_cast<double>(tile.nx) * tile.ny * tile.nz;
    return 17.0 * inputVoxels + 8.0 * outputVoxels +
           static_cast<double>(tileEngineWorkBytes(volume, tile, parameters, threads));
}

std::optional<RunRefusal> planRun(const RunShape& shape, double onePieceBytes, double budget,
                                  const TileBytes& tileBytes, const FrontEndTerms& terms, RunPlan& plan) {
    plan = RunPlan{};
    const Extents& e = shape.extents;
    const std::int64_t voxels = static_cast<std::int64_t>(e.nx) * e.ny * e.nz;
    // Volumes of a series at once only as far as their engines fit beside
    // the samples; one engine with every thread otherwise.
    plan.series = planSeries(e, shape.parameters, shape.threads, shape.volumeCount,
                             bytesOf(budget - onePieceBytes));
    const double wholeBytes =
        onePieceBytes + static_cast<double>(seriesWorkBytes(e, shape.parameters, plan.series));
    const bool fitsEngine = voxels <= onePieceVoxelLimit;
    if (fitsEngine && wholeBytes <= budget) {
        plan.bytes = wholeBytes;
        return std::nullopt;
    }
    if (!tileBytes) {
        const std::string why = fitsEngine ? "in one piece it needs about " + memorySizeText(bytesOf(wholeBytes)) +
                                                 ", more than the memory budget of " + memorySizeText(bytesOf(budget))
                                           : "its volumes hold more than 2147483647 voxels, which run only by tiles";
        return RunRefusal{RunRefusal::memory, RunRefusal::planning, why + "; " + terms.memoryRemedy};
    }
    for (int edge : tileEdges)
        if (tileBytes(edge) <= budget) {
            plan.byTiles = true;
            plan.tileEdge = edge;
            plan.bytes = tileBytes(edge);
            return std::nullopt;
        }
    return RunRefusal{RunRefusal::memory, RunRefusal::planning,
                      "by tiles it needs at least " + memorySizeText(bytesOf(tileBytes(tileEdges[std::size(tileEdges) - 1]))) +
                          ", more than the memory budget of " + memorySizeText(bytesOf(budget)) + "; " +
                          terms.memoryRemedy};
}

}  // namespace blocknlm
