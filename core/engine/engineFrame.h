// Where the engine's core (blockEngineImpl.h) works: the frame an engine
// places it on (the whole volume, or a tile's input box with the block grid
// over it and the box to assemble), the geometry set from that frame, the
// grid's pieces and the slabs of its passes over the box. None of it depends
// on the estimator or on the thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/engine/engineLayout.h"
#include "core/engine/patchGeometry.h"
#include "core/geometry/tileBox.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm::engineDetail {

// Where one run of the core works, as an engine places it: setFrame derives
// the core's FrameGeometry from it.
struct EngineFrame {
    Extents box;  // the box the kernels see as their volume: the volume, or a tile's input box
    int gridX = 0, gridY = 0, gridZ = 0;  // box coordinates of the first block centre
    TileBox output;  // the box to assemble, in box coordinates
};

// The blocks of one piece of the grid: a run of block columns of one block row.
struct PieceRange {
    int firstBlockX, blockXEnd, y, z;
};

// Where the core works: the frame's box with its strides, the patch over it
// and the block grid, set for each frame (once for BlockEngine, per tile for
// TileEngine) and constant during a run. Setting a frame allocates nothing:
// the offsets are sized once, for the planned patch.
struct FrameGeometry {
    Extents extents;  // of the frame's box
    std::int64_t voxels = 0;
    std::vector<std::int64_t> patchOffsets;  // memory order dz, dy, dx, in the frame's box
    std::vector<std::int64_t> neighbourOffsets;  // statistics order dy, dx, dz
    PatchGeometry patch;  // reads patchOffsets, so a copy would point into its original: not copyable

    std::int64_t interiorReach = 0;  // s + p: how far an interior block's window and patches reach
    int gridX = 0, gridY = 0, gridZ = 0;  // box coordinates of the first block centre
    int blocksX = 0, blocksY = 0, blocksZ = 0;
    std::int64_t totalBlocks = 0;
    int blocksPerPiece = 1;
    int piecesPerRow = 1;
    TileBox outputBox;  // the box to assemble, in box coordinates

    explicit FrameGeometry(const EngineLayout& planned)
        : patchOffsets(static_cast<std::size_t>(planned.patchLength)), neighbourOffsets(27) {}
    FrameGeometry(const FrameGeometry&) = delete;
    FrameGeometry& operator=(const FrameGeometry&) = delete;

    // The frame's box and grid, with a layout (gridLayout) whose patch is the
    // planned one.
    void set(const EngineFrame& frame, const EngineLayout& layout, const FilterParameters& parameters) {
        const Extents e = frame.box;
        extents = e;
        voxels = layout.voxels;
        const int r = parameters.patchRadius;
        std::size_t k = 0;
        if (r >= 0)  // a negative radius has no patch; -r is not even an int for INT_MIN
            for (int dz = -r; dz <= r; ++dz)
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx)
                        patchOffsets[k++] = dx + e.nx * (dy + static_cast<std::int64_t>(e.ny) * dz);
        k = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                for (int dz = -1; dz <= 1; ++dz)
                    neighbourOffsets[k++] = dx + e.nx * (dy + static_cast<std::int64_t>(e.ny) * dz);
        patch = PatchGeometry{e, static_cast<std::int64_t>(e.nx) * e.ny, r, static_cast<int>(layout.patchLength),
                              patchOffsets.data()};

        // Blocks whose whole window with its patches lies inside the box
        // take the interior path; none does without a window or a patch.
        const std::int64_t searchRadius = parameters.searchRadius;
        interiorReach = searchRadius >= 0 && r >= 0 ? searchRadius + r : std::numeric_limits<std::int64_t>::max() / 4;
        gridX = frame.gridX;
        gridY = frame.gridY;
        gridZ = frame.gridZ;
        blocksX = layout.blocksX;
        blocksY = layout.blocksY;
        blocksZ = layout.blocksZ;
        totalBlocks = layout.totalBlocks;
        blocksPerPiece = layout.blocksPerPiece;
        piecesPerRow = layout.piecesPerRow;
        outputBox = frame.output;
    }

    // Whether the whole search window around (x, y, z), with the patch of
    // every position in it, lies inside the box.
    bool windowInside(int x, int y, int z) const {
        const std::int64_t reach = interiorReach;
        return x - reach >= 0 && x + reach < extents.nx && y - reach >= 0 && y + reach < extents.ny &&
               z - reach >= 0 && z + reach < extents.nz;
    }

    PieceRange pieceRange(std::int64_t piece) const {
        const std::int64_t row = piece / piecesPerRow;
        const int part = static_cast<int>(piece % piecesPerRow);
        const int first = part * blocksPerPiece;
        return {first, std::min(blocksX, first + blocksPerPiece), gridY + static_cast<int>(row % blocksY) * 2,
                gridZ + static_cast<int>(row / blocksY) * 2};
    }
};

// One slab of a pass over the box: rows yBegin to yEnd - 1 of slice z.
struct Slab {
    int z, yBegin, yEnd;
};

// A pass's split of slices z0 to z1 - 1, rows y0 to y1 - 1 of each, into
// slabs of whole rows of one slice (slabRowsFor), numbered slice by slice.
// The split follows the box alone, never the thread count; each voxel of a
// slab is computed as it would be alone, so the workers may take the slabs
// in any order.
struct SlabSplit {
    int z0 = 0, y0 = 0, y1 = 0;
    int rowsPerSlab = 1;
    std::int64_t slabsPerSlice = 0;
    std::int64_t count = 0;

    SlabSplit() = default;
    SlabSplit(int firstSlice, int sliceEnd, int firstRow, int rowEnd, int rowLength)
        : z0(firstSlice), y0(firstRow), y1(rowEnd), rowsPerSlab(slabRowsFor(rowLength, rowEnd - firstRow)) {
        const int rows = rowEnd - firstRow;
        slabsPerSlice = rows > 0 ? (rows + rowsPerSlab - 1) / rowsPerSlab : 0;
        count = sliceEnd > firstSlice ? slabsPerSlice * (sliceEnd - firstSlice) : 0;
    }

    Slab slab(std::int64_t i) const {
        const int z = z0 + static_cast<int>(i / slabsPerSlice);
        const int yBegin = y0 + static_cast<int>(i % slabsPerSlice) * rowsPerSlab;
        return {z, yBegin, std::min(y1, yBegin + rowsPerSlab)};
    }
};

}  // namespace blocknlm::engineDetail
