// Reading a NIfTI image's samples, once its header is checked: all at once
// from either kind of file (readSamples), or a box at a time from an
// uncompressed one (BoxReader), converted to doubles with the scaling applied.
#include "apps/cli/nifti/niftiImage.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include <nifti2_io.h>

#include "apps/cli/nifti/niftiInternals.h"
#include "core/engine/workerPool.h"

namespace blocknlm::cli {

using namespace niftiInternals;

void requireUnchanged(const OpenedImage& opened) {
    struct stat status;
    if (fstat(opened.descriptor.get(), &status) != 0) inputError(opened.path, std::strerror(errno));
    if (status.st_mtim.tv_sec != opened.modifiedSeconds || status.st_mtim.tv_nsec != opened.modifiedNanoseconds ||
        status.st_size != opened.size || status.st_ctim.tv_sec != opened.changedSeconds ||
        status.st_ctim.tv_nsec != opened.changedNanoseconds)
        inputError(opened.path, "it changed while it was being read (its size, its modification time or its "
                                "status change time moved after it was opened: it was written to, or its "
                                "permissions or links changed); leave it unchanged until the run has ended");
}

void adviseHugePages(const void* begin, std::size_t bytes) {
    constexpr std::uintptr_t hugePage = std::uintptr_t{1} << 21;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1), last = (start + bytes) & ~(hugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace {

// samples.resize(count), its storage advised to huge pages before it is
// first touched (filled with zeros).
void sizeForSamples(std::vector<double>& samples, std::size_t count) {
    samples.clear();
    samples.shrink_to_fit();
    samples.reserve(count);
    adviseHugePages(samples.data(), count * sizeof(double));
    samples.resize(count);
}

}  // namespace

void readSamples(OpenedImage& opened) {
    Image& image = opened.image;
    const std::string& path = opened.path;
    GzipFile stream = openStream(opened.descriptor.get(), "rb");
    if (!stream) inputError(path, std::strerror(errno));
    if (gzseek(stream.get(), static_cast<z_off_t>(opened.dataOffset), SEEK_SET) != opened.dataOffset)
        inputError(path, "its image data is truncated: the file ends before byte " + std::to_string(opened.dataOffset));
    int bytesPerSample = 0, swapSize = 0;
    nifti_datatype_sizes(image.datatype, &bytesPerSample, &swapSize);
    const std::size_t count = static_cast<std::size_t>(image.sampleCount());
    sizeForSamples(image.samples, count);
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
        if (opened.swapped && bytesPerSample > 1)
            nifti_swap_Nbytes(static_cast<std::int64_t>(samples), bytesPerSample, piece.data());
        withSampleType(image.datatype, [&](auto sample) {
            convertSamples<decltype(sample)>(piece.data(), samples, slope, intercept, image.samples.data() + first);
        });
    }
    // zlib finds a gzip stream cut short (its CRC and length gone, or the
    // last deflate block) only when it reads to the stream's end, which the
    // samples alone need not reach: read on to it, then ask.
    for (std::string problem;;) {
        const std::size_t got = readFully(stream.get(), piece.data(), piece.size(), problem);
        if (!problem.empty()) inputError(path, problem);
        if (got < piece.size()) break;
    }
    int streamError = Z_OK;
    gzerror(stream.get(), &streamError);
    if (streamError == Z_BUF_ERROR)
        inputError(path, "its gzip data is truncated: the stream ends before its end-of-stream check; the file is "
                         "corrupt");
    requireUnchanged(opened);
}

namespace {

// Reads exactly bytes at offset of descriptor into buffer; refuses a file
// cut short since it was opened.
void readAt(const OpenedImage& opened, unsigned char* buffer, std::size_t bytes, off_t offset) {
    for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = pread(opened.descriptor.get(), buffer + got, bytes - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) inputError(opened.path, std::strerror(errno));
        if (n == 0) inputError(opened.path, "it was cut short while it was being read");
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace

void readSamples(OpenedImage& opened, int threads, const PiecesRead& piecesRead) {
    Image& image = opened.image;
    if (opened.compressed) {
        readSamples(opened);
        if (piecesRead) piecesRead(0, image.samples.data(), image.samples.size());
        return;
    }
    int bytesPerSample = 0, swapSize = 0;
    nifti_datatype_sizes(image.datatype, &bytesPerSample, &swapSize);
    const std::size_t count = static_cast<std::size_t>(image.sampleCount());
    sizeForSamples(image.samples, count);
    // Pieces of 1 MiB: enough of them for every thread even in a short series.
    constexpr std::size_t pieceBytesOnThreads = std::size_t{1} << 20;
    const std::size_t perPiece = pieceBytesOnThreads / static_cast<std::size_t>(bytesPerSample);
    const std::size_t pieces = (count + perPiece - 1) / perPiece;
    const double slope = image.header->scl_slope, intercept = image.header->scl_inter;
    const int workers = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(pieces, threads)));
    std::atomic<std::size_t> nextPiece{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(workers));
    const auto readPieces = [&](int worker) {
        try {
            std::vector<unsigned char> piece(perPiece * static_cast<std::size_t>(bytesPerSample));
            for (std::size_t index = nextPiece++; index < pieces && !failed; index = nextPiece++) {
                const std::size_t first = index * perPiece, samples = std::min(perPiece, count - first);
                readAt(opened, piece.data(), samples * static_cast<std::size_t>(bytesPerSample),
                       static_cast<off_t>(opened.dataOffset + static_cast<std::int64_t>(first) * bytesPerSample));
                if (opened.swapped && bytesPerSample > 1)
                    nifti_swap_Nbytes(static_cast<std::int64_t>(samples), bytesPerSample, piece.data());
                double* out = image.samples.data() + first;
                withSampleType(image.datatype, [&](auto sample) {
                    convertSamples<decltype(sample)>(piece.data(), samples, slope, intercept, out);
                });
                if (piecesRead) piecesRead(worker, out, samples);
            }
        } catch (...) {
            failures[static_cast<std::size_t>(worker)] = std::current_exception();
            failed = true;
        }
    };
    if (workers == 1) {
        readPieces(0);
    } else {
        WorkerPool pool(workers);
        pool.runOnAll(readPieces);
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    requireUnchanged(opened);
}

BoxReader::BoxReader(const OpenedImage& opened)
    : image(opened.image),
      path(opened.path),
      descriptor(opened.descriptor.get()),
      dataOffset(opened.dataOffset),
      swapped(opened.swapped) {
    int swapSize = 0;
    nifti_datatype_sizes(image.datatype, &bytesPerSample, &swapSize);
}

void BoxReader::readBox(std::int64_t volume, const std::array<std::int64_t, 3>& low,
                        const std::array<std::int64_t, 3>& high, double* out) const {
    const std::int64_t nx = image.extents[0], ny = image.extents[1];
    // Whole rows of a plane lie one after the other in the file: one run.
    const bool wholeRows = low[0] == 0 && high[0] == nx;
    const std::int64_t runLength = wholeRows ? nx * (high[1] - low[1]) : high[0] - low[0];
    const double slope = image.header->scl_slope, intercept = image.header->scl_inter;
    constexpr std::size_t pieceSamples = 4096;
    alignas(8) unsigned char piece[pieceSamples * 8];
    for (std::int64_t z = low[2]; z < high[2]; ++z)
        for (std::int64_t y = low[1]; y < (wholeRows ? low[1] + 1 : high[1]); ++y) {
            const std::int64_t first = ((volume * image.extents[2] + z) * ny + y) * nx + low[0];
            for (std::int64_t done = 0; done < runLength;) {
                const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(runLength - done, pieceSamples));
                const std::size_t bytes = count * static_cast<std::size_t>(bytesPerSample);
                const off_t at = static_cast<off_t>(dataOffset + (first + done) * bytesPerSample);
                for (std::size_t got = 0; got < bytes;) {
                    const ssize_t n = pread(descriptor, piece + got, bytes - got, at + static_cast<off_t>(got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) inputError(path, std::strerror(errno));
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

Image readImage(const std::string& path) {
    OpenedImage opened = openImage(path);
    readSamples(opened);
    return std::move(opened.image);
}

}  // namespace blocknlm::cli
