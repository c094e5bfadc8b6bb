// Writing NIfTI images: the layout of an output file (outputLayout), its
// samples converted to the datatype chosen (storeForOutput), and the file
// written whole through a stream (writeImage) or piece by piece through a
// mapping (MappedOutput).
#include "apps/cli/nifti/niftiImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include <nifti2_io.h>

#include "apps/cli/cliError.h"
#include "apps/cli/nifti/niftiInternals.h"
#include "apps/cli/nifti/parallelGzip.h"
#include "core/run/sampleRounding.h"

namespace blocknlm::cli {

using namespace niftiInternals;

namespace {

[[noreturn]] void outputError(const std::string& path, const std::string& problem) {
    throw CliError(exitOutput, "cannot write " + quoted(path) + ": " + problem);
}

void refuseBeyondFloat32(const std::string& shownName, const RangeExcess& excess) {
    if (excess.count == 0) return;
    char largest[32];
    std::snprintf(largest, sizeof largest, "%.6g", excess.largestMagnitude);
    outputError(shownName, std::to_string(excess.count) + " samples lie beyond the float32 range (up to " + largest +
                               "); write it with --datatype float64");
}

// Drops the whole pages of [begin, end) of a mapping from the process.
void releasePages(const unsigned char* mapping, std::size_t begin, std::size_t end) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (last > first) madvise(const_cast<unsigned char*>(mapping) + first, last - first, MADV_DONTNEED);
}

}  // namespace

OutputType parseOutputType(const std::string& name) {
    if (name == "float32") return OutputType::float32;
    if (name == "float64") return OutputType::float64;
    if (name == "input") return OutputType::input;
    throw CliError(exitUsage, "--datatype must be float32, float64 or input, not '" + name + "'");
}

int outputDatatype(OutputType type, int inputType) {
    if (type == OutputType::float64) return DT_FLOAT64;
    if (type == OutputType::input) return inputType;
    return DT_FLOAT32;
}

RangeExcess float32RangeExcess(const double* samples, std::size_t count) {
    RangeExcess excess;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        if (std::isfinite(v) && std::isinf(static_cast<float>(v))) {
            ++excess.count;
            excess.largestMagnitude = std::max(excess.largestMagnitude, std::fabs(v));
        }
    }
    return excess;
}

RangeExcess float32RangeExcess(const std::vector<double>& samples) {
    return float32RangeExcess(samples.data(), samples.size());
}

OutputLayout outputLayout(const Image& like, OutputType type, const std::string& shownName,
                          const Provenance& provenance) {
    OutputLayout layout;
    const int datatype = outputDatatype(type, like.datatype);
    NiftiHeader header(nifti_copy_nim_info(like.header.get()));
    if (!header) throw CliError(exitOutOfMemory, "cannot write " + quoted(shownName) + ": out of memory");
    header->datatype = datatype;
    nifti_datatype_sizes(datatype, &header->nbyper, &header->swapsize);
    // An integer output in the input's type keeps the input's scaling, so that
    // its values are stored as finely, and over the same range, as they came.
    const double inputSlope = like.header->scl_slope, inputIntercept = like.header->scl_inter;
    const bool keepScaling = type == OutputType::input && datatype != DT_FLOAT32 && datatype != DT_FLOAT64 &&
                             keepsScaling(inputSlope, inputIntercept);
    header->scl_slope = keepScaling ? inputSlope : 1.0;
    header->scl_inter = keepScaling ? inputIntercept : 0.0;
    header->cal_min = header->cal_max = 0.0;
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
        const std::size_t size = (8 + provenance.comment.size() + 1 + 15) / 16 * 16;
        extension.assign(size, 0);
        const std::int32_t sizeField = static_cast<std::int32_t>(size), code = NIFTI_ECODE_COMMENT;
        std::memcpy(extension.data(), &sizeField, 4);
        std::memcpy(extension.data() + 4, &code, 4);
        std::memcpy(extension.data() + 8, provenance.comment.data(), provenance.comment.size());
    }
    bool fitsNifti1 = true;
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
        raw.vox_offset = static_cast<float>(nifti1FirstDataByte + extension.size());
        std::memcpy(raw.magic, "n+1", 4);
        head.resize(nifti1FirstDataByte, 0);
        std::memcpy(head.data(), &raw, sizeof raw);
        if (!extension.empty()) head[nifti1HeaderSize] = 1;
    } else {
        header->nifti_type = NIFTI_FTYPE_NIFTI2_1;
        nifti_2_header raw;
        if (nifti_convert_nim2n2hdr(header.get(), &raw) != 0) outputError(shownName, "its header cannot be formed");
        raw.sizeof_hdr = nifti2HeaderSize;
        raw.vox_offset = static_cast<std::int64_t>(nifti2FirstDataByte + extension.size());
        std::memcpy(raw.magic, "n+2\0\r\n\032\n", 8);
        head.resize(nifti2FirstDataByte, 0);
        std::memcpy(head.data(), &raw, sizeof raw);
        if (!extension.empty()) head[nifti2HeaderSize] = 1;
    }

    head.insert(head.end(), extension.begin(), extension.end());
    layout.datatype = datatype;
    layout.bytesPerSample = static_cast<std::size_t>(header->nbyper);
    layout.keepScaling = keepScaling;
    layout.slope = inputSlope;
    layout.intercept = inputIntercept;
    return layout;
}

