/*
 * Reads single-file NIfTI-1 and NIfTI-2 images, plain or gzipped, into double samples, and writes
 * results in a chosen sample type. openImage checks the header and settles the data offset, byte
 * order and extents; after it, readSamples loads everything through zlib, or a BoxReader fetches
 * boxes straight from an uncompressed file. On the way out, outputLayout forms the header bytes
 * and scaling that writeImage, MappedOutput and storedValues share, so the same value is stored
 * alike on each path. Problems end as a CliError that carries an exit code and names the file.
 */
#include "apps/cli/niftiImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <nifti2_io.h>

#include "apps/cli/cliError.h"

namespace blocknlm::cli {

// The header and what hangs from it are allocated by the NIfTI library, so they must go back
// through its own free function, not through delete.
void NiftiDeleter::operator()(nifti_image* image) const { nifti_image_free(image); }

namespace {

constexpr int nifti1HeaderSize = 348;
constexpr int nifti2HeaderSize = 540;
// The header and the four bytes that flag extensions: the earliest place
// where samples may start.
constexpr std::int64_t nifti1FirstDataByte = 352;
// As for NIfTI-1, this is the header size plus the four flag bytes: 540 + 4 = 544. Both starts are
// multiples of 16, and extensions are padded to 16, so samples written here also start on a
// multiple of 16.
constexpr std::int64_t nifti2FirstDataByte = 544;
// Samples are converted and checked in pieces of this many bytes, so that
// reading and writing need no second copy of the image.
constexpr std::size_t pieceBytes = std::size_t{1} << 22;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Throws in every case; the callers rely on that and go on as if the tested condition had been
// ruled out.
[[noreturn]] void inputError(const std::string& path, const std::string& problem) {
    throw CliError(exitInput, "cannot read " + quoted(path) + ": " + problem);
}

[[noreturn]] void outputError(const std::string& path, const std::string& problem) {
    throw CliError(exitOutput, "cannot write " + quoted(path) + ": " + problem);
}

// Drops the result of gzclose, which is enough after reading. A writer must call gzclose itself,
// as writeImage does, because the last compressed bytes are written there and may fail.
struct GzipCloser {
    void operator()(gzFile_s* file) const { gzclose(file); }
};
using GzipFile = std::unique_ptr<gzFile_s, GzipCloser>;

// A zlib stream over a duplicate of descriptor, positioned at its start.
// zlib reads files that are not compressed unchanged.
GzipFile openStream(int descriptor, const char* mode) {
    // A duplicate shares its file offset with the original, so this rewinds both. For the same
    // reason two streams over one descriptor must not be used in turns: each would move the
    // other's position.
    if (lseek(descriptor, 0, SEEK_SET) != 0) return nullptr;
    const int duplicate = dup(descriptor);
    if (duplicate < 0) return nullptr;
    // On success zlib owns the duplicate and gzclose closes it; the caller's descriptor stays
    // open. Until then the duplicate has to be closed by hand.
    gzFile file = gzdopen(duplicate, mode);
    if (!file) {
        close(duplicate);
        return nullptr;
    }
    // The buffer size can only be changed before the first read or write on the stream.
    gzbuffer(file, 1u << 20);
    return GzipFile(file);
}

// Turns zlib's last error on the stream into the end of a message. savedErrno must be taken right
// after the failing call, since later calls may overwrite errno; it is used only when zlib says
// that the system call failed.
std::string streamProblem(gzFile file, int savedErrno) {
    int code = Z_OK;
    const char* message = gzerror(file, &code);
    if (code == Z_ERRNO) return std::strerror(savedErrno);
    // zlib puts its own name for the stream in front: "<fd:6>: incorrect data check".
    std::string reason = message ? message : "zlib error";
    // For "<fd:6>: incorrect data check" the search finds ">: " at index 5 and erases 8
    // characters, which leaves "incorrect data check".
    if (!reason.empty() && reason[0] == '<') {
        const std::size_t colon = reason.find(">: ");
        if (colon != std::string::npos) reason.erase(0, colon + 3);
    }
    return "its gzip data is damaged (" + reason + "); the file is corrupt";
}

// Reads exactly size bytes, or says why not: returns the bytes read.
std::size_t readFully(gzFile file, void* buffer, std::size_t size, std::string& problem) {
    std::size_t done = 0;
    while (done < size) {
        // gzread returns its count as an int, so a single request stays at 1 GiB, well below the
        // int limit; the loop collects the rest.
        const unsigned ask = static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 30));
        errno = 0;
        const int got = gzread(file, static_cast<char*>(buffer) + done, ask);
        if (got < 0) {
            problem = streamProblem(file, errno);
            return done;
        }
        // The end of the data is not a problem in itself: problem stays empty and the caller sees
        // a count below size. Callers therefore test problem first and the count second.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Turns count stored values of type T, already in machine byte order, into doubles, as value *
// slope + intercept. A stored 100 with slope 0.5 and intercept 10 becomes 60.
template <class T>
void convertSamples(const void* data, std::size_t count, double slope, double intercept, double* out) {
    const T* values = static_cast<const T*>(data);
    // In NIfTI a slope of 0 means that the samples are not scaled. Non-finite scaling is ignored
    // as well, and the identity 1 and 0 takes the plain loop. outputLayout uses the same
    // conditions to decide whether scaling is kept, so the two must change together.
    if (slope != 0.0 && std::isfinite(slope) && std::isfinite(intercept) && !(slope == 1.0 && intercept == 0.0)) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[i]) * slope + intercept;
    } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[i]);
    }
}

