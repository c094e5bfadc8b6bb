#include "core/run/noiseLevel.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/run/runPolicy.h"

namespace blocknlm {

namespace {

// visit(at, sigma) for every voxel of box, x fastest, with the map's sigma
// there: each axis's weights worked out once for the box and the columns of
// cells once a row, the same sums as at() makes. A row whose cells are all
// exactly 1 (the air's factors of a run at the global level, away from the
// clear air) goes to ones(at, count) instead: dividing or multiplying by 1
// changes no bit, and most of such a map is 1.
template <class Visit, class Ones>
void forEachVoxel(const NoiseMap& map, const TileBox& box, Visit visit, Ones ones) {
    std::vector<NoiseMap::AxisWeights> alongX(static_cast<std::size_t>(box.x1 - box.x0));
    for (int x = box.x0; x < box.x1; ++x) alongX[static_cast<std::size_t>(x - box.x0)] = map.weightsAlong(0, x);
    // The columns of cells a row's voxels lie between.
    const std::size_t firstColumn = alongX.empty() ? 0 : static_cast<std::size_t>(alongX.front().low);
    const std::size_t lastColumn = alongX.empty() ? 0 : static_cast<std::size_t>(alongX.back().high);
    std::vector<double> columns(static_cast<std::size_t>(map.cells[0]));
    std::size_t at = 0;
    for (int z = box.z0; z < box.z1; ++z) {
        const NoiseMap::AxisWeights wz = map.weightsAlong(2, z);
        for (int y = box.y0; y < box.y1; ++y) {
            const NoiseMap::AxisWeights wy = map.weightsAlong(1, y);
            bool allOnes = true;
            for (int i = 0; i < map.cells[0]; ++i) {
                columns[static_cast<std::size_t>(i)] = map.alongYZ(i, wy, wz);
                const auto column = static_cast<std::size_t>(i);
                if (column >= firstColumn && column <= lastColumn) allOnes = allOnes && columns[column] == 1.0;
            }
            if (allOnes) {
                ones(at, alongX.size());
                at += alongX.size();
                continue;
            }
            for (const NoiseMap::AxisWeights& wx : alongX)
                visit(at++, columns[static_cast<std::size_t>(wx.low)] * (1.0 - wx.fraction) +
                                columns[static_cast<std::size_t>(wx.high)] * wx.fraction);
        }
    }
}

}  // namespace

void divideByNoiseMap(const NoiseMap& map, const TileBox& box, const double* samples, double* view) {
    forEachVoxel(
        map, box, [&](std::size_t at, double sigma) { view[at] = filteredSample(samples[at]) / sigma; },
        [&](std::size_t at, std::size_t count) {
            for (std::size_t i = at; i < at + count; ++i) view[i] = filteredSample(samples[i]);
        });
}

void divideVolumesByNoiseMap(const NoiseMap& map, const double* samples, std::int64_t volumeCount, double* view) {
    const TileBox whole{0, map.volume.nx, 0, map.volume.ny, 0, map.volume.nz};
    const auto voxels = static_cast<std::size_t>(whole.voxels());
    for (std::int64_t t = 0; t < volumeCount; ++t)
        divideByNoiseMap(map, whole, samples + static_cast<std::size_t>(t) * voxels, view + static_cast<std::size_t>(t) * voxels);
}

void multiplyVolumesByNoiseMap(const NoiseMap& map, double* values, std::int64_t volumeCount) {
    const TileBox whole{0, map.volume.nx, 0, map.volume.ny, 0, map.volume.nz};
    const auto voxels = static_cast<std::size_t>(whole.voxels());
    for (std::int64_t t = 0; t < volumeCount; ++t) multiplyByNoiseMap(map, whole, values + static_cast<std::size_t>(t) * voxels);
}

std::string unjudgedSpreadReason(const NoiseMapEstimate& estimate) {
    if (estimate.spreadJudged()) return "";
    if (estimate.objectCells == 0)
        return "the object spans no cell of the map with an estimate of its own, too few to tell a varying noise "
               "from a uniform one";
    return "the object spans only " + std::to_string(estimate.objectCells) + " cells of the map, too few to tell a " +
           "varying noise from a uniform one";
}

bool needsFilterView(const SampleSummary& summary, const NoiseMap* map) { return map || summary.nonFinite > 0; }

void fillFilterView(const double* samples, std::size_t count, std::int64_t volumeCount, const NoiseMap* map,
                    double* view) {
    if (map) divideVolumesByNoiseMap(*map, samples, volumeCount, view);
    else makeFilterView(samples, count, view);
}

SampleSummary summaryAsFiltered(const SampleSummary& summary, const NoiseMap* map) {
    SampleSummary filtered = summary;
    if (map && !map->empty()) {
        const double smallest = *std::min_element(map->sigma.begin(), map->sigma.end());
        filtered.largestMagnitude = summary.largestMagnitude / smallest;
        filtered.lowest = summary.lowest / smallest;
    }
    return filtered;
}

SampleSummary resultBoundUnderMap(const SampleSummary& summary, const NoiseMap* map) {
    SampleSummary bound = summary;
    if (map && !map->empty()) {
        const auto [lowest, highest] = std::minmax_element(map->sigma.begin(), map->sigma.end());
        bound.largestMagnitude = summary.largestMagnitude * (*highest / *lowest);
    }
    return bound;
}

void multiplyByNoiseMap(const NoiseMap& map, const TileBox& box, double* values) {
    forEachVoxel(
        map, box, [&](std::size_t at, double sigma) { values[at] = values[at] * sigma; },
        [](std::size_t, std::size_t) {});
}

}  // namespace blocknlm