void storeForOutput(const OutputLayout& layout, const double* values, std::size_t count, unsigned char* out,
                    std::vector<double>& scratch) {
    if (layout.keepScaling) {
        scratch.resize(std::max(scratch.size(), count));
        for (std::size_t i = 0; i < count; ++i) scratch[i] = scaledForStorage(values[i], layout.slope, layout.intercept);
        values = scratch.data();
    }
    // Integer samples are rounded and clamped by the rule that the Python
    // module's integer arrays follow too, so that a file and an array of one
    // run hold the same numbers.
    withSampleType(layout.datatype, [&](auto sample) {
        using Sample = decltype(sample);
        blocknlm::storeSamples<Sample>(values, count, reinterpret_cast<Sample*>(out));
    });
}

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

namespace {

// Writes exactly size bytes of bytes at the descriptor's offset.
void writeAll(int descriptor, const std::string& shownName, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const std::size_t step = std::min<std::size_t>(size, 1u << 30);
        errno = 0;
        const ssize_t wrote = ::write(descriptor, bytes, step);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) outputError(shownName, std::strerror(errno ? errno : EIO));
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

using BytesOut = std::function<void(const unsigned char* bytes, std::size_t size)>;

// The header, then the samples converted perPiece at a time, into put.
void writeSamples(const OutputLayout& layout, std::size_t sampleCount, const SamplePieces& pieces,
                  std::size_t perPiece, bool checkPieces, const std::string& shownName, const BytesOut& put) {
    const std::vector<unsigned char>& head = layout.header;
    put(head.data(), head.size());
    const std::size_t bytesPerSample = layout.bytesPerSample;
    std::vector<unsigned char> piece(perPiece * bytesPerSample);
    std::vector<double> scratch, made;
    for (std::size_t first = 0; first < sampleCount; first += perPiece) {
        const std::size_t count = std::min(perPiece, sampleCount - first);
        if (checkPieces && made.empty()) made.resize(perPiece);
        const double* values = pieces(first, count, made.data());
        if (checkPieces && layout.datatype == DT_FLOAT32)
            for (std::size_t i = 0; i < count; ++i)
                if (std::isfinite(values[i]) && std::isinf(static_cast<float>(values[i]))) {
                    char value[32];
                    std::snprintf(value, sizeof value, "%.6g", values[i]);
                    outputError(shownName, std::string("a value of ") + value +
                                               " lies beyond the range of float32, which it is stored in");
                }
        storeForOutput(layout, values, count, piece.data(), scratch);
        put(piece.data(), count * bytesPerSample);
    }
}

// The file's bytes, gzip-compressed on threads threads when compressed
// (parallelGzip.h: the same bytes at every count), perPiece samples at a
// time from pieces, then synced and read back. checkPieces: refuses a
// finite sample beyond float32's range as its piece is reached, for samples
// that were not checked whole before.
void writeStream(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                 std::size_t sampleCount, const SamplePieces& pieces, std::size_t perPiece, OutputType type,
                 const Provenance& provenance, bool checkPieces, int threads) {
    const OutputLayout layout = outputLayout(like, type, shownName, provenance);

    // Written through the descriptor, never by name; every write is checked,
    // and a checksum of the stream is kept for the read-back.
    std::optional<ParallelGzip> gzip;
    uLong checksum = crc32(0L, Z_NULL, 0);
    std::uint64_t length = 0;
    const BytesOut put = [&](const unsigned char* bytes, std::size_t size) {
        if (gzip) return gzip->write(bytes, size);
        checksum = crc32_z(checksum, bytes, size);
        length += size;
        writeAll(descriptor, shownName, bytes, size);
    };
    try {
        if (compressed)
            gzip.emplace(threads, [&](const unsigned char* bytes, std::size_t size) {
                writeAll(descriptor, shownName, bytes, size);
            });
        writeSamples(layout, sampleCount, pieces, perPiece, checkPieces, shownName, put);
        if (gzip) {
            gzip->finish();
            checksum = gzip->checksum();
            length = gzip->length();
        }
    } catch (const std::bad_alloc&) {
        if (!compressed) throw;
        throw CliError(exitOutOfMemory, "cannot write " + quoted(shownName) + ": out of memory for its gzip compression" +
                                            (threads > 1 ? "; use fewer --threads" : ""));
    } catch (const GzipFailure& failure) {
        outputError(shownName, failure.what());
    }
    gzip.reset();
    if (fsync(descriptor) != 0) outputError(shownName, std::strerror(errno));

    // Read back through the same descriptor: what is on disk is what was meant.
    GzipFile check = openStream(descriptor, "rb");
    if (!check) outputError(shownName, std::strerror(errno));
    std::vector<unsigned char> piece(perPiece * layout.bytesPerSample);
    uLong readChecksum = crc32(0L, Z_NULL, 0);
    std::uint64_t readLength = 0;
    for (;;) {
        std::string problem;
        const std::size_t got = readFully(check.get(), piece.data(), piece.size(), problem);
        if (!problem.empty()) outputError(shownName, "reading it back: " + problem);
        readChecksum = crc32_z(readChecksum, piece.data(), got);
        readLength += got;
        if (got < piece.size()) break;
    }
    if (readLength != length || readChecksum != checksum)
        outputError(shownName, "the file on disk differs from what was written (is the disk full?)");
}

}  // namespace