// Rounds half away from zero and clamps into T's range; NaN becomes 0.
template <class T>
void storeSamples(const double* samples, std::size_t count, void* data) {
    T* out = static_cast<T*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        if constexpr (std::is_floating_point_v<T>) {
            out[i] = static_cast<T>(v);
        } else {
            constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
            constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
            // For uint8, 254.5 rounds to 255, 300 is clamped to 255 and -3 to 0.
            const double rounded = std::round(v);
            // NaN has to be caught before the comparisons: they are all false for NaN, so it would
            // reach the integer cast, which is undefined for it.
            if (std::isnan(v)) out[i] = 0;
            else if (rounded <= low) out[i] = std::numeric_limits<T>::min();
            else if (rounded >= high) out[i] = std::numeric_limits<T>::max();  // high may round up past max
            else out[i] = static_cast<T>(rounded);
        }
    }
}

// Maps a datatype code to a C++ type by calling visit with a zero of that type; only the type of
// the argument matters, and callers recover it with decltype. For other codes visit is not called
// and the result is false, which checkHeader uses as its test for supported types. This list thus
// decides which types can be read and written.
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
    // dim[0] is checked first because it bounds the loops below that index dim, which has eight
    // entries.
    const std::int64_t dimensions = facts.dim[0];
    if (dimensions < 1 || dimensions > 7)
        inputError(path, "its dim[0] is " + std::to_string(dimensions) +
                             ", but a NIfTI image has 1 to 7 dimensions; the header is damaged");
    // Only the extents that dim[0] announces are checked; entries beyond it may hold anything and
    // are not used.
    for (int d = 1; d <= dimensions; ++d)
        if (facts.dim[d] < 1)
            inputError(path, "its extent dim[" + std::to_string(d) + "] is " + std::to_string(facts.dim[d]) +
                                 "; every extent must be at least 1");
    const int datatype = facts.datatype;
    // Complex and colour types get messages of their own before the general test, which would
    // refuse them too, but with less help for the user.
    if (datatype == DT_COMPLEX64 || datatype == DT_COMPLEX128 || datatype == DT_COMPLEX256)
        inputError(path, std::string("its samples are complex (") + datatypeName(datatype) +
                             "); denoise the magnitude image instead");
    if (datatype == DT_RGB24 || datatype == DT_RGBA32)
        inputError(path, std::string("it is a colour image (") + datatypeName(datatype) + "), not a scalar volume");
    if (!withSampleType(datatype, [](auto) {}))
        inputError(path, std::string("its datatype ") + datatypeName(datatype) + " (" + std::to_string(datatype) +
                             ") is not supported");
    // Trailing dimensions of extent 1 add no samples, so a header with dim {5, 64, 64, 30, 10, 1}
    // passes as a series of 10 volumes.
    for (int d = 5; d <= dimensions; ++d)
        if (facts.dim[d] > 1)
            inputError(path, "it has " + std::to_string(dimensions) +
                                 " dimensions; only 1-D to 3-D volumes and 4-D series are supported");
    // Samples never start inside the header: the format reads an offset
    // below its end as the end, and so do other readers.
    if (!std::isfinite(facts.voxOffset) || facts.voxOffset > 9.0e18)
        inputError(path, std::string("its ") + facts.voxOffsetName + " is not a valid byte offset; the header is damaged");
    // For a NIfTI-1 file an offset of 0 gives 352 and an offset of 400 stays 400. The limit tested
    // above lies below 2^63, about 9.22e18, so a large offset still fits the integer.
    return std::max(firstDataByte, static_cast<std::int64_t>(facts.voxOffset));
}

}  // namespace

// Also names types that cannot be read here, because checkHeader quotes them when it refuses a
// file.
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

