// TileEngine's implementation for one estimator: the engine's core
// (blockEngineImpl.h) run on one frame per tile. Included only by the
// translation units that instantiate the engines for an estimator.
#pragma once

#include <stdexcept>
#include <string>

#include "core/engine/blockEngineImpl.h"
#include "core/engine/tileEngine.h"

namespace blocknlm {

namespace tileDetail {

std::string boxText(const TileBox& box);
std::string extentsText(Extents extents);

// The block centres of the whole volume's grid whose blocks reach
// [begin, end) along one axis: the even coordinates within patchRadius of
// it, inside the extent. first is the first one's coordinate in the input
// box starting at boxBegin.
struct AxisGrid {
    int first = 0;
    int count = 0;
};

inline AxisGrid axisGrid(int begin, int end, int extent, int patchRadius, int boxBegin) {
    if (patchRadius < 0 || begin >= end) return {};
    std::int64_t low = std::max<std::int64_t>(0, static_cast<std::int64_t>(begin) - patchRadius);
    low += low & 1;
    const std::int64_t high = std::min<std::int64_t>(extent - 1, static_cast<std::int64_t>(end) - 1 + patchRadius);
    if (high < low) return {};
    return {static_cast<int>(low - boxBegin), static_cast<int>((high - low) / 2 + 1)};
}

}  // namespace tileDetail

template <class Estimator>
struct TileEngine<Estimator>::Plan : engineDetail::EngineCore<Estimator> {
    Extents volume;
    Extents largestTile;
    EngineLayout planned;
    int threads;

    Plan(Extents v, Extents tile, FilterParameters p, Estimator est, int workerCount, const ThreadStarter& startThread)
        : Plan(tileEngineLayout(v, tile, p, workerCount), v, tile, p, est, workerCount, startThread) {}

    Plan(const EngineLayout& layout, Extents v, Extents tile, FilterParameters p, Estimator est, int workerCount,
         const ThreadStarter& startThread)
        : engineDetail::EngineCore<Estimator>(layout, p, est, workerCount, startThread),
          volume(v),
          largestTile{std::min(tile.nx, v.nx), std::min(tile.ny, v.ny), std::min(tile.nz, v.nz)},
          planned(layout),
          threads(workerCount) {}

    void check(const TileBox& box) const {
        const bool inVolume = box.x0 >= 0 && box.x0 <= box.x1 && box.x1 <= volume.nx && box.y0 >= 0 &&
                              box.y0 <= box.y1 && box.y1 <= volume.ny && box.z0 >= 0 && box.z0 <= box.z1 &&
                              box.z1 <= volume.nz;
        if (!inVolume)
            throw std::invalid_argument("tile " + tileDetail::boxText(box) + " does not lie in the volume of " +
                                        tileDetail::extentsText(volume) +
                                        " voxels; give 0 <= begin <= end <= extent along each axis");
        const Extents e = box.extents();
        if (e.nx > largestTile.nx || e.ny > largestTile.ny || e.nz > largestTile.nz)
            throw std::invalid_argument("tile " + tileDetail::boxText(box) + " of " + tileDetail::extentsText(e) +
                                        " voxels is larger than the " + tileDetail::extentsText(largestTile) +
                                        " the engine was planned for; plan it for the largest tile it will run");
    }

    void runTile(const TileBox& box, const double* input, double* output, const ProgressReport& progress,
                 const CancelFlag* cancel, const std::uint8_t* mask) {
        check(box);
        if (box.voxels() == 0) return;
        const TileBox in = tileInputBox(volume, box, this->parameters);
        const int r = this->parameters.patchRadius;
        const tileDetail::AxisGrid gx = tileDetail::axisGrid(box.x0, box.x1, volume.nx, r, in.x0);
        const tileDetail::AxisGrid gy = tileDetail::axisGrid(box.y0, box.y1, volume.ny, r, in.y0);
        const tileDetail::AxisGrid gz = tileDetail::axisGrid(box.z0, box.z1, volume.nz, r, in.z0);
        const Extents inside = in.extents();
        const EngineLayout layout =
            gridLayout(in.voxels(), inside.nx, gx.count, gy.count, gz.count, this->parameters, threads,
                       static_cast<std::int64_t>(planned.ringPieces) * planned.blocksPerPiece);
        engineDetail::EngineFrame frame;
        frame.box = inside;
        frame.gridX = gx.first;
        frame.gridY = gy.first;
        frame.gridZ = gz.first;
        frame.output = TileBox{box.x0 - in.x0, box.x1 - in.x0, box.y0 - in.y0,
                               box.y1 - in.y0, box.z0 - in.z0, box.z1 - in.z0};
        this->setFrame(frame, layout);
        this->run(input, output, progress, cancel, mask);
    }
};

template <class Estimator>
TileEngine<Estimator>::TileEngine(Extents volume, Extents largestTile, FilterParameters parameters,
                                  Estimator estimator, int threads, const ThreadStarter& startThread) {
    if (volume.nx < 0 || volume.ny < 0 || volume.nz < 0 || largestTile.nx < 0 || largestTile.ny < 0 ||
        largestTile.nz < 0)
        throw std::invalid_argument("a tile engine for a volume of " + tileDetail::extentsText(volume) +
                                    " voxels and tiles of " + tileDetail::extentsText(largestTile) +
                                    " has a negative extent; give extents of 0 or more");
    plan = std::make_unique<Plan>(volume, largestTile, parameters, estimator, threads, startThread);
}

template <class Estimator>
TileEngine<Estimator>::~TileEngine() = default;

template <class Estimator>
void TileEngine<Estimator>::run(const TileBox& outputBox, const double* input, double* output,
                                const ProgressReport& progress, const CancelFlag* cancel,
                                const std::uint8_t* mask) {
    plan->runTile(outputBox, input, output, progress, cancel, mask);
}

template <class Estimator>
Extents TileEngine<Estimator>::volume() const {
    return plan->volume;
}

template <class Estimator>
Extents TileEngine<Estimator>::largestTile() const {
    return plan->largestTile;
}

}  // namespace blocknlm
