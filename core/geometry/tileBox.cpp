#include "core/geometry/tileBox.h"

#include <algorithm>

namespace blocknlm {

namespace {

// The side of an output box grown by halo on both sides, within an extent.
int grownSide(int side, std::int64_t halo, int extent) {
    return static_cast<int>(std::min<std::int64_t>(side + 2 * halo, extent));
}

}  // namespace

std::int64_t tileHalo(const FilterParameters& parameters) {
    const std::int64_t p = parameters.patchRadius;
    if (p < 0) return 0;
    const std::int64_t s = parameters.searchRadius;
    if (s <= 0) return p + 1;
    return s + p + std::max<std::int64_t>(p, 1);
}

TileBox tileInputBox(Extents volume, const TileBox& outputBox, const FilterParameters& parameters) {
    const std::int64_t halo = tileHalo(parameters);
    const auto low = [&](int begin) { return static_cast<int>(std::max<std::int64_t>(0, begin - halo)); };
    const auto high = [&](int end, int extent) { return static_cast<int>(std::min<std::int64_t>(extent, end + halo)); };
    return {low(outputBox.x0), high(outputBox.x1, volume.nx), low(outputBox.y0), high(outputBox.y1, volume.ny),
            low(outputBox.z0), high(outputBox.z1, volume.nz)};
}

Extents largestInputBox(Extents volume, Extents largestTile, const FilterParameters& parameters) {
    const std::int64_t halo = tileHalo(parameters);
    return {grownSide(std::clamp(largestTile.nx, 0, volume.nx), halo, volume.nx),
            grownSide(std::clamp(largestTile.ny, 0, volume.ny), halo, volume.ny),
            grownSide(std::clamp(largestTile.nz, 0, volume.nz), halo, volume.nz)};
}

}  // namespace blocknlm
