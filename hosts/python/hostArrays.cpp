#include "hosts/python/hostArrays.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "core/run/sampleRounding.h"

namespace blocknlm::python {

namespace {

// The element at (x, y, z) of one volume.
const char* elementAt(const HostArray& array, std::int64_t volume, std::int64_t x, std::int64_t y, std::int64_t z) {
    return array.data + x * array.strides[0] + y * array.strides[1] + z * array.strides[2] +
           volume * array.strides[3];
}

// length samples along x from start, as doubles.
template <class T>
void convertRow(const char* start, std::int64_t stride, std::int64_t length, double* out) {
    if (stride == static_cast<std::int64_t>(sizeof(T))) {
        const T* row = reinterpret_cast<const T*>(start);
        for (std::int64_t x = 0; x < length; ++x) out[x] = static_cast<double>(row[x]);
        return;
    }
    for (std::int64_t x = 0; x < length; ++x) out[x] = static_cast<double>(*reinterpret_cast<const T*>(start + x * stride));
}

// visit(row, y, z) for every row of box, x0..x1 along x, with row the
// first element.
template <class Visit>
void forEachRow(const HostArray& array, std::int64_t volume, const TileBox& box, Visit visit) {
    for (std::int64_t z = box.z0; z < box.z1; ++z)
        for (std::int64_t y = box.y0; y < box.y1; ++y) visit(elementAt(array, volume, box.x0, y, z), y, z);
}

TileBox wholeBox(const HostArray& array) {
    return {0, static_cast<int>(array.shape[0]), 0, static_cast<int>(array.shape[1]), 0,
            static_cast<int>(array.shape[2])};
}

}  // namespace

std::size_t sampleSize(SampleType type) {
    return visitSampleType(type, [](auto sample) { return sizeof(sample); });
}

const double* HostArray::inPlace() const {
    if (type != SampleType::float64) return nullptr;
    std::int64_t expected = sizeof(double);
    for (int axis = 0; axis < 4; ++axis) {
        // numpy's own rule: the stride of an axis of one voxel does not matter.
        if (shape[axis] > 1 && strides[axis] != expected) return nullptr;
        expected *= shape[axis];
    }
    return reinterpret_cast<const double*>(data);
}

void readBox(const HostArray& array, std::int64_t volume, const TileBox& box, double* out) {
    const std::int64_t length = box.x1 - box.x0;
    visitSampleType(array.type, [&](auto sample) {
        using T = decltype(sample);
        forEachRow(array, volume, box, [&](const char* row, std::int64_t, std::int64_t) {
            convertRow<T>(row, array.strides[0], length, out);
            out += length;
        });
    });
}

void readPlanes(const HostArray& array, std::int64_t volume, std::int64_t z0, std::int64_t count, double* out) {
    TileBox box = wholeBox(array);
    box.z0 = static_cast<int>(z0);
    box.z1 = static_cast<int>(z0 + count);
    readBox(array, volume, box, out);
}

void readAll(const HostArray& array, double* out) {
    for (std::int64_t volume = 0; volume < array.shape[3]; ++volume, out += array.voxelsPerVolume())
        readBox(array, volume, wholeBox(array), out);
}

SampleSummary summariseArray(const HostArray& array) {
    SampleSummary summary;
    if (const double* samples = array.inPlace()) {
        addToSummary(summary, samples, static_cast<std::size_t>(array.sampleCount()));
        return summary;
    }
    const std::int64_t plane = array.shape[0] * array.shape[1];
    std::vector<double> buffer(static_cast<std::size_t>(plane));
    for (std::int64_t volume = 0; volume < array.shape[3]; ++volume)
        for (std::int64_t z = 0; z < array.shape[2]; ++z) {
            readPlanes(array, volume, z, 1, buffer.data());
            addToSummary(summary, buffer.data(), buffer.size());
        }
    return summary;
}

std::int64_t markMask(const HostArray& mask, std::uint8_t* inside) {
    const std::int64_t length = mask.shape[0];
    return visitSampleType(mask.type, [&](auto sample) {
        using T = decltype(sample);
        // Not a vector: vector<bool> holds no bools to point at.
        const std::unique_ptr<T[]> buffer(new T[static_cast<std::size_t>(std::max<std::int64_t>(length, 1))]);
        std::int64_t count = 0;
        forEachRow(mask, 0, wholeBox(mask), [&](const char* row, std::int64_t, std::int64_t) {
            const T* values = reinterpret_cast<const T*>(row);
            if (mask.strides[0] != static_cast<std::int64_t>(sizeof(T))) {
                for (std::int64_t x = 0; x < length; ++x)
                    buffer[static_cast<std::size_t>(x)] = *reinterpret_cast<const T*>(row + x * mask.strides[0]);
                values = buffer.get();
            }
            count += markMaskVoxels(values, static_cast<std::size_t>(length), inside);
            inside += length;
        });
        return count;
    });
}

SampleSummary combineSummaries(const SampleSummary& first, const SampleSummary& second) {
    if (second.finite == 0) return {first.finite, first.nonFinite + second.nonFinite, first.lowest, first.largestMagnitude};
    if (first.finite == 0) return {second.finite, first.nonFinite + second.nonFinite, second.lowest, second.largestMagnitude};
    return {first.finite + second.finite, first.nonFinite + second.nonFinite, std::min(first.lowest, second.lowest),
            std::max(first.largestMagnitude, second.largestMagnitude)};
}

PlaneSource::PlaneSource(const HostArray& array, std::int64_t volume) : array(array), volume(volume) {
    if (!array.inPlace()) buffer.resize(static_cast<std::size_t>(2 * array.shape[0] * array.shape[1]));
}

const double* PlaneSource::planes(int firstPlane, int planeCount) {
    const std::int64_t plane = array.shape[0] * array.shape[1];
    if (const double* samples = array.inPlace()) return samples + (volume * array.shape[2] + firstPlane) * plane;
    readPlanes(array, volume, firstPlane, planeCount, buffer.data());
    return buffer.data();
}

void storeValues(const double* values, std::size_t count, SampleType resultType, void* out) {
    visitSampleType(resultType, [&](auto sample) {
        using T = decltype(sample);
        // A result is never bool: the call checks refuse that dtype.
        if constexpr (!std::is_same_v<T, bool>) storeSamples(values, count, static_cast<T*>(out));
    });
}

void HostBoxes::readBox(std::int64_t volume, const TileBox& box, double* samples) {
    python::readBox(input, volume, box, samples);
}

void HostBoxes::writeBox(std::int64_t volume, const TileBox& box, const double* values) {
    const std::size_t size = sampleSize(resultType);
    const std::int64_t length = box.x1 - box.x0;
    for (std::int64_t z = box.z0; z < box.z1; ++z)
        for (std::int64_t y = box.y0; y < box.y1; ++y, values += length) {
            const std::int64_t at = ((volume * input.shape[2] + z) * input.shape[1] + y) * input.shape[0] + box.x0;
            storeValues(values, static_cast<std::size_t>(length), resultType, result + at * size);
        }
}

void storeArray(const HostArray& input, SampleType resultType, void* out, double slope, double intercept) {
    const bool scaled = resultType != SampleType::float32 && resultType != SampleType::float64 &&
                        keepsScaling(slope, intercept);
    const std::int64_t length = input.shape[0];
    std::vector<double> row(static_cast<std::size_t>(length));
    char* at = static_cast<char*>(out);
    const std::size_t rowBytes = static_cast<std::size_t>(length) * sampleSize(resultType);
    for (std::int64_t volume = 0; volume < input.shape[3]; ++volume)
        for (std::int64_t z = 0; z < input.shape[2]; ++z)
            for (std::int64_t y = 0; y < input.shape[1]; ++y, at += rowBytes) {
                TileBox box = wholeBox(input);
                box.y0 = static_cast<int>(y);
                box.y1 = box.y0 + 1;
                box.z0 = static_cast<int>(z);
                box.z1 = box.z0 + 1;
                python::readBox(input, volume, box, row.data());
                if (scaled)
                    for (double& value : row) value = scaledForStorage(value, slope, intercept);
                storeValues(row.data(), row.size(), resultType, at);
            }
}

}  // namespace blocknlm::python
