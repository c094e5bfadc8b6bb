// What the samples of an image allow: which noise model, which strength, and
// whether the filter's squares stay in the double range.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "apps/cli/commandLine.h"
#include "apps/cli/niftiImage.h"
#include "core/noiseEstimate.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm::cli {

// What the samples of an image hold, over its finite samples.
struct SampleSummary {
    std::int64_t finite = 0, nonFinite = 0;
    double lowest = 0.0, largestMagnitude = 0.0;
};

// Reads the samples of opened and summarises them. An image without any
// finite sample is refused: CliError(exitInput).
SampleSummary readAndSummarise(OpenedImage& opened);

// The same summary gathered piece by piece: add every sample once, then
// finish, which refuses an image without any finite sample.
void addToSummary(SampleSummary& summary, const double* samples, std::size_t count);
void finishSummary(const SampleSummary& summary, const std::string& input);

// Rician data is magnitude data, which is never negative: automatic picks
// Rician unless some sample is negative, and says so when talk. An explicit
// rician on negative samples is refused: CliError(exitInput).
bool chooseRician(NoiseModel model, const SampleSummary& summary, const std::string& input, bool talk);

// The noise estimate of the first volume of a series that allows one, or
// the refusal (CliError(exitInput)) that names --strength. An estimate above
// the object's mean signal is refused too: no magnitude image is noisier than
// its signal, and such an estimate comes from a few extreme voxels.
NoiseEstimate estimateOrRefuse(const Image& image, const std::string& input, bool rician, bool talk);
// The same over volumes that volumeSamples(v, firstPlane, planeCount)
// provides a plane or two at a time (see PlaneReader, core/noiseEstimate.h),
// each valid until the next call.
using VolumeSamples = std::function<const double*(std::int64_t volume, int firstPlane, int planeCount)>;
// object, when given, is the mask whose voxels are the object (see
// estimateNoise), the same for every volume.
NoiseEstimate estimateOrRefuse(const VolumeSamples& volumeSamples, std::int64_t volumeCount,
                               const std::array<int, 3>& extents, const std::string& input, bool rician, bool talk,
                               const ObjectReader* object = nullptr);
// The same over the estimates that estimateOf(v) gives.
using VolumeEstimate = std::function<NoiseEstimate(std::int64_t volume)>;
NoiseEstimate estimateOrRefuse(const VolumeEstimate& estimateOf, std::int64_t volumeCount, const std::string& input,
                               bool talk);

// The estimators square sample differences (summed over a patch) and, for
// Rician data, samples (summed with weights over the search window), and
// the strength enters as h^2 and 2h^2. Refuses (CliError(exitInput)) what
// would overflow, and an image whose scale is so small that its squares
// fall below the normal double range. strengthName says where the strength
// came from.
void requireSquaresInRange(const std::string& input, const SampleSummary& summary, Extents extents,
                           const FilterParameters& parameters, const std::string& strengthName);

// The filter takes only voxels whose local mean and variance exceed
// preselectionFloor. Refuses (CliError(exitInput)) an image whose noise
// variance sigma^2 is not well above that floor, where the filter would
// leave almost every voxel as it is, and says by how much to scale it.
void requireVarianceAboveFloor(const std::string& input, double sigma);

// Whether h^2 and 2h^2 are normal doubles.
bool strengthSquaresInRange(double strength);

}  // namespace blocknlm::cli
