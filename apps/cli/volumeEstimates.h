// The noise estimates of a run's volumes, each made once, with the local
// noise map (core/noise/noiseMap.h) made in the same pass over the samples where
// the run may follow it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/noise/noiseEstimate.h"
#include "core/noise/noiseMap.h"

namespace blocknlm::cli {

// The samples of volume v, a plane or two at a time from firstPlane (see
// PlaneReader, core/noise/noiseEstimate.h), each valid until the next call.
using VolumeSamples = std::function<const double*(std::int64_t volume, int firstPlane, int planeCount)>;

// A run's automatic strength comes from the first volume of its series that
// gives a usable estimate, and only that volume's map can serve it. So with
// withMaps, each volume up to that one is estimated with its map, whose
// global part is estimateNoise's result bit for bit, and the volumes after
// it, whose estimates only go to the record, take the global estimate alone,
// at a fifth of the map's cost. Without withMaps every estimate is the
// global one. The estimates depend on each volume alone, so the order they
// are made in changes none.
class VolumeEstimates {
public:
    // object, when given, is the mask's planes, kept alive by the caller.
    VolumeEstimates(VolumeSamples samples, std::array<int, 3> extents, std::int64_t volumeCount, bool rician,
                    const ObjectReader* object, bool withMaps);

    // The estimate of volume, made now unless made before.
    NoiseEstimate estimate(std::int64_t volume);
    // The map of volume, made now (with its estimate) unless made with it.
    NoiseMapEstimate map(std::int64_t volume);

    // Makes every volume's estimate, one volume at a time on each of threads
    // threads once the volume of the maps is known (samples must then serve
    // several threads at once: samples in memory). Where the threads cannot
    // be started, the estimates are left to be made when asked for.
    void estimateEvery(int threads);

private:
    // Whether volume is estimated with its map: no volume before it gave a
    // usable estimate.
    bool takesMap(std::int64_t volume) const;
    void make(std::int64_t volume, bool withMap);

    VolumeSamples samples;
    std::array<int, 3> extents;
    bool rician;
    const ObjectReader* object;
    bool withMaps;
    std::vector<std::optional<NoiseEstimate>> estimates;
    std::vector<std::shared_ptr<const NoiseMapEstimate>> maps;
};

}  // namespace blocknlm::cli
