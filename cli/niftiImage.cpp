/*
 * Converts between NIfTI files and arrays of doubles, using the NIfTI library for headers and raw
 * data. Reading checks the header before loading the data, converts the samples with their
 * scaling, and then drops the raw buffer, so an Image keeps a header without data. Writing copies
 * such a header, converts the doubles to the chosen datatype, and reads the file back to prove it.
 * Both directions choose the sample type through one shared switch. Generated volumes get a header
 * built from scratch and take the same writing path.
 */
#include "cli/niftiImage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <nifti2_io.h>

#include "cli/cliError.h"

namespace blocknlm::cli {

// nifti_image_free also frees the data pointer with free, so a header that borrows other memory
// must have that pointer cleared first.
void NiftiDeleter::operator()(nifti_image* image) const { nifti_image_free(image); }

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void inputError(const std::string& path, const std::string& problem) {
    throw CliError(exitInput, "cannot read " + quoted(path) + ": " + problem);
}

// A slope of 0 means unscaled in NIfTI, so the stored values are then used as they are and the
// intercept is ignored too. With slope 2 and intercept -5, a stored 10 becomes 15.
template <class T>
void convertSamples(const void* data, std::int64_t count, double slope, double intercept, double* out) {
    const T* values = static_cast<const T*>(data);
    if (slope != 0.0 && std::isfinite(slope) && std::isfinite(intercept) && !(slope == 1.0 && intercept == 0.0)) {
        for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[i]) * slope + intercept;
    } else {
        for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[i]);
    }
}

// Rounds half away from zero and clamps into T's range; NaN becomes 0.
template <class T>
void storeSamples(const std::vector<double>& samples, void* data) {
    T* out = static_cast<T*>(data);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = samples[i];
        if constexpr (std::is_floating_point_v<T>) {
            out[i] = static_cast<T>(v);
        } else {
            constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
            constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
            // For uint8, 254.5 rounds to 255, 300 clamps to 255, and -0.5 rounds to -1 and clamps
            // to 0. The limits are tested with <= and >= because the int64 maximum becomes 2^63 as
            // a double, a value the cast couldn't represent.
            const double rounded = std::round(v);
            if (std::isnan(v)) out[i] = 0;
            else if (rounded <= low) out[i] = std::numeric_limits<T>::min();
            else if (rounded >= high) out[i] = std::numeric_limits<T>::max();  // high may round up past max
            else out[i] = static_cast<T>(rounded);
        }
    }
}

// Calls visit with a zero of the matching C++ type, from which a generic lambda recovers the type
// by decltype. For other datatypes it returns false without calling visit. This switch is the list
// of supported datatypes.
template <class Visit>
bool withSampleType(int datatype, Visit&& visit) {
    switch (datatype) {
        case DT_UINT8: visit(std::uint8_t{}); return true;
        case DT_INT8: visit(std::int8_t{}); return true;
        case DT_INT16: visit(std::int16_t{}); return true;
        case DT_UINT16: visit(std::uint16_t{}); return true;
        case DT_INT32: visit(std::int32_t{}); return true;
        case DT_UINT32: visit(std::uint32_t{}); return true;
        case DT_INT64: visit(std::int64_t{}); return true;
        case DT_UINT64: visit(std::uint64_t{}); return true;
        case DT_FLOAT32: visit(float{}); return true;
        case DT_FLOAT64: visit(double{}); return true;
        default: return false;
    }
}

}  // namespace

// Also names datatypes that can't be read, so that error messages can say what was found.
const char* datatypeName(int datatype) {
    switch (datatype) {
        case DT_UINT8: return "uint8";
        case DT_INT8: return "int8";
        case DT_INT16: return "int16";
        case DT_UINT16: return "uint16";
        case DT_INT32: return "int32";
        case DT_UINT32: return "uint32";
        case DT_INT64: return "int64";
        case DT_UINT64: return "uint64";
        case DT_FLOAT32: return "float32";
        case DT_FLOAT64: return "float64";
        case DT_FLOAT128: return "float128";
        case DT_COMPLEX64: return "complex64";
        case DT_COMPLEX128: return "complex128";
        case DT_COMPLEX256: return "complex256";
        case DT_RGB24: return "RGB24";
        case DT_RGBA32: return "RGBA32";
        case DT_BINARY: return "binary";
        default: return "unknown";
    }
}