// Opens the file and checks everything that can be known without reading samples, in this order:
// kind of file, header size and magic, layout, extents, and for plain files the length. The
// returned image has its header and geometry, but its samples are still to be loaded.
OpenedImage openImage(const std::string& path) {
    nifti_set_debug_level(0);  // the library's own messages would only repeat ours
    // Only regular files: opening a FIFO would wait for a writer, and a
    // device may do anything when opened.
    struct stat status;
    if (stat(path.c_str(), &status) != 0) inputError(path, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) inputError(path, "it is a folder, not a NIfTI file");
    if (!S_ISREG(status.st_mode)) inputError(path, "it is not a regular file (a pipe, socket or device)");
    OpenedImage opened;
    opened.path = path;
    // Non-blocking, so that open does not hang if the path has become a FIFO since stat, and
    // without taking a terminal as the controlling one. The non-blocking flag is cleared again
    // once fstat has confirmed a regular file.
    opened.descriptor = UniqueDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened.descriptor) inputError(path, std::strerror(errno));
    // The name may have changed between the two looks; the descriptor is what counts.
    if (fstat(opened.descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode))
        inputError(path, "it is not a regular file (a pipe, socket or device)");
    fcntl(opened.descriptor.get(), F_SETFL, 0);

    GzipFile stream = openStream(opened.descriptor.get(), "rb");
    if (!stream) inputError(path, std::strerror(errno));
    unsigned char raw[nifti2HeaderSize];
    std::string problem;
    // Only the shorter NIfTI-1 header is read at first; the remaining 192 bytes of a NIfTI-2
    // header are fetched once the size field has shown that version.
    const std::size_t got = readFully(stream.get(), raw, nifti1HeaderSize, problem);
    if (!problem.empty()) inputError(path, problem);
    const char* notNifti = "it is not a NIfTI-1 or NIfTI-2 file (.nii or .nii.gz)";
    std::uint32_t headerSize = 0;
    // Both versions begin with their own header size as a 32-bit integer, which reveals version
    // and byte order at once: 348 is 0x0000015C and reads as 0x5C010000 on a machine of the other
    // order. With fewer than four bytes the value stays 0, which matches neither version.
    if (got >= 4) std::memcpy(&headerSize, raw, 4);
    const bool announcesNifti = headerSize == nifti1HeaderSize || headerSize == nifti2HeaderSize ||
                                headerSize == byteSwapped(nifti1HeaderSize) || headerSize == byteSwapped(nifti2HeaderSize);
    // A short file that starts with a valid size is reported as a truncated NIfTI file; any other
    // short file is simply not NIfTI.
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
        // Four bytes are compared, so the closing NUL must match too. The magic is text and does
        // not depend on byte order, so it can be tested before the swap.
        if (std::memcmp(header.magic, "ni1", 4) == 0)
            inputError(path, "it is the header of a .hdr/.img pair; only single-file .nii and .nii.gz are read");
        if (std::memcmp(header.magic, "n+1", 4) != 0) inputError(path, notNifti);
        // The swap must come before the fields are copied to facts, or the extents and the offset
        // would be read in the wrong byte order.
        if (opened.swapped) nifti_swap_as_nifti1(&header);
        for (int d = 0; d < 8; ++d) facts.dim[d] = header.dim[d];
        facts.datatype = header.datatype;
        facts.voxOffset = header.vox_offset;
        facts.voxOffsetName = "vox_offset";
        // The raw fields are checked before the library converts the header, so that a refusal can
        // name the field that caused it.
        opened.dataOffset = checkHeader(path, facts, nifti1FirstDataByte);
        image.header.reset(nifti_convert_n1hdr2nim(header, path.c_str()));
    } else if (headerSize == nifti2HeaderSize) {
        // The stream stands just after the first 348 bytes, so this read completes raw to the 540
        // bytes that the header struct is copied from.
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

    // Missing dimensions count as 1: a 2-D image of 64 x 64 becomes 64 x 64 x 1 with one volume.
    std::int64_t extent[4] = {1, 1, 1, 1};
    for (int d = 1; d <= 4 && d <= facts.dim[0]; ++d) extent[d - 1] = facts.dim[d];
    // image.extents holds ints, so each spatial extent must fit before the casts below. The number
    // of volumes is kept in 64 bits and is not limited here.
    for (int d = 0; d < 3; ++d)
        if (extent[d] > std::numeric_limits<int>::max())
            inputError(path, "its extent of " + std::to_string(extent[d]) + " voxels is larger than 2147483647");
    // A volume may hold more than 2^31 voxels (it is then filtered by tiles),
    // but its bytes must be addressable.
    std::int64_t voxels = 0;
    // With at most 2^58 voxels and at most 8 bytes per sample, a volume takes up to 2^61 bytes, so
    // the product in the series check below cannot overflow. Nor can that check divide by zero, as
    // every extent is at least 1.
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
        // A spacing that is zero, negative, infinite or NaN is replaced by 1, so that code using
        // image.spacing can count on a positive finite number. The header keeps its own value.
        const double spacing = image.header->pixdim[d + 1];
        image.spacing[d] = spacing > 0.0 && std::isfinite(spacing) ? spacing : 1.0;
    }
    image.datatype = facts.datatype;

    // An uncompressed file shows its truncation before anything is read.
    const std::int64_t dataBytes = image.sampleCount() * bytesPerSample;
    // gzdirect can answer this now because the header has been read, so zlib has already looked
    // for the gzip signature.
    const bool compressed = gzdirect(stream.get()) == 0;
    opened.compressed = compressed;
    // For example, 64 x 64 x 30 float32 samples take 491520 bytes; from byte 352 on, the file must
    // hold at least 491872. The size of a gzip file says nothing about its contents, so there a
    // truncation only shows in readSamples.
    if (!compressed && (opened.dataOffset > status.st_size || status.st_size - opened.dataOffset < dataBytes))
        inputError(path, "its image data is truncated: the header announces " + std::to_string(dataBytes) +
                             " bytes of samples from byte " + std::to_string(opened.dataOffset) + ", but the file has " +
                             std::to_string(status.st_size) + " bytes");
    return opened;
}

