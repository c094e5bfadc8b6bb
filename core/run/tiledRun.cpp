#include "core/run/tiledRun.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/run/filterRun.h"
#include "core/run/noiseLevel.h"
#include "core/run/runPolicy.h"

namespace blocknlm {

struct TileFilter::Plan {
    Extents volume;
    FilterParameters parameters;
    const NoiseMap* noiseMap = nullptr;
    std::optional<TileEngine<PlainEstimator>> plain;
    std::optional<TileEngine<RicianEstimator>> rician;
    std::vector<double> view;  // the input box as the filter sees it
};

namespace {

std::size_t voxelsOf(Extents e) { return static_cast<std::size_t>(e.nx) * e.ny * e.nz; }

// visit(at, from) for every voxel of the output box: its index in the output
// box and in the input box.
template <class Visit>
void forEachOutputVoxel(const TileBox& box, const TileBox& in, Visit visit) {
    const std::size_t boxX = static_cast<std::size_t>(box.x1 - box.x0), boxY = static_cast<std::size_t>(box.y1 - box.y0);
    const std::size_t inX = static_cast<std::size_t>(in.x1 - in.x0), inY = static_cast<std::size_t>(in.y1 - in.y0);
    const std::size_t dx = static_cast<std::size_t>(box.x0 - in.x0), dy = static_cast<std::size_t>(box.y0 - in.y0),
                      dz = static_cast<std::size_t>(box.z0 - in.z0);
    std::size_t at = 0;
    for (std::size_t z = 0; z < static_cast<std::size_t>(box.z1 - box.z0); ++z)
        for (std::size_t y = 0; y < boxY; ++y)
            for (std::size_t x = 0; x < boxX; ++x, ++at) visit(at, ((z + dz) * inY + y + dy) * inX + x + dx);
}

}  // namespace

TileFilter::TileFilter(Extents volume, Extents largestTile, const FilterParameters& parameters, bool rician,
                       int threads, const NoiseMap* noiseMap)
    : plan(std::make_unique<Plan>()) {
    plan->volume = volume;
    // An empty map is no map; one made for another grid would scale the
    // wrong voxels.
    if (noiseMap && !noiseMap->empty()) {
        const Extents grid = noiseMap->volume;
        if (grid.nx != volume.nx || grid.ny != volume.ny || grid.nz != volume.nz)
            throw std::invalid_argument("the noise map lies on a grid of " + std::to_string(grid.nx) + "x" +
                                        std::to_string(grid.ny) + "x" + std::to_string(grid.nz) +
                                        " voxels, not on the volume's " + std::to_string(volume.nx) + "x" +
                                        std::to_string(volume.ny) + "x" + std::to_string(volume.nz));
        plan->noiseMap = noiseMap;
    }
    plan->parameters = parameters;
    const Extents largest{std::min(largestTile.nx, volume.nx), std::min(largestTile.ny, volume.ny),
                          std::min(largestTile.nz, volume.nz)};
    plan->view.resize(voxelsOf(largestInputBox(volume, largest, parameters)));
    withEstimator(rician, parameters.filterStrength, [&](auto estimator) {
        if constexpr (std::is_same_v<decltype(estimator), RicianEstimator>)
            plan->rician.emplace(volume, largest, parameters, estimator, threads);
        else
            plan->plain.emplace(volume, largest, parameters, estimator, threads);
    });
}

TileFilter::~TileFilter() = default;

void TileFilter::filter(const TileBox& outputBox, const double* samples, const std::uint8_t* mask, double* result,
                        const ProgressReport& progress, const CancelFlag* cancel) {
    const TileBox in = tileInputBox(plan->volume, outputBox, plan->parameters);
    const std::size_t inVoxels = static_cast<std::size_t>(in.voxels());
    if (inVoxels > plan->view.size() || outputBox.voxels() == 0) {
        // TileEngine::run refuses a box beyond the plan, before reading anything.
        if (plan->rician) plan->rician->run(outputBox, samples, result, progress, cancel, mask);
        else plan->plain->run(outputBox, samples, result, progress, cancel, mask);
        return;
    }
    const bool anyInside = !mask || std::any_of(mask, mask + inVoxels, [](std::uint8_t v) { return v != 0; });
    if (anyInside) {
        const double* seen = samples;
        if (plan->noiseMap) {
            divideByNoiseMap(*plan->noiseMap, in, samples, plan->view.data());
            seen = plan->view.data();
        } else if (!std::all_of(samples, samples + inVoxels, [](double v) { return std::isfinite(v); })) {
            makeFilterView(samples, inVoxels, plan->view.data());
            seen = plan->view.data();
        }
        if (plan->rician) plan->rician->run(outputBox, seen, result, progress, cancel, mask);
        else plan->plain->run(outputBox, seen, result, progress, cancel, mask);
        if (plan->noiseMap) multiplyByNoiseMap(*plan->noiseMap, outputBox, result);
    }
    // Outside the mask, and at non-finite samples, the input as it was.
    forEachOutputVoxel(outputBox, in, [&](std::size_t at, std::size_t from) {
        if (!anyInside || keepsInputSample(samples[from], mask ? mask + from : nullptr)) result[at] = samples[from];
    });
}

std::int64_t tileCount(const TileBox& region, int tileEdge) {
    const auto along = [&](int begin, int end) { return static_cast<std::int64_t>((end - begin + tileEdge - 1) / tileEdge); };
    return along(region.x0, region.x1) * along(region.y0, region.y1) * along(region.z0, region.z1);
}

void runByTiles(const TiledRunRequest& request, BoxSource& source, MaskSource* mask, BoxSink& sink,
                const ProgressReport& progress, const CancelFlag* cancel) {
    const Extents volume = request.volume;
    const TileBox region = request.region.value_or(TileBox{0, volume.nx, 0, volume.ny, 0, volume.nz});
    const Extents extents = region.extents();
    const Extents largest{std::min(request.tileEdge, extents.nx), std::min(request.tileEdge, extents.ny),
                          std::min(request.tileEdge, extents.nz)};
    TileFilter filter(volume, largest, request.parameters, request.rician, request.threads, request.noiseMap);
    const std::size_t inputVoxels = voxelsOf(largestInputBox(volume, largest, request.parameters));
    std::vector<double> input(inputVoxels);
    std::vector<double> result(voxelsOf(largest));
    std::vector<std::uint8_t> boxMask(mask ? inputVoxels : 0);
    const std::int64_t tilesInAll = tileCount(region, request.tileEdge) * request.volumeCount;
    std::int64_t tilesDone = 0;
    for (std::int64_t t = 0; t < request.volumeCount; ++t)
        for (int z0 = region.z0; z0 < region.z1; z0 += largest.nz)
            for (int y0 = region.y0; y0 < region.y1; y0 += largest.ny) {
                const int z1 = std::min(region.z1, z0 + largest.nz), y1 = std::min(region.y1, y0 + largest.ny);
                for (int x0 = region.x0; x0 < region.x1; x0 += largest.nx) {
                    if (cancel && cancel->load()) return;
                    const TileBox box{x0, std::min(region.x1, x0 + largest.nx), y0, y1, z0, z1};
                    const TileBox in = tileInputBox(volume, box, request.parameters);
                    source.readBox(t, in, input.data());
                    if (mask) mask->readBox(in, boxMask.data());
                    filter.filter(box, input.data(), mask ? boxMask.data() : nullptr, result.data(), {}, cancel);
                    if (cancel && cancel->load()) return;
                    sink.writeBox(t, box, result.data());
                    ++tilesDone;
                    if (progress) progress(tilesDone, tilesInAll);
                }
                sink.rowOfTilesDone(t, TileBox{region.x0, region.x1, y0, y1, z0, z1});
            }
}

namespace {

// copy(boxRow, volumeRow, length) for every x row of box in a volume of
// these extents, volumeIndex volumes in.
template <class Copy>
void forEachRow(Extents volume, std::int64_t volumeIndex, const TileBox& box, Copy copy) {
    std::size_t at = 0;
    const std::size_t length = static_cast<std::size_t>(box.x1 - box.x0);
    for (int z = box.z0; z < box.z1; ++z)
        for (int y = box.y0; y < box.y1; ++y, at += length)
            copy(at, static_cast<std::size_t>(((volumeIndex * volume.nz + z) * volume.ny + y) * volume.nx + box.x0),
                 length);
}

}  // namespace

void MemoryBoxes::readBox(std::int64_t volumeIndex, const TileBox& box, double* out) {
    forEachRow(volume, volumeIndex, box, [&](std::size_t at, std::size_t from, std::size_t length) {
        std::copy(samples + from, samples + from + length, out + at);
    });
}

void MemoryBoxes::writeBox(std::int64_t volumeIndex, const TileBox& box, const double* values) {
    forEachRow(volume, volumeIndex, box, [&](std::size_t at, std::size_t to, std::size_t length) {
        std::copy(values + at, values + at + length, output + to);
    });
}

void MemoryMask::readBox(const TileBox& box, std::uint8_t* out) {
    forEachRow(volume, 0, box, [&](std::size_t at, std::size_t from, std::size_t length) {
        std::copy(inside + from, inside + from + length, out + at);
    });
}

}  // namespace blocknlm