Image readImage(const std::string& path) {
    nifti_set_debug_level(0);  // the library's own messages would only repeat ours
    struct stat status;
    // Checked ahead of the library calls to report the system's own reason, such as a missing
    // file.
    if (stat(path.c_str(), &status) != 0) inputError(path, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) inputError(path, "it is a folder, not a NIfTI file");
    // Zero stands for the older ANALYZE format and a negative value for an unrecognised or
    // unreadable file.
    const int kind = is_nifti_file(path.c_str());
    if (kind <= 0) inputError(path, "it is not a NIfTI-1 or NIfTI-2 file (.nii or .nii.gz)");

    Image image;
    // The 0 asks for the header alone, so unsupported images are refused before their data is
    // loaded.
    image.header.reset(nifti_image_read(path.c_str(), 0));
    if (!image.header) inputError(path, "its NIfTI header is damaged or incomplete");
    nifti_image& header = *image.header;
    const int datatype = static_cast<int>(header.datatype);
    if (datatype == DT_COMPLEX64 || datatype == DT_COMPLEX128 || datatype == DT_COMPLEX256)
        inputError(path, std::string("its samples are complex (") + datatypeName(datatype) +
                             "); denoise the magnitude image instead");
    if (datatype == DT_RGB24 || datatype == DT_RGBA32)
        inputError(path, std::string("it is a colour image (") + datatypeName(datatype) + "), not a scalar volume");
    // The empty visitor turns the dispatch into a plain test for support.
    bool supported = withSampleType(datatype, [](auto) {});
    if (!supported) inputError(path, std::string("its datatype ") + datatypeName(datatype) + " is not supported");
    // Higher dimensions of length 1 are harmless: extents 64, 64, 32, 10, 1 still make a 4-D
    // series of 10 volumes.
    for (int d = 5; d <= 7; ++d)
        if (header.dim[0] >= d && header.dim[d] > 1)
            inputError(path, "it has " + std::to_string(header.dim[0]) +
                                 " dimensions; only 3-D volumes and 4-D series are supported");
    std::int64_t extent[4];
    // Dimensions that are absent or not positive count as 1, so a 3-D file becomes a series of one
    // volume.
    for (int d = 1; d <= 4; ++d) extent[d - 1] = header.dim[0] >= d && header.dim[d] > 0 ? header.dim[d] : 1;
    if (extent[0] * extent[1] * extent[2] > std::numeric_limits<int>::max())
        inputError(path, "its volumes have more than 2147483647 voxels each");
    image.extents = {static_cast<int>(extent[0]), static_cast<int>(extent[1]), static_cast<int>(extent[2])};
    image.volumeCount = extent[3];
    // The fallback of 1.0 goes into the spacing alone; the header keeps its own pixdim.
    for (int d = 0; d < 3; ++d) image.spacing[d] = header.pixdim[d + 1] > 0.0 ? header.pixdim[d + 1] : 1.0;
    image.datatype = datatype;

    if (nifti_image_load(&header) != 0 || !header.data)
        inputError(path, "its image data is truncated or cannot be decompressed");
    const std::int64_t count = image.voxelsPerVolume() * image.volumeCount;
    image.samples.resize(static_cast<std::size_t>(count));
    withSampleType(datatype, [&](auto sample) {
        convertSamples<decltype(sample)>(header.data, count, header.scl_slope, header.scl_inter,
                                         image.samples.data());
    });
    // The doubles replace the raw data, which would otherwise stay in memory throughout filtering.
    // The pointer is cleared so that the deleter doesn't free it again.
    free(header.data);
    header.data = nullptr;
    return image;
}

OutputType parseOutputType(const std::string& name) {
    if (name == "float32") return OutputType::float32;
    if (name == "float64") return OutputType::float64;
    if (name == "input") return OutputType::input;
    throw CliError(exitUsage, "--datatype must be float32, float64 or input, not '" + name + "'");
}