// Loads every volume into image.samples, eight bytes per sample whatever the stored type. It opens
// a fresh stream from the start of the file, so it does not depend on where openImage stopped.
void readSamples(OpenedImage& opened) {
    Image& image = opened.image;
    const std::string& path = opened.path;
    GzipFile stream = openStream(opened.descriptor.get(), "rb");
    if (!stream) inputError(path, std::strerror(errno));
    // gzseek counts uncompressed bytes, as dataOffset does, so the same offset serves plain and
    // gzipped files.
    if (gzseek(stream.get(), static_cast<z_off_t>(opened.dataOffset), SEEK_SET) != opened.dataOffset)
        inputError(path, "its image data is truncated: the file ends before byte " + std::to_string(opened.dataOffset));
    int bytesPerSample = 0, swapSize = 0;
    nifti_datatype_sizes(image.datatype, &bytesPerSample, &swapSize);
    const std::size_t count = static_cast<std::size_t>(image.sampleCount());
    image.samples.resize(count);
    // Counted in whole samples, so that no sample is split between two pieces: 1048576 samples for
    // float32, 524288 for float64.
    const std::size_t perPiece = pieceBytes / static_cast<std::size_t>(bytesPerSample);
    std::vector<unsigned char> piece(perPiece * static_cast<std::size_t>(bytesPerSample));
    const double slope = image.header->scl_slope, intercept = image.header->scl_inter;
    for (std::size_t first = 0; first < count; first += perPiece) {
        const std::size_t samples = std::min(perPiece, count - first);
        const std::size_t bytes = samples * static_cast<std::size_t>(bytesPerSample);
        std::string problem;
        const std::size_t got = readFully(stream.get(), piece.data(), bytes, problem);
        if (!problem.empty()) inputError(path, problem);
        if (got < bytes)
            inputError(path, "its image data is truncated: " + std::to_string(first * bytesPerSample + got) + " of " +
                                 std::to_string(count * bytesPerSample) + " bytes of samples are there");
        // The bytes are swapped in the piece before conversion, because convertSamples expects
        // machine order. Single bytes have no order to swap.
        if (opened.swapped && bytesPerSample > 1)
            nifti_swap_Nbytes(static_cast<std::int64_t>(samples), bytesPerSample, piece.data());
        withSampleType(image.datatype, [&](auto sample) {
            convertSamples<decltype(sample)>(piece.data(), samples, slope, intercept, image.samples.data() + first);
        });
    }
}

// Takes the descriptor's number from opened without taking it over, so opened has to outlive the
// reader.
BoxReader::BoxReader(const OpenedImage& opened)
    : image(opened.image),
      path(opened.path),
      descriptor(opened.descriptor.get()),
      dataOffset(opened.dataOffset),
      swapped(opened.swapped) {
    int swapSize = 0;
    nifti_datatype_sizes(image.datatype, &bytesPerSample, &swapSize);
}

// Reads the box from low up to but not including high of one volume, and packs it into out with x
// running fastest, then y, then z. It reads the file's raw bytes, not a zlib stream, so the file
// must be uncompressed; that is not checked here. out must have room for the whole box.
void BoxReader::readBox(std::int64_t volume, const std::array<std::int64_t, 3>& low,
                        const std::array<std::int64_t, 3>& high, double* out) const {
    const std::int64_t nx = image.extents[0], ny = image.extents[1];
    // Whole rows of a plane lie one after the other in the file: one run.
    const bool wholeRows = low[0] == 0 && high[0] == nx;
    // When the box spans full rows, all its rows in a plane form one run, and the y loop below is
    // cut to a single pass. A box of 50 full rows of 100 samples is then one run of 5000 instead
    // of 50 runs of 100.
    const std::int64_t runLength = wholeRows ? nx * (high[1] - low[1]) : high[0] - low[0];
    const double slope = image.header->scl_slope, intercept = image.header->scl_inter;
    constexpr std::size_t pieceSamples = 4096;
    // Aligned to 8 bytes because the buffer is read as the sample type, which is at most 8 bytes
    // wide.
    alignas(8) unsigned char piece[pieceSamples * 8];
    for (std::int64_t z = low[2]; z < high[2]; ++z)
        for (std::int64_t y = low[1]; y < (wholeRows ? low[1] + 1 : high[1]); ++y) {
            // The index of the run's first sample in the series. With extents 100 x 80 x 10,
            // volume 1, z = 2, y = 3 and low[0] = 10 it is ((1 * 10 + 2) * 80 + 3) * 100 + 10 =
            // 96310; as int16 from byte 352 that is byte 192972.
            const std::int64_t first = ((volume * image.extents[2] + z) * ny + y) * nx + low[0];
            for (std::int64_t done = 0; done < runLength;) {
                const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(runLength - done, pieceSamples));
                const std::size_t bytes = count * static_cast<std::size_t>(bytesPerSample);
                const off_t at = static_cast<off_t>(dataOffset + (first + done) * bytesPerSample);
                for (std::size_t got = 0; got < bytes;) {
                    // pread takes its position as an argument and leaves the descriptor's shared
                    // offset alone. It may return less than asked, so the loop goes on from what
                    // has arrived.
                    const ssize_t n = pread(descriptor, piece + got, bytes - got, at + static_cast<off_t>(got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) inputError(path, std::strerror(errno));
                    // openImage has checked that the file is long enough, so reaching its end here
                    // means that it has shrunk since.
                    if (n == 0) inputError(path, "it was cut short while it was being read");
                    got += static_cast<std::size_t>(n);
                }
                if (swapped && bytesPerSample > 1) nifti_swap_Nbytes(static_cast<std::int64_t>(count), bytesPerSample, piece);
                withSampleType(image.datatype, [&](auto sample) {
                    convertSamples<decltype(sample)>(piece, count, slope, intercept, out);
                });
                out += count;
                done += static_cast<std::int64_t>(count);
            }
        }
}

