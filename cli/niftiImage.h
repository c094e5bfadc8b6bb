// Reading and writing NIfTI images as arrays of doubles.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nifti2_io.h>

namespace blocknlm::cli {

struct NiftiDeleter {
    void operator()(nifti_image* image) const;
};
using NiftiHeader = std::unique_ptr<nifti_image, NiftiDeleter>;

// A 3-D or 4-D image: samples as doubles with the file's scaling applied,
// x fastest, then y, z and the volume index.
struct Image {
    NiftiHeader header;                 // geometry and metadata, without data
    std::array<int, 3> extents{};       // nx, ny, nz
    std::int64_t volumeCount = 1;       // the fourth extent
    std::array<double, 3> spacing{1.0, 1.0, 1.0};  // pixdim of x, y, z
    int datatype = 0;                   // the file's NIfTI datatype code
    std::vector<double> samples;
    std::int64_t voxelsPerVolume() const { return static_cast<std::int64_t>(extents[0]) * extents[1] * extents[2]; }
};

// Reads NIfTI-1 or NIfTI-2, .nii or .nii.gz, of every real datatype. Throws
// CliError(exitInput) naming the file and the problem.
Image readImage(const std::string& path);

enum class OutputType { float32, float64, input };
OutputType parseOutputType(const std::string& name);  // throws CliError(exitUsage)

// Writes samples as a single-file NIfTI-1 image with the geometry of like
// (qform, sform and their codes, pixdim, units, intent, description) and no
// scaling, converting to the datatype chosen (input: rounded and clamped to
// like's datatype). The file is read back and compared before it counts as
// written. Throws CliError(exitOutput).
void writeImage(const std::string& path, const Image& like, const std::vector<double>& samples,
                OutputType type);

// A new image of the given extents and spacing in millimetres, with an
// identity orientation, for generated volumes.
Image makeImage(int nx, int ny, int nz, double spacing, const std::string& description);

const char* datatypeName(int datatype);

}  // namespace blocknlm::cli
