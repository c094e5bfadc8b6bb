#include "core/engine/tileEngine.h"

#include <algorithm>
#include <string>

#include "core/engine/engineLayout.h"

namespace blocknlm {

namespace {

// The most block centres a tile side of side voxels has along an extent: the
// even coordinates among the side + 2p whose blocks reach it.
int mostBlocks(int side, int patchRadius, int extent) {
    if (patchRadius < 0 || side <= 0) return 0;
    const std::int64_t reach = side + 2 * static_cast<std::int64_t>(patchRadius);
    return static_cast<int>(std::min<std::int64_t>((reach + 1) / 2, (static_cast<std::int64_t>(extent) + 1) / 2));
}

}  // namespace

EngineLayout tileEngineLayout(Extents volume, Extents largestTile, const FilterParameters& parameters, int threads) {
    const Extents tile{std::clamp(largestTile.nx, 0, volume.nx), std::clamp(largestTile.ny, 0, volume.ny),
                       std::clamp(largestTile.nz, 0, volume.nz)};
    const Extents box = largestInputBox(volume, tile, parameters);
    const int r = parameters.patchRadius;
    EngineLayout layout = gridLayout(static_cast<std::int64_t>(box.nx) * box.ny * box.nz, box.nx,
                                     mostBlocks(tile.nx, r, volume.nx), mostBlocks(tile.ny, r, volume.ny),
                                     mostBlocks(tile.nz, r, volume.nz), parameters, threads);
    if (layout.pieceCount > 0) {
        // A tile with shorter rows has shorter pieces, and more of them fit
        // the planned ring, up to one block each.
        const std::int64_t wanted = engineDetail::ringPiecesWanted(layout.workers);
        const std::int64_t ringBlocks = static_cast<std::int64_t>(layout.ringPieces) * layout.blocksPerPiece;
        layout.ringMarks = static_cast<int>(std::min({layout.pieceCount, wanted, ringBlocks}));
    }
    return layout;
}

}  // namespace blocknlm

namespace blocknlm::tileDetail {

std::string extentsText(Extents extents) {
    return std::to_string(extents.nx) + "x" + std::to_string(extents.ny) + "x" + std::to_string(extents.nz);
}

std::string boxText(const TileBox& box) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of
    // "[" + std::to_string(...) once it is inlined.
    std::string text;
    const auto range = [&](int begin, int end) {
        text.append("[").append(std::to_string(begin)).append(", ").append(std::to_string(end)).append(")");
    };
    range(box.x0, box.x1);
    text.append(" x ");
    range(box.y0, box.y1);
    text.append(" x ");
    range(box.z0, box.z1);
    return text;
}

}  // namespace blocknlm::tileDetail
