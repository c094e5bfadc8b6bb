// What a Python call must satisfy, checked before anything is allocated, and
// the message that tells the caller what to fix when it does not. Free of any
// Python type: the adapter describes the array (its dtype's kind and name,
// its shape) and the arguments as it read them. The limits every front end
// shares are validate()'s (core/parameters.h); only the Python words and the
// rules of this front end (a positive strength, whole-number radii, the
// shapes it takes) live here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/noiseEstimate.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm::python {

// TypeError or ValueError, with its message.
struct Refusal {
    enum Kind { typeError, valueError, memoryError } kind = valueError;
    std::string message;
};

// A numpy array as numpy describes it: dtype.kind ('f', 'i', 'u', 'b', 'c',
// 'O', 'U', 'S', ...), dtype.name, shape.
struct ArrayFacts {
    char kind = 'f';
    std::string dtypeName = "float64";
    std::vector<std::int64_t> shape;
};

// A checked volume: 2-D has nz = 1, 4-D is a series of volumeCount volumes
// along the last axis.
struct CheckedVolume {
    Extents extents;
    std::int64_t volumeCount = 1;
};

// The volume of denoise, estimate_noise and denoise_tile: a real dtype
// (integer or floating point) with 2, 3 or 4 axes (seriesAllowed; 2 or 3
// otherwise). wholeVolume also limits each 3-D volume to 2147483647 voxels,
// the most a whole-volume run holds; a tile's volume may be larger.
std::optional<Refusal> checkVolume(const ArrayFacts& facts, bool seriesAllowed, bool wholeVolume,
                                   CheckedVolume& volume);

// The mask of denoise and estimate_noise: a bool or real dtype (non-zero
// inside) on the grid of volume, a volume that checkVolume() took: the
// volume's shape, or for a series its first three extents (one mask for
// every volume). Refuses a mask of another dtype (TypeError), of fewer than
// 2 or more than 3 axes, or of other extents (ValueError).
std::optional<Refusal> checkMask(const ArrayFacts& mask, const ArrayFacts& volume);

// The first three rows of a voxel-to-world affine, in the units of the image
// (mm, usually).
using AffineRows = std::array<std::array<double, 4>, 3>;

// Refuses a mask image whose affine differs from the image's by more than
// 1e-4 in any element, as the command line's --mask does.
std::optional<Refusal> checkMaskAffine(const AffineRows& mask, const AffineRows& image);

// A radius or thread count as the adapter read it: a whole number (value),
// or a float that may not be whole or finite, or something else (typeName).
struct NumberArgument {
    enum Kind { integer, real, other } kind = integer;
    long long integerValue = 0;
    double realValue = 0.0;
    std::string typeName;  // for other: the Python type's name
};

std::optional<Refusal> readWholeNumber(const char* name, const NumberArgument& argument, int& value);

// The strength: "auto" (isAuto), a number, or something else.
struct StrengthArgument {
    enum Kind { automatic, number, badText, other } kind = automatic;
    double value = 0.0;
    std::string text;  // badText: the string given; other: the Python type's name
};

// The parameters of a run, checked: the radii and threads read as whole
// numbers, the noise model named, the strength "auto" or a positive finite
// number (auto leaves parameters.filterStrength 0 and isAuto true), then
// validate()'s limits in the Python names of the parameters. allowAuto is
// false for a tile, whose strength must be the whole volume's.
struct CheckedParameters {
    FilterParameters parameters;
    bool isAuto = false;
    bool rician = true;
    int threads = 1;  // threadsToRun() of what was asked
};

std::optional<Refusal> checkParameters(const NumberArgument& searchRadius, const NumberArgument& patchRadius,
                                       const StrengthArgument& strength, const std::string& noise,
                                       const NumberArgument& threads, bool allowAuto, CheckedParameters& checked);

// The noise model: "rician" or "gaussian".
std::optional<Refusal> readNoise(const std::string& noise, bool& rician);

// Refuses a run whose output (outputBytes, and a converted copy of the
// input) and engine work memory exceed availableBytes (unknown: nothing is
// refused).
std::optional<Refusal> checkMemory(const CheckedVolume& volume, const CheckedParameters& checked,
                                   std::uint64_t callerBytes, std::uint64_t workBytes,
                                   std::optional<std::uint64_t> availableBytes);

// Why an estimate cannot serve as the strength, in Python's number style, or
// empty when it can: the terms every front end shares.
std::string estimateRefusal(const NoiseEstimate& estimate);

// "nan", "inf", "2.5", "3" as Python prints them.
std::string pythonNumberText(double value);

}  // namespace blocknlm::python
