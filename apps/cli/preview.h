// A picture of a denoising run: the middle axial, coronal and sagittal
// slices of the input, the output and their difference, side by side and
// labelled, windowed to the input's robust intensity range.
#pragma once

#include <array>
#include <vector>

namespace blocknlm::cli {

struct PreviewVolume {
    const double* input;
    const double* output;
    std::array<int, 3> extents;     // nx, ny, nz
    std::array<double, 3> spacing;  // voxel size along x, y, z; the panels keep the physical aspect
};

// The picture as a PNG file's bytes; empty when the image writer fails.
std::vector<unsigned char> renderPreview(const PreviewVolume& volume);

}  // namespace blocknlm::cli
