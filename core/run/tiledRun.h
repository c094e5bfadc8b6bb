// A run by tiles, with the rules of a run: what lets a volume larger than
// memory, a chunk of a dask array or a box a caller cut out be filtered with
// every voxel bit-identical to the whole run, whatever the tiling. The
// command line, the Python tile call (and through it dask and zarr) and the
// tile benchmark all filter through TileFilter; the command line and the
// in-memory runs walk their tiles with runByTiles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/engine/blockEngine.h"
#include "core/engine/tileEngine.h"
#include "core/noise/noiseMap.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm {

// One tile engine planned for output boxes up to largestTile along each
// axis, and the filter's view of an input box, allocated once. Each tile
// follows the run's rules (core/run/runPolicy.h): a non-finite sample is 0 to
// the filter and kept in the output; outside the mask the output is the
// input; an input box without a voxel of the mask is not filtered at all.
class TileFilter {
public:
    // parameters.filterStrength is the whole run's strength (never a tile's
    // own estimate). noiseMap, when given, is the whole volume's map that the
    // run follows (core/run/noiseLevel.h), kept alive by the caller; an
    // empty one is none, and one on another grid throws
    // std::invalid_argument. Throws as TileEngine's constructor does.
    TileFilter(Extents volume, Extents largestTile, const FilterParameters& parameters, bool rician, int threads,
               const NoiseMap* noiseMap = nullptr);
    ~TileFilter();
    TileFilter(const TileFilter&) = delete;
    TileFilter& operator=(const TileFilter&) = delete;

    // result (outputBox.voxels(), x fastest) from samples, the
    // tileInputBox(volume, outputBox, parameters) samples as stored, x
    // fastest; mask, when given, one byte a voxel of the same input box
    // (1 inside). cancel, when given, may stop the tile early; the result is
    // then incomplete.
    void filter(const TileBox& outputBox, const double* samples, const std::uint8_t* mask, double* result,
                const ProgressReport& progress = {}, const CancelFlag* cancel = nullptr);

private:
    struct Plan;
    std::unique_ptr<Plan> plan;
};

// Where a run by tiles reads its samples, as stored (non-finite ones kept),
// a box of one volume at a time, x fastest.
class BoxSource {
public:
    virtual ~BoxSource() = default;
    virtual void readBox(std::int64_t volume, const TileBox& box, double* samples) = 0;
};

// Where it reads its mask: one byte a voxel of a box, 1 inside.
class MaskSource {
public:
    virtual ~MaskSource() = default;
    virtual void readBox(const TileBox& box, std::uint8_t* inside) = 0;
};

// Where it writes its result, a box of one volume at a time, x fastest.
class BoxSink {
public:
    virtual ~BoxSink() = default;
    virtual void writeBox(std::int64_t volume, const TileBox& box, const double* values) = 0;
    // A row of tiles of one volume is written: rows y0..y1 of planes z0..z1
    // (the box's x extent is the volume's) will not be written again.
    virtual void rowOfTilesDone(std::int64_t, const TileBox&) {}
};

struct TiledRunRequest {
    Extents volume;                 // of one volume
    std::int64_t volumeCount = 1;
    FilterParameters parameters;    // with the run's strength
    bool rician = true;
    int threads = 1;
    int tileEdge = 64;              // the output tiles' edge, from runPlan's plan
    // The part of each volume to filter, in the volume's coordinates (a
    // caller's own tile, cut smaller); the whole volume when none.
    std::optional<TileBox> region;
    const NoiseMap* noiseMap = nullptr;  // the map the run follows (RunDecision::filterMap), or none
};

// How many tiles of edge tileEdge cover region.
std::int64_t tileCount(const TileBox& region, int tileEdge);

// Filters region of every volume tile by tile in grid order (z, then y,
// then x tiles, from region's corner), each tile's input box read from
// source and mask and its result written to sink, all in the volume's
// coordinates. progress receives the tiles done of every volume's. cancel,
// when set, stops the run before its next tile. Throws as TileFilter does,
// and whatever the source and sink throw.
void runByTiles(const TiledRunRequest& request, BoxSource& source, MaskSource* mask, BoxSink& sink,
                const ProgressReport& progress = {}, const CancelFlag* cancel = nullptr);

// Samples of consecutive volumes in memory, x fastest, as a BoxSource and a
// BoxSink; and a mask in memory, one byte a voxel of one volume.
class MemoryBoxes : public BoxSource, public BoxSink {
public:
    MemoryBoxes(Extents volume, const double* samples, double* output) : volume(volume), samples(samples), output(output) {}
    void readBox(std::int64_t volumeIndex, const TileBox& box, double* out) override;
    void writeBox(std::int64_t volumeIndex, const TileBox& box, const double* values) override;

private:
    Extents volume;
    const double* samples;
    double* output;
};

class MemoryMask : public MaskSource {
public:
    MemoryMask(Extents volume, const std::uint8_t* inside) : volume(volume), inside(inside) {}
    void readBox(const TileBox& box, std::uint8_t* out) override;

private:
    Extents volume;
    const std::uint8_t* inside;
};

}  // namespace blocknlm
