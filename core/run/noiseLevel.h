// Whether a run's automatic strength follows a local noise map
// (core/noise/noiseMap.h) or takes one sigma for the whole volume, and how the
// samples are scaled for the map.
//
// With the map, each voxel is filtered as if its noise were 1: the filter
// sees its sample divided by the map's sigma there, filters with the
// strength automaticStrengthFactor (in units of that sigma), and the result
// is multiplied back. Division keeps Rician noise Rician, with sigma 1, so
// the Rician estimator's bias correction stays right. A voxel's scaling
// depends on its coordinates alone, so a run by tiles or chunks scales every
// voxel as the whole run does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/geometry/tileBox.h"
#include "core/noise/noiseMap.h"
#include "core/run/sampleSummary.h"

namespace blocknlm {

enum class NoiseLevel {
    // the map where it varies over the object by more than
    // noiseMapSpreadThreshold; else the global sigma, with the strength
    // times noiseMapAirFactor in the clear air (clearsAirAtGlobalLevel): the default
    automatic,
    global,     // one sigma, and one strength, for the whole volume
    map,        // the local map
};

// The spread of the map (the 90th over the 10th percentile of its object
// cells) above which the automatic noise level takes the map. Measured
// (docs/noise-map.md) on the phantoms of 64^3 to 128^3 at 1-9 % noise, two
// seeds each: uniform noise gives spreads of 1.03-1.10; a sigma rising 2.5
// times from the centre to the edge of the head gives 1.24-1.49 at 96^3 and
// 128^3 (an object of fewer than 64 cells, as at 64^3 or in nibabel's
// anatomical.nii, gives 1 and stays global). Taking the map under uniform
// noise costs at most 0.1 dB on the object, missing it under rising noise
// some 8 dB on the whole volume: the threshold sits below the middle.
inline constexpr double noiseMapSpreadThreshold = 1.17;

// Why the map's spread over the object was not judged, "" when it was: the
// run records give this in place of a spread (which core leaves at 1), and an
// automatic noise level then stays global.
std::string unjudgedSpreadReason(const NoiseMapEstimate& estimate);

// Whether the map serves the run, for an automatic strength.
inline bool usesNoiseMap(NoiseLevel level, const NoiseMapEstimate& estimate) {
    return level == NoiseLevel::map || (level == NoiseLevel::automatic && estimate.spread > noiseMapSpreadThreshold);
}

// Whether a run that does not follow the map still clears the air: the
// automatic level only, when the estimate found clear air
// (NoiseMapEstimate::clearAir). The filter then divides by that map of
// factors (1 in the object and beside it, noiseMapAirFactor in the clear
// air) and takes the global strength, automaticStrengthFactor sigma in the
// samples' units: the strength is that times the factor at each voxel, so
// that the Rician bias removal clears the air as it does under the map
// (brain, uniform noise 12: whole volume 31.79 -> 33.10 dB, its object
// unchanged). --noise-level global keeps one strength everywhere.
inline bool clearsAirAtGlobalLevel(NoiseLevel level, const NoiseMapEstimate& estimate) {
    return level == NoiseLevel::automatic && !usesNoiseMap(level, estimate) && !estimate.clearAir.empty();
}

// view = filteredSample(samples) / map.at(voxel) for every voxel of box
// (volume coordinates), x fastest: what the filter sees under the map.
void divideByNoiseMap(const NoiseMap& map, const TileBox& box, const double* samples, double* view);

// The same for volumeCount consecutive volumes of map's grid, each scaled
// alike: what a whole run of a series does around its engine.
void divideVolumesByNoiseMap(const NoiseMap& map, const double* samples, std::int64_t volumeCount, double* view);
void multiplyVolumesByNoiseMap(const NoiseMap& map, double* values, std::int64_t volumeCount);

// The samples a whole run's filter sees, count of them in volumeCount
// consecutive volumes: the samples themselves unless the run follows a map
// (map not null) or some are non-finite, when needsFilterView says so and
// fillFilterView writes view as divideVolumesByNoiseMap or makeFilterView do.
bool needsFilterView(const SampleSummary& summary, const NoiseMap* map);
void fillFilterView(const double* samples, std::size_t count, std::int64_t volumeCount, const NoiseMap* map,
                    double* view);

// The summary of the samples as the filter sees them under map (or null):
// their magnitudes over the map's smallest value, which bounds their squares.
SampleSummary summaryAsFiltered(const SampleSummary& summary, const NoiseMap* map);

// A summary whose largest magnitude bounds the result's under map (or
// null): the filter's result lies within the samples' range in units of the
// map, so the result within it times the map's highest over its lowest value
// (at most 100). What a guard on the result's type checks.
SampleSummary resultBoundUnderMap(const SampleSummary& summary, const NoiseMap* map);

// values *= map.at(voxel) for every voxel of box, x fastest.
void multiplyByNoiseMap(const NoiseMap& map, const TileBox& box, double* values);

}  // namespace blocknlm