void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const double* samples, OutputType type, const Provenance& provenance, int threads) {
    const int datatype = outputDatatype(type, like.datatype);
    const std::size_t count = static_cast<std::size_t>(like.sampleCount());
    if (datatype == DT_FLOAT32) refuseBeyondFloat32(shownName, float32RangeExcess(samples, count));
    int bytesPerSample = 0, swapSize = 0;
    nifti_datatype_sizes(datatype, &bytesPerSample, &swapSize);
    writeStream(descriptor, shownName, compressed, like, count,
                [&](std::size_t first, std::size_t, double*) { return samples + first; },
                pieceBytes / static_cast<std::size_t>(bytesPerSample), type, provenance, false, threads);
}

void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const std::vector<double>& samples, OutputType type, const Provenance& provenance, int threads) {
    if (samples.size() != static_cast<std::size_t>(like.sampleCount()))
        outputError(shownName, "the image holds " + std::to_string(samples.size()) + " samples, not the " +
                                   std::to_string(like.sampleCount()) + " of its header");
    writeImage(descriptor, shownName, compressed, like, samples.data(), type, provenance, threads);
}

void writeImage(int descriptor, const std::string& shownName, bool compressed, const Image& like,
                const SamplePieces& pieces, OutputType type, const Provenance& provenance, int threads) {
    // Small pieces: this form serves where the memory is planned tightly.
    constexpr std::size_t samplesPerPiece = std::size_t{1} << 16;
    writeStream(descriptor, shownName, compressed, like, static_cast<std::size_t>(like.sampleCount()), pieces,
                samplesPerPiece, type, provenance, true, threads);
}

MappedOutput::MappedOutput(int descriptor, const std::string& shownName, const Image& like, OutputType type,
                           const Provenance& provenance)
    : like(like), shownName(shownName), descriptor(descriptor), layout(outputLayout(like, type, shownName, provenance)) {
    mappedBytes = layout.header.size() + static_cast<std::size_t>(like.sampleCount()) * layout.bytesPerSample;
    const int reserved = posix_fallocate(descriptor, 0, static_cast<off_t>(mappedBytes));
    if (reserved != 0) outputError(shownName, std::strerror(reserved));
    void* address = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED) outputError(shownName, std::string("it cannot be mapped: ") + std::strerror(errno));
    mapping = static_cast<unsigned char*>(address);
    std::memcpy(mapping, layout.header.data(), layout.header.size());
}

MappedOutput::~MappedOutput() {
    if (mapping) munmap(mapping, mappedBytes);
}

