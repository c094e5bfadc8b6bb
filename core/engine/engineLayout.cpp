#include "core/engine/engineLayout.h"

#include <algorithm>
#include <limits>

#include "core/filterDefinitions.h"
#include "core/saturatingArithmetic.h"

namespace blocknlm {

EngineLayout gridLayout(std::int64_t voxels, int rowLength, int blocksX, int blocksY, int blocksZ,
                        const FilterParameters& parameters, int threads, std::int64_t ringBlockLimit) {
    EngineLayout layout;
    layout.voxels = voxels;
    layout.rowLength = rowLength;
    const std::int64_t r = parameters.patchRadius;
    layout.patchSide = r >= 0 ? 2 * r + 1 : 0;
    // The patch length of every run that validate() admits; beyond
    // maxPatchRadius the cube is no int, and a saturating count tells the
    // memory estimate what such a run would take.
    if (r < 0)
        layout.patchLength = 0;
    else if (r <= maxPatchRadius)
        layout.patchLength = patchLengthFor(parameters.patchRadius);
    else
        layout.patchLength = saturatingProduct(saturatingProduct(layout.patchSide, layout.patchSide), layout.patchSide);
    layout.workers = threads < 1 ? 1 : threads;
    layout.borderPatchLength = engineDetail::borderBatchFor(layout.patchLength) * layout.patchLength;
    if (engineDetail::integerPathFor(layout.patchLength) && voxels > 0)
        layout.weightMemoEntries =
            std::min(engineDetail::maxWeightMemoEntries, voxels / engineDetail::voxelsPerWeightMemoEntry);

    layout.blocksX = blocksX;
    layout.blocksY = blocksY;
    layout.blocksZ = blocksZ;
    layout.totalBlocks = voxels > 0 ? static_cast<std::int64_t>(blocksX) * blocksY * blocksZ : 0;
    if (layout.patchLength == 0 || layout.totalBlocks == 0) return layout;

    const std::int64_t fit = std::max<std::int64_t>(1, engineDetail::pieceDoubles / layout.patchLength);
    layout.blocksPerPiece = static_cast<int>(std::min<std::int64_t>(layout.blocksX, fit));
    layout.piecesPerRow = (layout.blocksX + layout.blocksPerPiece - 1) / layout.blocksPerPiece;
    layout.pieceCount = static_cast<std::int64_t>(layout.piecesPerRow) * layout.blocksY * layout.blocksZ;
    // Room for ringTurnsPerWorker turns of every worker, but no more than the
    // ring budget: with huge patches the workers rather wait for slots.
    // Within a planned ring of ringBlockLimit slots, as many pieces as fit;
    // never fewer than one, which the plan's own piece, at least as long,
    // guarantees.
    const std::int64_t pieceLength = saturatingProduct<std::int64_t>(layout.blocksPerPiece, layout.patchLength);
    const std::int64_t wanted = engineDetail::ringPiecesWanted(layout.workers);
    const std::int64_t affordable =
        ringBlockLimit > 0 ? std::max<std::int64_t>(1, ringBlockLimit / layout.blocksPerPiece)
                           : std::max<std::int64_t>(1, engineDetail::ringBudgetDoubles / pieceLength);
    layout.ringPieces = static_cast<int>(std::min({layout.pieceCount, wanted, affordable}));
    layout.ringMarks = layout.ringPieces;
    return layout;
}

EngineLayout engineLayout(Extents extents, const FilterParameters& parameters, int threads) {
    const std::int64_t voxels = static_cast<std::int64_t>(extents.nx) * extents.ny * extents.nz;
    return gridLayout(voxels, extents.nx > 0 ? extents.nx : 0, (extents.nx + 1) / 2, (extents.ny + 1) / 2,
                      (extents.nz + 1) / 2, parameters, threads);
}

}  // namespace blocknlm
