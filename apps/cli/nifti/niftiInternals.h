// What the NIfTI header, reader and writer share (niftiHeader.cpp,
// niftiReader.cpp, niftiWriter.cpp): the format's sizes, the zlib stream
// every file goes through, and the switch from a datatype code to its C++
// sample type. Private to those three files; others include niftiImage.h.
#pragma once

#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nifti2_io.h>

#include "apps/cli/cliError.h"

namespace blocknlm::cli::niftiInternals {

constexpr int nifti1HeaderSize = 348;
constexpr int nifti2HeaderSize = 540;
// The header and the four bytes that flag extensions: the earliest place
// where samples may start.
constexpr std::int64_t nifti1FirstDataByte = 352;
constexpr std::int64_t nifti2FirstDataByte = 544;
// Samples are converted and checked in pieces of this many bytes, so that
// reading and writing need no second copy of the image.
constexpr std::size_t pieceBytes = std::size_t{1} << 22;

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] inline void inputError(const std::string& path, const std::string& problem) {
    throw CliError(exitInput, "cannot read " + quoted(path) + ": " + problem);
}

struct GzipCloser {
    void operator()(gzFile_s* file) const { gzclose(file); }
};
using GzipFile = std::unique_ptr<gzFile_s, GzipCloser>;

// A zlib stream over a duplicate of descriptor, positioned at its start;
// null with errno set when it cannot be made. zlib reads files that are not
// compressed unchanged. (Defined in niftiHeader.cpp, as are the two below.)
GzipFile openStream(int descriptor, const char* mode);

// Why the last read or write of file failed, savedErrno being errno just
// after it: the system's reason, or that the gzip data is damaged.
std::string streamProblem(gzFile file, int savedErrno);

// Reads exactly size bytes, or says why not in problem: returns the bytes
// read, fewer than size at the end of the stream or on an error.
std::size_t readFully(gzFile file, void* buffer, std::size_t size, std::string& problem);

// count samples of type T, as the file stores them in the machine's byte
// order, into doubles, with the scaling applied where the header has a
// usable one (a slope of 0 or a non-finite scaling counts as none).
template <class T>
void convertSamples(const void* data, std::size_t count, double slope, double intercept, double* out) {
    const T* values = static_cast<const T*>(data);
    if (slope != 0.0 && std::isfinite(slope) && std::isfinite(intercept) && !(slope == 1.0 && intercept == 0.0)) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[i]) * slope + intercept;
    } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(values[i]);
    }
}

// Calls visit(T{}) with the sample type T of datatype; false, without a
// call, for a datatype that is not read or written (complex, colour, 128-bit).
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

}  // namespace blocknlm::cli::niftiInternals