namespace {

// Drops the whole pages of [begin, end) of a mapping from the process.
void releasePages(const unsigned char* mapping, std::size_t begin, std::size_t end) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds inwards, since a page that is only partly covered may hold neighbouring rows still in
    // use. With 4096-byte pages, [5000, 13000) shrinks to [8192, 12288), a single page; a range
    // without a whole page releases nothing.
    const std::size_t first = (begin + page - 1) / page * page, last = end / page * page;
    // The mapping is shared with the file, so written data stays in the system's page cache and is
    // not lost; a later access maps the page again. The result is ignored because this only saves
    // memory.
    if (last > first) madvise(const_cast<unsigned char*>(mapping) + first, last - first, MADV_DONTNEED);
}

}  // namespace

// Loads an image in one go, for callers that want all samples in memory and no further access to
// the file.
Image readImage(const std::string& path) {
    OpenedImage opened = openImage(path);
    readSamples(opened);
    return std::move(opened.image);
}

OutputType parseOutputType(const std::string& name) {
    if (name == "float32") return OutputType::float32;
    if (name == "float64") return OutputType::float64;
    if (name == "input") return OutputType::input;
    throw CliError(exitUsage, "--datatype must be float32, float64 or input, not '" + name + "'");
}

// With input, the result is the type of the image that was read; openImage lets through only types
// that storeSamples can write.
int outputDatatype(OutputType type, int inputType) {
    if (type == OutputType::float64) return DT_FLOAT64;
    if (type == OutputType::input) return inputType;
    return DT_FLOAT32;
}

// Counts finite samples that would turn into infinity as float32, such as 1e39, and keeps the
// largest magnitude for the message. Samples that are already infinite or NaN are not counted, as
// float32 can hold those.
RangeExcess float32RangeExcess(const std::vector<double>& samples) {
    RangeExcess excess;
    for (double v : samples)
        if (std::isfinite(v) && std::isinf(static_cast<float>(v))) {
            ++excess.count;
            excess.largestMagnitude = std::max(excess.largestMagnitude, std::fabs(v));
        }
    return excess;
}

