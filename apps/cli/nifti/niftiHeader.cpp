// Opening a NIfTI-1 or NIfTI-2 file and checking its header (openImage), the
// names of the datatypes, new images for generated volumes (makeImage), and
// the zlib streams that the reader and the writer share.
#include "apps/cli/nifti/niftiImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nifti2_io.h>

#include "apps/cli/cliError.h"
#include "apps/cli/nifti/niftiInternals.h"

namespace blocknlm::cli {

using namespace niftiInternals;

void NiftiDeleter::operator()(nifti_image* image) const { nifti_image_free(image); }

namespace niftiInternals {

GzipFile openStream(int descriptor, const char* mode) {
    if (lseek(descriptor, 0, SEEK_SET) != 0) return nullptr;
    const int duplicate = dup(descriptor);
    if (duplicate < 0) return nullptr;
    gzFile file = gzdopen(duplicate, mode);
    if (!file) {
        close(duplicate);
        return nullptr;
    }
    gzbuffer(file, 1u << 20);
    return GzipFile(file);
}

std::string streamProblem(gzFile file, int savedErrno) {
    int code = Z_OK;
    const char* message = gzerror(file, &code);
    if (code == Z_ERRNO) return std::strerror(savedErrno);
    // zlib puts its own name for the stream in front: "<fd:6>: incorrect data check".
    std::string reason = message ? message : "zlib error";
    if (!reason.empty() && reason[0] == '<') {
        const std::size_t colon = reason.find(">: ");
        if (colon != std::string::npos) reason.erase(0, colon + 3);
    }
    return "its gzip data is damaged (" + reason + "); the file is corrupt";
}

std::size_t readFully(gzFile file, void* buffer, std::size_t size, std::string& problem) {
    std::size_t done = 0;
    while (done < size) {
        const unsigned ask = static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 30));
        errno = 0;
        const int got = gzread(file, static_cast<char*>(buffer) + done, ask);
        if (got < 0) {
            problem = streamProblem(file, errno);
            return done;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace niftiInternals

namespace {

std::uint32_t byteSwapped(std::uint32_t value) { return __builtin_bswap32(value); }

// The header fields that decide how the file is read, in the machine's byte
// order, whichever NIfTI version the file is.
struct HeaderFacts {
    std::int64_t dim[8];
    int datatype;
    double voxOffset;
    const char* voxOffsetName;
};

// Checks what the samples' layout depends on; returns the first byte of the samples.
std::int64_t checkHeader(const std::string& path, const HeaderFacts& facts, std::int64_t firstDataByte) {
    const std::int64_t dimensions = facts.dim[0];
    if (dimensions < 1 || dimensions > 7)
        inputError(path, "its dim[0] is " + std::to_string(dimensions) +
                             ", but a NIfTI image has 1 to 7 dimensions; the header is damaged");
    for (int d = 1; d <= dimensions; ++d)
        if (facts.dim[d] < 1)
            inputError(path, "its extent dim[" + std::to_string(d) + "] is " + std::to_string(facts.dim[d]) +
                                 "; every extent must be at least 1");
    const int datatype = facts.datatype;
    if (datatype == DT_COMPLEX64 || datatype == DT_COMPLEX128 || datatype == DT_COMPLEX256)
        inputError(path, std::string("its samples are complex (") + datatypeName(datatype) +
                             "); denoise the magnitude image instead");
    if (datatype == DT_RGB24 || datatype == DT_RGBA32)
        inputError(path, std::string("it is a colour image (") + datatypeName(datatype) + "), not a scalar volume");
    if (!withSampleType(datatype, [](auto) {}))
        inputError(path, std::string("its datatype ") + datatypeName(datatype) + " (" + std::to_string(datatype) +
                             ") is not supported");
    for (int d = 5; d <= dimensions; ++d)
        if (facts.dim[d] > 1)
            inputError(path, "it has " + std::to_string(dimensions) +
                                 " dimensions; only 1-D to 3-D volumes and 4-D series are supported");
    // Samples never start inside the header: the format reads an offset
    // below its end as the end, and so do other readers.
    if (!std::isfinite(facts.voxOffset) || facts.voxOffset > 9.0e18)
        inputError(path, std::string("its ") + facts.voxOffsetName + " is not a valid byte offset; the header is damaged");
    return std::max(firstDataByte, static_cast<std::int64_t>(facts.voxOffset));
}

}  // namespace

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

namespace {

// Opens path, which must be a regular file: opening a FIFO would wait for a
// writer, and a device may do anything when opened. status receives the
// descriptor's own.
void openRegularFile(const std::string& path, OpenedImage& opened, struct stat& status) {
    if (stat(path.c_str(), &status) != 0) inputError(path, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) inputError(path, "it is a folder, not a NIfTI file");
    if (!S_ISREG(status.st_mode)) inputError(path, "it is not a regular file (a pipe, socket or device)");
    opened.path = path;
    opened.descriptor = UniqueDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened.descriptor) inputError(path, std::strerror(errno));
    // The name may have changed between the two looks; the descriptor is what counts.
    if (fstat(opened.descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode))
        inputError(path, "it is not a regular file (a pipe, socket or device)");
    fcntl(opened.descriptor.get(), F_SETFL, 0);
    opened.modifiedSeconds = status.st_mtim.tv_sec;
    opened.modifiedNanoseconds = status.st_mtim.tv_nsec;
    opened.size = status.st_size;
    opened.changedSeconds = status.st_ctim.tv_sec;
    opened.changedNanoseconds = status.st_ctim.tv_nsec;
}

// The image's extents, series length, spacing and datatype from its header's
// facts; refuses extents beyond an int and volumes too large to address.
// Returns the bytes of one sample.
int takeExtents(const std::string& path, const HeaderFacts& facts, Image& image) {
    std::int64_t extent[4] = {1, 1, 1, 1};
    for (int d = 1; d <= 4 && d <= facts.dim[0]; ++d) extent[d - 1] = facts.dim[d];
    for (int d = 0; d < 3; ++d)
        if (extent[d] > std::numeric_limits<int>::max())
            inputError(path, "its extent of " + std::to_string(extent[d]) + " voxels is larger than 2147483647");
    // A volume may hold more than 2^31 voxels (it is then filtered by tiles),
    // but its bytes must be addressable.
    std::int64_t voxels = 0;
    if (__builtin_mul_overflow(extent[0], extent[1], &voxels) || __builtin_mul_overflow(voxels, extent[2], &voxels) ||
        voxels > (std::int64_t{1} << 58))
        inputError(path, "its volumes of " + std::to_string(extent[0]) + "x" + std::to_string(extent[1]) + "x" +
                             std::to_string(extent[2]) + " voxels are too large to address");
    int bytesPerSample = 0, swapSize = 0;
    nifti_datatype_sizes(facts.datatype, &bytesPerSample, &swapSize);
    if (extent[3] > std::numeric_limits<std::int64_t>::max() / (voxels * bytesPerSample))
        inputError(path, "its series of " + std::to_string(extent[3]) + " volumes is too large to address");
    image.extents = {static_cast<int>(extent[0]), static_cast<int>(extent[1]), static_cast<int>(extent[2])};
    image.volumeCount = extent[3];
    for (int d = 0; d < 3; ++d) {
        const double spacing = image.header->pixdim[d + 1];
        image.spacing[d] = spacing > 0.0 && std::isfinite(spacing) ? spacing : 1.0;
    }
    image.datatype = facts.datatype;
    return bytesPerSample;
}

}  // namespace

OpenedImage openImage(const std::string& path) {
    nifti_set_debug_level(0);  // the library's own messages would only repeat ours
    OpenedImage opened;
    struct stat status;
    openRegularFile(path, opened, status);

    GzipFile stream = openStream(opened.descriptor.get(), "rb");
    if (!stream) inputError(path, std::strerror(errno));
    unsigned char raw[nifti2HeaderSize];
    std::string problem;
    const std::size_t got = readFully(stream.get(), raw, nifti1HeaderSize, problem);
    if (!problem.empty()) inputError(path, problem);
    const char* notNifti = "it is not a NIfTI-1 or NIfTI-2 file (.nii or .nii.gz)";
    std::uint32_t headerSize = 0;
    if (got >= 4) std::memcpy(&headerSize, raw, 4);
    const bool announcesNifti = headerSize == nifti1HeaderSize || headerSize == nifti2HeaderSize ||
                                headerSize == byteSwapped(nifti1HeaderSize) || headerSize == byteSwapped(nifti2HeaderSize);
    if (got < nifti1HeaderSize)
        inputError(path, announcesNifti ? "its NIfTI header is truncated: the file ends after " + std::to_string(got) +
                                              " bytes"
                                        : std::string(notNifti));
    opened.swapped = headerSize == byteSwapped(nifti1HeaderSize) || headerSize == byteSwapped(nifti2HeaderSize);
    if (opened.swapped) headerSize = byteSwapped(headerSize);

    Image& image = opened.image;
    HeaderFacts facts{};
    if (headerSize == nifti1HeaderSize) {
        nifti_1_header header;
        std::memcpy(&header, raw, sizeof header);
        if (std::memcmp(header.magic, "ni1", 4) == 0)
            inputError(path, "it is the header of a .hdr/.img pair; only single-file .nii and .nii.gz are read");
        if (std::memcmp(header.magic, "n+1", 4) != 0) inputError(path, notNifti);
        if (opened.swapped) nifti_swap_as_nifti1(&header);
        for (int d = 0; d < 8; ++d) facts.dim[d] = header.dim[d];
        facts.datatype = header.datatype;
        facts.voxOffset = header.vox_offset;
        facts.voxOffsetName = "vox_offset";
        opened.dataOffset = checkHeader(path, facts, nifti1FirstDataByte);
        image.header.reset(nifti_convert_n1hdr2nim(header, path.c_str()));
    } else if (headerSize == nifti2HeaderSize) {
        if (readFully(stream.get(), raw + nifti1HeaderSize, nifti2HeaderSize - nifti1HeaderSize, problem) !=
            static_cast<std::size_t>(nifti2HeaderSize - nifti1HeaderSize))
            inputError(path, problem.empty() ? "its NIfTI-2 header is truncated" : problem);
        nifti_2_header header;
        std::memcpy(&header, raw, sizeof header);
        if (std::memcmp(header.magic, "ni2", 4) == 0)
            inputError(path, "it is the header of a .hdr/.img pair; only single-file .nii and .nii.gz are read");
        if (std::memcmp(header.magic, "n+2", 4) != 0) inputError(path, notNifti);
        if (opened.swapped) nifti_swap_as_nifti2(&header);
        for (int d = 0; d < 8; ++d) facts.dim[d] = header.dim[d];
        facts.datatype = header.datatype;
        facts.voxOffset = static_cast<double>(header.vox_offset);
        facts.voxOffsetName = "vox_offset";
        opened.dataOffset = checkHeader(path, facts, nifti2FirstDataByte);
        image.header.reset(nifti_convert_n2hdr2nim(header, path.c_str()));
    } else {
        inputError(path, notNifti);
    }
    if (!image.header) inputError(path, "its NIfTI header is damaged");

    const int bytesPerSample = takeExtents(path, facts, image);

    // An uncompressed file shows its truncation before anything is read.
    const std::int64_t dataBytes = image.sampleCount() * bytesPerSample;
    const bool compressed = gzdirect(stream.get()) == 0;
    opened.compressed = compressed;
    if (!compressed && (opened.dataOffset > status.st_size || status.st_size - opened.dataOffset < dataBytes))
        inputError(path, "its image data is truncated: the header announces " + std::to_string(dataBytes) +
                             " bytes of samples from byte " + std::to_string(opened.dataOffset) + ", but the file has " +
                             std::to_string(status.st_size) + " bytes");
    return opened;
}

Image makeImage(int nx, int ny, int nz, double spacing, const std::string& description) {
    const int64_t dims[8] = {3, nx, ny, nz, 1, 1, 1, 1};
    Image image;
    image.header.reset(nifti_make_new_nim(dims, DT_FLOAT32, 0));
    if (!image.header) throw CliError(exitOutOfMemory, "out of memory");
    nifti_image& header = *image.header;
    for (int d = 1; d <= 3; ++d) header.pixdim[d] = spacing;
    header.dx = header.dy = header.dz = spacing;
    header.xyz_units = NIFTI_UNITS_MM;
    header.qform_code = header.sform_code = NIFTI_XFORM_SCANNER_ANAT;
    header.quatern_b = header.quatern_c = header.quatern_d = 0.0;
    header.qfac = 1.0;
    header.qoffset_x = -0.5 * spacing * (nx - 1);
    header.qoffset_y = -0.5 * spacing * (ny - 1);
    header.qoffset_z = -0.5 * spacing * (nz - 1);
    header.qto_xyz = nifti_quatern_to_dmat44(0, 0, 0, header.qoffset_x, header.qoffset_y, header.qoffset_z, spacing,
                                             spacing, spacing, 1.0);
    header.sto_xyz = header.qto_xyz;
    std::snprintf(header.descrip, sizeof header.descrip, "%s", description.c_str());
    image.extents = {nx, ny, nz};
    image.spacing = {spacing, spacing, spacing};
    image.datatype = DT_FLOAT32;
    return image;
}

Image singleVolumeLike(const Image& like) {
    Image single;
    single.header.reset(nifti_copy_nim_info(like.header.get()));
    if (!single.header) throw CliError(exitOutOfMemory, "out of memory");
    nifti_image& header = *single.header;
    for (int d = 4; d <= 7; ++d) header.dim[d] = 1;
    header.dim[0] = std::min<std::int64_t>(header.dim[0], 3);
    nifti_update_dims_from_array(&header);
    single.extents = like.extents;
    single.spacing = like.spacing;
    single.datatype = like.datatype;
    return single;
}

}  // namespace blocknlm::cli
