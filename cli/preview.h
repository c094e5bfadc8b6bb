// A picture of a denoising run: the middle axial, coronal and sagittal
// slices of the input, the output and their difference, side by side and
// labelled, windowed to the input's robust intensity range.
#pragma once

#include <array>
#include <string>

namespace blocknlm::cli {

struct PreviewVolume {
    const double* input;
    const double* output;
    std::array<int, 3> extents;     // nx, ny, nz
    std::array<double, 3> spacing;  // voxel size along x, y, z; the panels keep the physical aspect
};

// Writes a PNG to path; returns false when the image writer fails.
bool writePreview(const std::string& path, const PreviewVolume& volume);

}  // namespace blocknlm::cli