void MappedOutput::writeBox(std::int64_t volume, const std::array<std::int64_t, 3>& low,
                            const std::array<std::int64_t, 3>& high, const double* values) {
    const std::int64_t nx = like.extents[0], ny = like.extents[1];
    const std::size_t rowLength = static_cast<std::size_t>(high[0] - low[0]);
    for (std::int64_t z = low[2]; z < high[2]; ++z)
        for (std::int64_t y = low[1]; y < high[1]; ++y, values += rowLength) {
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
    if (msync(mapping, mappedBytes, MS_SYNC) != 0) outputError(shownName, std::strerror(errno));
    if (fsync(descriptor) != 0) outputError(shownName, std::strerror(errno));
}

namespace {

// Writes exactly size bytes of bytes at offset of descriptor.
void writeAt(int descriptor, const std::string& shownName, const unsigned char* bytes, std::size_t size, off_t offset) {
    for (std::size_t done = 0; done < size;) {
        errno = 0;
        const ssize_t wrote = pwrite(descriptor, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) outputError(shownName, std::strerror(errno ? errno : EIO));
        done += static_cast<std::size_t>(wrote);
    }
}

// Reads back what writeAt wrote there, into check, and compares.
void requireWritten(int descriptor, const std::string& shownName, const unsigned char* bytes, std::size_t size,
                    off_t offset, unsigned char* check) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = pread(descriptor, check + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) outputError(shownName, "reading it back: " + std::string(std::strerror(errno)));
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (std::memcmp(bytes, check, size) != 0)
        outputError(shownName, "the file on disk differs from what was written (is the disk full?)");
}

}  // namespace

VolumeOutput::VolumeOutput(int descriptor, const std::string& shownName, const Image& like, OutputType type,
                           const Provenance& provenance)
    : like(like), shownName(shownName), descriptor(descriptor), layout(outputLayout(like, type, shownName, provenance)) {
    std::vector<unsigned char> check(layout.header.size());
    writeAt(descriptor, shownName, layout.header.data(), layout.header.size(), 0);
    requireWritten(descriptor, shownName, layout.header.data(), layout.header.size(), 0, check.data());
}

void VolumeOutput::writeVolume(std::int64_t volume, const double* values) {
    const std::size_t voxels = static_cast<std::size_t>(like.voxelsPerVolume());
    const RangeExcess volumeExcess = layout.datatype == DT_FLOAT32 ? float32RangeExcess(values, voxels) : RangeExcess{};
    // Pieces of 64 Ki samples: at most 512 KiB, twice, beside each engine.
    constexpr std::size_t perPiece = std::size_t{1} << 16;
    std::vector<unsigned char> bytes(std::min(perPiece, voxels) * layout.bytesPerSample), check(bytes.size());
    std::vector<double> scratch;
    const off_t volumeStart = static_cast<off_t>(layout.header.size() +
                                                 static_cast<std::size_t>(volume) * voxels * layout.bytesPerSample);
    for (std::size_t first = 0; first < voxels; first += perPiece) {
        const std::size_t count = std::min(perPiece, voxels - first), size = count * layout.bytesPerSample;
        const off_t at = volumeStart + static_cast<off_t>(first * layout.bytesPerSample);
        storeForOutput(layout, values + first, count, bytes.data(), scratch);
        writeAt(descriptor, shownName, bytes.data(), size, at);
        requireWritten(descriptor, shownName, bytes.data(), size, at, check.data());
    }
    // The volume starts on its way to the disk while the others are filtered;
    // finish() waits for it. Only a hint: a failure shows in the sync.
    sync_file_range(descriptor, volumeStart, static_cast<off_t>(voxels * layout.bytesPerSample), SYNC_FILE_RANGE_WRITE);
    std::lock_guard<std::mutex> lock(mutex);
    excess.count += volumeExcess.count;
    excess.largestMagnitude = std::max(excess.largestMagnitude, volumeExcess.largestMagnitude);
    if (++volumesWritten < like.volumeCount) return;
    try {
        syncing = std::thread([this] { syncError = fsync(descriptor) == 0 ? 0 : errno; });
    } catch (const std::system_error&) {
        // No thread to spare: finish() syncs.
    }
}

VolumeOutput::~VolumeOutput() {
    if (syncing.joinable()) syncing.join();
}

void VolumeOutput::finish() {
    const bool synced = syncing.joinable();
    if (synced) syncing.join();
    refuseBeyondFloat32(shownName, excess);
    if (volumesWritten != like.volumeCount)
        outputError(shownName, "only " + std::to_string(volumesWritten) + " of its " +
                                   std::to_string(like.volumeCount) + " volumes were written");
    if (!synced && fsync(descriptor) != 0) syncError = errno;
    if (syncError != 0) outputError(shownName, std::strerror(syncError));
}

}  // namespace blocknlm::cli
