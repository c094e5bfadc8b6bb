// A host's array as the run reads and writes it, free of any Python type: a
// pointer, a sample type and a byte stride per axis, as numpy describes an
// array of any memory order (a broadcast array has stride 0). The run reads
// it a plane, a row or a box at a time, converting to doubles as it goes, so
// that nothing the size of the volume is converted before the run's memory
// is planned; a float64 array in Fortran order is read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/tileEngine.h"
#include "core/run/runPolicy.h"
#include "core/run/sampleSummary.h"
#include "core/run/tiledRun.h"

namespace blocknlm::python {

// The sample types read and written in place: numpy's native integer and
// floating dtypes, and bool for masks. Others (float16, long double, a
// non-native byte order) are converted by the host first.
enum class SampleType { boolean, int8, int16, int32, int64, uint8, uint16, uint32, uint64, float32, float64 };

std::size_t sampleSize(SampleType type);

// visit(T{}) with T the C++ type of type.
template <class Visit>
decltype(auto) visitSampleType(SampleType type, Visit&& visit) {
    switch (type) {
        case SampleType::boolean: return visit(bool{});
        case SampleType::int8: return visit(std::int8_t{});
        case SampleType::int16: return visit(std::int16_t{});
        case SampleType::int32: return visit(std::int32_t{});
        case SampleType::int64: return visit(std::int64_t{});
        case SampleType::uint8: return visit(std::uint8_t{});
        case SampleType::uint16: return visit(std::uint16_t{});
        case SampleType::uint32: return visit(std::uint32_t{});
        case SampleType::uint64: return visit(std::uint64_t{});
        case SampleType::float32: return visit(float{});
        case SampleType::float64: break;
    }
    return visit(double{});
}

// An array of 2 to 4 axes: x, y, z (1 for a slice) and the volumes of a
// series (1 for one volume). Strides are in bytes and may be negative or 0.
struct HostArray {
    const char* data = nullptr;
    SampleType type = SampleType::float64;
    std::int64_t shape[4] = {0, 1, 1, 1};
    std::int64_t strides[4] = {0, 0, 0, 0};

    std::int64_t voxelsPerVolume() const { return shape[0] * shape[1] * shape[2]; }
    std::int64_t sampleCount() const { return voxelsPerVolume() * shape[3]; }
    Extents extents() const {
        return {static_cast<int>(shape[0]), static_cast<int>(shape[1]), static_cast<int>(shape[2])};
    }
    // The samples as the engine reads them, in place: float64, x fastest,
    // volumes one after the other without gaps; nullptr otherwise.
    const double* inPlace() const;
};

// count planes from z0 on of one volume, nx*ny doubles each, x fastest.
void readPlanes(const HostArray& array, std::int64_t volume, std::int64_t z0, std::int64_t count, double* out);

// The samples of box in one volume, x fastest.
void readBox(const HostArray& array, std::int64_t volume, const TileBox& box, double* out);

// Every sample as doubles, x fastest, volume after volume.
void readAll(const HostArray& array, double* out);

// The summary of every sample (core/run/sampleSummary.h), a plane at a time.
SampleSummary summariseArray(const HostArray& array);

// inside[i] = 1 for the voxels of one volume that the mask rule
// (markMaskVoxels, core/run/runPolicy.h) takes as inside, x fastest; returns
// how many are.
std::int64_t markMask(const HostArray& mask, std::uint8_t* inside);

// The summaries of two parts of one set of samples combined: that of the
// whole, as addToSummary over every sample would give it.
SampleSummary combineSummaries(const SampleSummary& first, const SampleSummary& second);

// The planes of an array, for the noise estimate's PlaneReader: in place
// when the array allows it, else converted into a buffer of two planes.
class PlaneSource {
public:
    PlaneSource(const HostArray& array, std::int64_t volume);
    const double* planes(int firstPlane, int planeCount);

private:
    const HostArray& array;
    std::int64_t volume;
    std::vector<double> buffer;
};

// A run by tiles reading from a host array and writing a result array of
// any sample type (core/run/sampleRounding.h's storedSample), in Fortran
// order of the input's shape.
class HostBoxes : public BoxSource, public BoxSink {
public:
    HostBoxes(const HostArray& input, SampleType resultType, void* result)
        : input(input), resultType(resultType), result(static_cast<char*>(result)) {}
    void readBox(std::int64_t volume, const TileBox& box, double* samples) override;
    void writeBox(std::int64_t volume, const TileBox& box, const double* values) override;

private:
    const HostArray& input;
    SampleType resultType;
    char* result;
};

// values (count doubles) stored into out as resultType (storedSample).
void storeValues(const double* values, std::size_t count, SampleType resultType, void* out);

// The samples of input stored as resultType into out (count samples in
// Fortran order), as a run that filters nothing gives them. An integer
// resultType stores them under the scaling slope, intercept where core's
// keepsScaling keeps it (scaledForStorage, core/run/sampleRounding.h); the
// default, the identity, stores them as they are.
void storeArray(const HostArray& input, SampleType resultType, void* out, double slope = 1.0, double intercept = 0.0);

}  // namespace blocknlm::python