// Builds the bytes that precede the samples (header, extension flag, comment) and records how
// samples are to be stored after them. The size of layout.header is the offset of the first sample
// and must agree with the vox_offset written inside it.
OutputLayout outputLayout(const Image& like, OutputType type, const std::string& shownName,
                          const Provenance& provenance) {
    OutputLayout layout;
    const int datatype = outputDatatype(type, like.datatype);
    // Works on a copy, so that the input's header stays as it was and can serve for further
    // outputs.
    NiftiHeader header(nifti_copy_nim_info(like.header.get()));
    if (!header) throw CliError(exitOutOfMemory, "cannot write " + quoted(shownName) + ": out of memory");
    header->datatype = datatype;
    nifti_datatype_sizes(datatype, &header->nbyper, &header->swapsize);
    // An integer output in the input's type keeps the input's scaling, so that
    // its values are stored as finely, and over the same range, as they came.
    const double inputSlope = like.header->scl_slope, inputIntercept = like.header->scl_inter;
    const bool keepScaling = type == OutputType::input && datatype != DT_FLOAT32 && datatype != DT_FLOAT64 &&
                             inputSlope != 0.0 && std::isfinite(inputSlope) && std::isfinite(inputIntercept) &&
                             !(inputSlope == 1.0 && inputIntercept == 0.0);
    // Samples in memory already have the input's scaling applied. Unless it is undone on writing,
    // the header must say 1 and 0, or readers would apply the scaling twice.
    header->scl_slope = keepScaling ? inputSlope : 1.0;
    header->scl_inter = keepScaling ? inputIntercept : 0.0;
    header->cal_min = header->cal_max = 0.0;
    // Samples and header are written in this machine's byte order, whatever order the input had.
    header->byteorder = nifti_short_order();
    // Zero-filled first: the input's longer description must not survive
    // past the new one's end.
    if (!provenance.description.empty()) {
        std::memset(header->descrip, 0, sizeof header->descrip);
        std::snprintf(header->descrip, sizeof header->descrip, "%s", provenance.description.c_str());
    }
    // A comment extension: its size (a multiple of 16, with its 8 bytes of
    // size and code), code 6, then the text, padded with NULs.
    std::vector<unsigned char> extension;
    if (!provenance.comment.empty()) {
        // One byte is added for a closing NUL and the sum is rounded up to a multiple of 16: a
        // comment of 7 characters gives 16 bytes, one of 8 gives 32.
        const std::size_t size = (8 + provenance.comment.size() + 1 + 15) / 16 * 16;
        extension.assign(size, 0);
        const std::int32_t sizeField = static_cast<std::int32_t>(size), code = NIFTI_ECODE_COMMENT;
        std::memcpy(extension.data(), &sizeField, 4);
        std::memcpy(extension.data() + 4, &code, 4);
        std::memcpy(extension.data() + 8, provenance.comment.data(), provenance.comment.size());
    }
    bool fitsNifti1 = true;
    // NIfTI-1 stores extents as 16-bit integers, so an extent above 32767 calls for NIfTI-2.
    for (int d = 1; d <= 7; ++d) fitsNifti1 = fitsNifti1 && header->dim[d] <= std::numeric_limits<std::int16_t>::max();
    // NIfTI-1 holds the scaling in float32; a NIfTI-2 input's may need more.
    fitsNifti1 = fitsNifti1 && static_cast<double>(static_cast<float>(header->scl_slope)) == header->scl_slope &&
                 static_cast<double>(static_cast<float>(header->scl_inter)) == header->scl_inter;

    // The header, the empty extension flag, then the samples.
    std::vector<unsigned char>& head = layout.header;
    if (fitsNifti1) {
        header->nifti_type = NIFTI_FTYPE_NIFTI1_1;
        nifti_1_header raw;
        if (nifti_convert_nim2n1hdr(header.get(), &raw) != 0) outputError(shownName, "its header cannot be formed");
        raw.sizeof_hdr = nifti1HeaderSize;
        // The samples begin after the extension: with a 32-byte extension, at 352 + 32 = 384.
        raw.vox_offset = static_cast<float>(nifti1FirstDataByte + extension.size());
        std::memcpy(raw.magic, "n+1", 4);
        head.resize(nifti1FirstDataByte, 0);
        std::memcpy(head.data(), &raw, sizeof raw);
        // A nonzero first flag byte tells readers that an extension follows the header.
        if (!extension.empty()) head[nifti1HeaderSize] = 1;
    } else {
        header->nifti_type = NIFTI_FTYPE_NIFTI2_1;
        nifti_2_header raw;
        if (nifti_convert_nim2n2hdr(header.get(), &raw) != 0) outputError(shownName, "its header cannot be formed");
        raw.sizeof_hdr = nifti2HeaderSize;
        raw.vox_offset = static_cast<std::int64_t>(nifti2FirstDataByte + extension.size());
        // The magic contains a NUL in the middle, so it is copied by length and not as a string.
        std::memcpy(raw.magic, "n+2\0\r\n\032\n", 8);
        head.resize(nifti2FirstDataByte, 0);
        std::memcpy(head.data(), &raw, sizeof raw);
        if (!extension.empty()) head[nifti2HeaderSize] = 1;
    }

    head.insert(head.end(), extension.begin(), extension.end());
    layout.datatype = datatype;
    layout.bytesPerSample = static_cast<std::size_t>(header->nbyper);
    layout.keepScaling = keepScaling;
    // Slope and intercept are filled in every time but hold only when keepScaling is set; users of
    // the layout must test it first.
    layout.slope = inputSlope;
    layout.intercept = inputIntercept;
    return layout;
}

// Converts count values to the output type at out, which must have room for count * bytesPerSample
// bytes. scratch belongs to the caller and only ever grows, so passing the same vector again
// avoids an allocation per call.
void storeForOutput(const OutputLayout& layout, const double* values, std::size_t count, unsigned char* out,
                    std::vector<double>& scratch) {
    if (layout.keepScaling) {
        scratch.resize(std::max(scratch.size(), count));
        // Undoes what convertSamples does on reading: with slope 0.5 and intercept 10, the value
        // 60 is stored as 100. The layout sets keepScaling only for a nonzero slope, so the
        // division is defined.
        for (std::size_t i = 0; i < count; ++i) scratch[i] = (values[i] - layout.intercept) / layout.slope;
        values = scratch.data();
    }
    withSampleType(layout.datatype, [&](auto sample) { storeSamples<decltype(sample)>(values, count, out); });
}

// Computes what a reader would get back from the file, without writing one: values are rounded and
// clamped by storeForOutput, then converted back with the scaling the header would carry. Without
// scaling, 2.6 as int16 comes back as 3. Each piece passes through bytes before out is written, so
// out may be the same array as values.
void storedValues(const Image& like, OutputType type, const double* values, std::size_t count, double* out) {
    const OutputLayout layout = outputLayout(like, type, "");
    std::vector<unsigned char> bytes(std::min<std::size_t>(count, 1 << 16) * layout.bytesPerSample);
    std::vector<double> scratch;
    for (std::size_t first = 0; first < count; first += bytes.size() / layout.bytesPerSample) {
        const std::size_t piece = std::min(count - first, bytes.size() / layout.bytesPerSample);
        storeForOutput(layout, values + first, piece, bytes.data(), scratch);
        withSampleType(layout.datatype, [&](auto sample) {
            convertSamples<decltype(sample)>(bytes.data(), piece, layout.keepScaling ? layout.slope : 1.0,
                                             layout.keepScaling ? layout.intercept : 0.0, out + first);
        });
    }
}