void writeImage(const std::string& path, const Image& like, const std::vector<double>& samples, OutputType type) {
    const std::string what = "cannot write " + quoted(path) + ": ";
    // NIfTI-1 stores extents as 16-bit integers, so 32767 is the largest that fits. NIfTI-2 input
    // can exceed it.
    for (int d = 1; d <= 4; ++d)
        if (like.header->dim[d] > std::numeric_limits<std::int16_t>::max())
            throw CliError(exitOutput, what + "an extent of " + std::to_string(like.header->dim[d]) +
                                           " does not fit a NIfTI-1 header");
    NiftiHeader header(nifti_copy_nim_info(like.header.get()));
    if (!header) throw CliError(exitOutOfMemory, what + "out of memory");
    int datatype = type == OutputType::float64 ? DT_FLOAT64 : DT_FLOAT32;
    if (type == OutputType::input) datatype = like.datatype;
    header->datatype = datatype;
    // Sets the bytes per sample, which the buffer size below depends on.
    nifti_datatype_sizes(datatype, &header->nbyper, &header->swapsize);
    // The samples already include the source's scaling. Keeping a slope of 2 would turn a stored
    // 10, read as 20, into 40 on the next reading.
    header->scl_slope = 1.0;
    header->scl_inter = 0.0;
    header->cal_min = header->cal_max = 0.0;
    header->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    header->byteorder = nifti_short_order();
    // The 0 skips the check for an existing file, so a file already at this path is no error.
    if (nifti_set_filenames(header.get(), path.c_str(), 0, 1) != 0)
        throw CliError(exitOutput, what + "the name must end in .nii or .nii.gz");

    std::vector<unsigned char> data(samples.size() * static_cast<std::size_t>(header->nbyper));
    withSampleType(datatype, [&](auto sample) { storeSamples<decltype(sample)>(samples, data.data()); });
    // The header borrows the vector's memory for the write. It must be cleared afterwards, or the
    // deleter would call free on memory the vector owns.
    header->data = data.data();
    nifti_image_write(header.get());
    header->data = nullptr;

    // nifti_image_write reports no failure, so the file is read back.
    NiftiHeader check(nifti_image_read(path.c_str(), 1));
    // The byte count is compared first, so memcmp doesn't read past a shorter buffer.
    const bool same = check && check->data && static_cast<std::size_t>(check->nvox * check->nbyper) == data.size() &&
                      std::memcmp(check->data, data.data(), data.size()) == 0;
    if (!same) throw CliError(exitOutput, what + "the file on disk is incomplete (is the disk full?)");
}

// Returns an image with no samples; the caller passes those to writeImage on their own.
Image makeImage(int nx, int ny, int nz, double spacing, const std::string& description) {
    const int64_t dims[8] = {3, nx, ny, nz, 1, 1, 1, 1};
    Image image;
    // The final 0 leaves the data unallocated, as readImage also leaves it.
    image.header.reset(nifti_make_new_nim(dims, DT_FLOAT32, 0));
    if (!image.header) throw CliError(exitOutOfMemory, "out of memory");
    nifti_image& header = *image.header;
    for (int d = 1; d <= 3; ++d) header.pixdim[d] = spacing;
    header.dx = header.dy = header.dz = spacing;
    header.xyz_units = NIFTI_UNITS_MM;
    header.qform_code = header.sform_code = NIFTI_XFORM_SCANNER_ANAT;
    header.quatern_b = header.quatern_c = header.quatern_d = 0.0;
    header.qfac = 1.0;
    // Puts the origin at the centre of the volume: 128 voxels of 1 mm run from -63.5 to 63.5.
    header.qoffset_x = -0.5 * spacing * (nx - 1);
    header.qoffset_y = -0.5 * spacing * (ny - 1);
    header.qoffset_z = -0.5 * spacing * (nz - 1);
    // The matrix must agree with the quaternion, offsets and spacing set above, and the sform
    // repeats it so that both describe one orientation.
    header.qto_xyz = nifti_quatern_to_dmat44(0, 0, 0, header.qoffset_x, header.qoffset_y, header.qoffset_z, spacing,
                                             spacing, spacing, 1.0);
    header.sto_xyz = header.qto_xyz;
    // A description too long for the fixed header field is cut off, still with its terminating
    // null.
    std::snprintf(header.descrip, sizeof header.descrip, "%s", description.c_str());
    image.extents = {nx, ny, nz};
    image.spacing = {spacing, spacing, spacing};
    image.datatype = DT_FLOAT32;
    return image;
}

}  // namespace blocknlm::cli
