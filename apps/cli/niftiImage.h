// Reading and writing NIfTI images as arrays of doubles.
//
// The NIfTI library converts headers to and from its nifti_image, which keeps
// the geometry; the files themselves are read and written here. The library
// would zero non-finite samples, trust any vox_offset, take NIfTI-2 files for
// something else, and could only write by file name, where a name can be
// swapped for a link between two calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nifti2_io.h>

#include "apps/cli/uniqueDescriptor.h"

namespace blocknlm::cli {

struct NiftiDeleter {
    void operator()(nifti_image* image) const;
};
using NiftiHeader = std::unique_ptr<nifti_image, NiftiDeleter>;

// A 3-D or 4-D image: samples as doubles with the file's scaling applied,
// x fastest, then y, z and the volume index. A 1-D or 2-D image has extents
// of 1 for the missing axes.
struct Image {
    NiftiHeader header;                 // geometry and metadata, without data
    std::array<int, 3> extents{};       // nx, ny, nz
    std::int64_t volumeCount = 1;       // the fourth extent
    std::array<double, 3> spacing{1.0, 1.0, 1.0};  // pixdim of x, y, z
    int datatype = 0;                   // the file's NIfTI datatype code
    std::vector<double> samples;        // empty until the samples are read
    std::int64_t voxelsPerVolume() const { return static_cast<std::int64_t>(extents[0]) * extents[1] * extents[2]; }
    std::int64_t sampleCount() const { return voxelsPerVolume() * volumeCount; }
};

// An image whose header has been read and checked, with its file held open
// so that the samples come from the very file the header did.
struct OpenedImage {
    Image image;
    std::string path;
    UniqueDescriptor descriptor;
    std::int64_t dataOffset = 0;  // where the samples start in the (uncompressed) stream
    bool swapped = false;         // the file's byte order is not the machine's
};

// Opens path, which must be a regular file (or a link to one): NIfTI-1 or
// NIfTI-2 in a single .nii or .nii.gz file, in either byte order, of every
// real datatype. A vox_offset below the header's end counts as the header's
// end, as the format prescribes; the samples are not read yet.
// Throws CliError(exitInput) naming the file and the problem.
OpenedImage openImage(const std::string& path);

// Reads the samples into opened.image.samples, exactly as stored (NaN and
// infinities included) with scl_slope and scl_inter applied.
// Throws CliError(exitInput) when the data is truncated or damaged.
void readSamples(OpenedImage& opened);

// openImage, then readSamples.
Image readImage(const std::string& path);

enum class OutputType { float32, float64, input };
OutputType parseOutputType(const std::string& name);  // throws CliError(exitUsage)
// The datatype code that type gives for an input of datatype inputType.
int outputDatatype(OutputType type, int inputType);

// Writes samples as a single-file NIfTI image into descriptor, a new empty
// file, gzip-compressed when compressed: NIfTI-1 where every extent fits it,
// NIfTI-2 otherwise, with the geometry of like (qform, sform and their
// codes, pixdim, units, intent, description). Converts to the datatype
// chosen: float32 and float64 without scaling, float32 refusing finite
// samples beyond its range; input in like's type, rounded and clamped, and
// with like's scl_slope and scl_inter where it has them. The file is synced and read back
// before it counts as written. Errors name shownName.
// Throws CliError(exitOutput).
void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const std::vector<double>& samples, OutputType type);

// Finite samples that the output datatype cannot hold without turning them
// into infinities: their number and the largest magnitude among them.
struct RangeExcess {
    std::int64_t count = 0;
    double largestMagnitude = 0.0;
};
RangeExcess float32RangeExcess(const std::vector<double>& samples);

// A new image of the given extents and spacing in millimetres, with an
// identity orientation, for generated volumes.
Image makeImage(int nx, int ny, int nz, double spacing, const std::string& description);

const char* datatypeName(int datatype);

}  // namespace blocknlm::cli