// Writes a complete file and then reads it back to compare. The descriptor must allow reading as
// well as writing and refer to an empty file positioned at its start. samples must hold
// like.sampleCount() values, because the header's extents come from like while the length of the
// data comes from samples.
void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const std::vector<double>& samples, OutputType type, const Provenance& provenance) {
    const int datatype = outputDatatype(type, like.datatype);
    // Checked over all samples before the first byte is written, so a refusal leaves the output
    // untouched.
    if (datatype == DT_FLOAT32) {
        const RangeExcess excess = float32RangeExcess(samples);
        if (excess.count > 0) {
            char largest[32];
            std::snprintf(largest, sizeof largest, "%.6g", excess.largestMagnitude);
            outputError(shownName, std::to_string(excess.count) + " samples lie beyond the float32 range (up to " +
                                       largest + "); write it with --datatype float64");
        }
    }
    const OutputLayout layout = outputLayout(like, type, shownName, provenance);
    const std::vector<unsigned char>& head = layout.header;

    // Written through the descriptor, never by name; every write is checked,
    // and a checksum of the stream is kept for the read-back.
    GzipFile stream;
    if (compressed) {
        stream = openStream(descriptor, "wb6");
        if (!stream) outputError(shownName, std::strerror(errno));
    }
    uLong checksum = crc32(0L, Z_NULL, 0);
    std::uint64_t length = 0;
    const auto put = [&](const unsigned char* bytes, std::size_t size) {
        // The checksum covers the uncompressed bytes, which is also what the read-back sees
        // through zlib. It is taken once, ahead of the loop, so that partial writes are not
        // counted twice.
        checksum = crc32_z(checksum, bytes, size);
        length += size;
        while (size > 0) {
            const std::size_t step = std::min<std::size_t>(size, 1u << 30);
            // Cleared so that an old value cannot be mistaken for the cause; a plain write that
            // makes no progress and sets no errno is reported as EIO.
            errno = 0;
            const long wrote = compressed ? gzwrite(stream.get(), bytes, static_cast<unsigned>(step))
                                          : ::write(descriptor, bytes, step);
            if (wrote <= 0) {
                if (!compressed && errno == EINTR) continue;
                const int savedErrno = errno;
                outputError(shownName, compressed ? streamProblem(stream.get(), savedErrno)
                                                  : std::strerror(savedErrno ? savedErrno : EIO));
            }
            bytes += wrote;
            size -= static_cast<std::size_t>(wrote);
        }
    };
    put(head.data(), head.size());
    const std::size_t bytesPerSample = layout.bytesPerSample;
    const std::size_t perPiece = pieceBytes / bytesPerSample;
    std::vector<unsigned char> piece(perPiece * bytesPerSample);
    std::vector<double> scratch;
    for (std::size_t first = 0; first < samples.size(); first += perPiece) {
        const std::size_t count = std::min(perPiece, samples.size() - first);
        storeForOutput(layout, samples.data() + first, count, piece.data(), scratch);
        put(piece.data(), count * bytesPerSample);
    }
    if (compressed) {
        errno = 0;
        // release hands the stream over, so that GzipCloser does not close it a second time.
        // Closing flushes the remaining data and the gzip trailer, so only its result shows that
        // the compressed file is complete.
        const int closed = gzclose(stream.release());
        if (closed != Z_OK) outputError(shownName, closed == Z_ERRNO ? std::strerror(errno) : "gzip compression failed");
    }
    if (fsync(descriptor) != 0) outputError(shownName, std::strerror(errno));

    // Read back through the same descriptor: what is on disk is what was meant.
    GzipFile check = openStream(descriptor, "rb");
    if (!check) outputError(shownName, std::strerror(errno));
    uLong readChecksum = crc32(0L, Z_NULL, 0);
    std::uint64_t readLength = 0;
    for (;;) {
        std::string problem;
        const std::size_t got = readFully(check.get(), piece.data(), piece.size(), problem);
        if (!problem.empty()) outputError(shownName, "reading it back: " + problem);
        readChecksum = crc32_z(readChecksum, piece.data(), got);
        readLength += got;
        // Only a short read ends the loop: if the length is an exact multiple of the piece, one
        // more read returns 0 bytes and ends it.
        if (got < piece.size()) break;
    }
    if (readLength != length || readChecksum != checksum)
        outputError(shownName, "the file on disk differs from what was written (is the disk full?)");
}

// Prepares an uncompressed output whose samples can be stored in any order with writeBox. The
// descriptor must be open for reading and writing and stay open until finish. Mapping is the last
// step that can throw, so a failed constructor leaves no mapping behind.
MappedOutput::MappedOutput(int descriptor, const std::string& shownName, const Image& like, OutputType type,
                           const Provenance& provenance)
    : like(like), shownName(shownName), descriptor(descriptor), layout(outputLayout(like, type, shownName, provenance)) {
    mappedBytes = layout.header.size() + static_cast<std::size_t>(like.sampleCount()) * layout.bytesPerSample;
    // Reserves the disk space up front. Without it, a full disk would show only when a mapped page
    // is written, as a signal that kills the process instead of an error that can be reported. The
    // function returns the error number and does not set errno.
    const int reserved = posix_fallocate(descriptor, 0, static_cast<off_t>(mappedBytes));
    if (reserved != 0) outputError(shownName, std::strerror(reserved));
    void* address = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED) outputError(shownName, std::string("it cannot be mapped: ") + std::strerror(errno));
    mapping = static_cast<unsigned char*>(address);
    std::memcpy(mapping, layout.header.data(), layout.header.size());
}

