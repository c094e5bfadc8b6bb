// --mask: a NIfTI image on the input's grid whose non-zero voxels are the
// ones to filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/cli/nifti/niftiImage.h"

namespace blocknlm::cli {

// The mask at maskPath as one byte a voxel (1 inside, by the run's mask rule:
// the sample is neither 0 nor NaN), x fastest, for the image like read from inputPath. Refuses with
// CliError(exitInput), saying which differs, a mask of more than three
// dimensions, of other extents, or whose affine (the sform where its code is
// set, else the qform where its code is set, else the voxel sizes about the
// centre with x flipped, as nibabel takes each) differs
// from the input's by more than 1e-4 in any element. Reads an uncompressed
// mask a plane at a time, so that it costs one byte a voxel.
// insideCount receives the voxels inside.
std::vector<std::uint8_t> readMask(const std::string& maskPath, const Image& like, const std::string& inputPath,
                                   std::int64_t& insideCount);

}  // namespace blocknlm::cli
