// The noise sigma as an image (denoise --sigma-map, noise --map), and the
// words the command line says of a noise map.
#pragma once

#include <string>

#include "apps/cli/nifti/niftiImage.h"
#include "apps/cli/files/outputFile.h"
#include "core/noise/noiseMap.h"

namespace blocknlm::cli {

// Writes into file one float32 volume on like's grid, with like's geometry
// and metadata (a series' fourth extent taken away): map->at(x, y, z) at each
// voxel, or sigma throughout when map is null; in sample units. Made a piece
// at a time, so that it takes a few hundred KiB beside the map whatever the
// volume. Throws CliError(exitOutput).
void writeSigmaImage(OutputFile& file, const Image& like, const NoiseMap* map, double sigma,
                     const Provenance& provenance);

// "3.49 to 5.48 over the object", or the map's whole range where no cell of
// the object had an estimate of its own: numbers to 3 significant digits.
std::string objectRangeText(const NoiseMapEstimate& estimate);

// Numbers to 3 significant digits, as the messages of the map show them.
std::string shortNumberText(double value);

}  // namespace blocknlm::cli