// Only removes the mapping and reports nothing; a caller that needs to know that the data reached
// the disk must call finish first.
MappedOutput::~MappedOutput() {
    if (mapping) munmap(mapping, mappedBytes);
}

// Stores a box packed as BoxReader::readBox delivers it, x fastest, at the same place in the
// output. Several rows can share the scratch buffer because it is a member, so one object must not
// be written from two threads at once.
void MappedOutput::writeBox(std::int64_t volume, const std::array<std::int64_t, 3>& low,
                            const std::array<std::int64_t, 3>& high, const double* values) {
    const std::int64_t nx = like.extents[0], ny = like.extents[1];
    const std::size_t rowLength = static_cast<std::size_t>(high[0] - low[0]);
    for (std::int64_t z = low[2]; z < high[2]; ++z)
        for (std::int64_t y = low[1]; y < high[1]; ++y, values += rowLength) {
            // Boxes arrive one at a time, so the range cannot be checked for the whole image as in
            // writeImage. Each row is tested just before it is stored, and earlier rows may
            // already be in the file when this throws.
            if (layout.datatype == DT_FLOAT32)
                for (std::size_t i = 0; i < rowLength; ++i)
                    if (std::isfinite(values[i]) && std::isinf(static_cast<float>(values[i])))
                        outputError(shownName, "a sample of " + std::to_string(values[i]) +
                                                   " lies beyond the float32 range; write it with --datatype float64");
            const std::int64_t first = ((volume * like.extents[2] + z) * ny + y) * nx + low[0];
            storeForOutput(layout, values, rowLength,
                           mapping + layout.header.size() + static_cast<std::size_t>(first) * layout.bytesPerSample,
                           scratch);
        }
}

// Gives back the memory of finished rows, so that a large output need not stay resident. The span
// runs from row y0 of plane z0 to the end of row y1 - 1 of plane z1 - 1, including rows in between
// that lie outside y0 to y1. Both ranges must hold at least one row or plane.
void MappedOutput::releaseRows(std::int64_t volume, std::int64_t y0, std::int64_t y1, std::int64_t z0,
                               std::int64_t z1) {
    const std::int64_t nx = like.extents[0], ny = like.extents[1], nz = like.extents[2];
    const auto rowStart = [&](std::int64_t y, std::int64_t z) {
        return layout.header.size() + static_cast<std::size_t>(((volume * nz + z) * ny + y) * nx) * layout.bytesPerSample;
    };
    releasePages(mapping, rowStart(y0, z0),
                 rowStart(y1 - 1, z1 - 1) + static_cast<std::size_t>(nx) * layout.bytesPerSample);
}

void MappedOutput::finish() {
    // msync writes the changed pages to the file and reports write errors that storing into memory
    // cannot show; fsync then does the same for the file itself.
    if (msync(mapping, mappedBytes, MS_SYNC) != 0) outputError(shownName, std::strerror(errno));
    if (fsync(descriptor) != 0) outputError(shownName, std::strerror(errno));
}

// Makes a 3-D float32 image from nothing but its geometry. The samples are left empty, and the
// caller has to fill them with nx * ny * nz values.
Image makeImage(int nx, int ny, int nz, double spacing, const std::string& description) {
    const int64_t dims[8] = {3, nx, ny, nz, 1, 1, 1, 1};
    Image image;
    // The last argument tells the library to allocate no sample data, since samples live in
    // image.samples.
    image.header.reset(nifti_make_new_nim(dims, DT_FLOAT32, 0));
    if (!image.header) throw CliError(exitOutOfMemory, "out of memory");
    nifti_image& header = *image.header;
    for (int d = 1; d <= 3; ++d) header.pixdim[d] = spacing;
    // nifti_image keeps the spacing twice, in pixdim and in dx, dy and dz, and both must agree.
    header.dx = header.dy = header.dz = spacing;
    header.xyz_units = NIFTI_UNITS_MM;
    header.qform_code = header.sform_code = NIFTI_XFORM_SCANNER_ANAT;
    header.quatern_b = header.quatern_c = header.quatern_d = 0.0;
    header.qfac = 1.0;
    // Puts the centre of the grid at the origin: with nx = 5 and spacing 2 the offset is -4, so
    // the voxel centres run from -4 to 4.
    header.qoffset_x = -0.5 * spacing * (nx - 1);
    header.qoffset_y = -0.5 * spacing * (ny - 1);
    header.qoffset_z = -0.5 * spacing * (nz - 1);
    // A quaternion of zeros is no rotation, so the matrix only scales and shifts. The same matrix
    // goes into sto_xyz, so readers get the same position whichever transform they use.
    header.qto_xyz = nifti_quatern_to_dmat44(0, 0, 0, header.qoffset_x, header.qoffset_y, header.qoffset_z, spacing,
                                             spacing, spacing, 1.0);
    header.sto_xyz = header.qto_xyz;
    std::snprintf(header.descrip, sizeof header.descrip, "%s", description.c_str());
    image.extents = {nx, ny, nz};
    image.spacing = {spacing, spacing, spacing};
    image.datatype = DT_FLOAT32;
    return image;
}

}  // namespace blocknlm::cli
