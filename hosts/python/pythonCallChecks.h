// What a Python call must satisfy, checked before anything is allocated, and
// the message that tells the caller what to fix when it does not. Free of any
// Python type: the adapter describes the array (its dtype's kind and name,
// its shape) and the arguments as it read them. The limits every front end
// shares are validate()'s (core/parameters.h) and the run's rules are
// core/run/'s; only the Python words and the forms this front end takes
// (whole-number radii, the shapes and dtypes of its arrays) live here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/noise/noiseEstimate.h"
#include "core/parameters.h"
#include "core/run/runPolicy.h"
#include "core/volume.h"
#include "hosts/python/hostArrays.h"

namespace blocknlm::python {

// TypeError, ValueError or MemoryError, with its message: every refusal of
// the adapter is one, raised as its Python exception by raise()
// (pythonAdapter.h), the one place that maps a kind to its exception.
struct Refusal {
    enum Kind { typeError, valueError, memoryError } kind = valueError;
    std::string message;
};

inline Refusal typeRefusal(std::string message) { return {Refusal::typeError, std::move(message)}; }
inline Refusal valueRefusal(std::string message) { return {Refusal::valueError, std::move(message)}; }
inline Refusal memoryRefusal(std::string message) { return {Refusal::memoryError, std::move(message)}; }

// A whole number beyond the range its argument takes (ValueError), in the
// one wording of every such refusal: "search_radius must lie between
// -2147483648 and 2147483647, but 2147483648 was given". given is the number
// as the caller wrote it.
Refusal rangeRefusal(const std::string& what, long long lowest, long long highest, const std::string& given);

// A numpy array as numpy describes it: dtype.kind ('f', 'i', 'u', 'b', 'c',
// 'O', 'U', 'S', ...), dtype.name, dtype.itemsize, whether its byte order is
// the machine's, shape.
struct ArrayFacts {
    char kind = 'f';
    std::string dtypeName = "float64";
    int itemSize = 8;
    bool nativeOrder = true;
    std::vector<std::int64_t> shape;
};

// The sample type the run reads such an array as, in place; none for the
// dtypes the host converts first (float16, long double, a foreign byte order).
std::optional<SampleType> sampleTypeOf(const ArrayFacts& facts);

// A checked volume: 2-D has nz = 1, 4-D is a series of volumeCount volumes
// along the last axis.
struct CheckedVolume {
    Extents extents;
    std::int64_t volumeCount = 1;
};

// The volume of denoise, estimate_noise and denoise_tile: a real dtype
// (integer or floating point) with 2, 3 or 4 axes (seriesAllowed; 2 or 3
// otherwise), each at most 2147483647 voxels long. A volume of more voxels
// than a run in one piece holds runs by tiles (core/run/runPlan.h).
std::optional<Refusal> checkVolume(const ArrayFacts& facts, bool seriesAllowed, CheckedVolume& volume);

// The mask of denoise and estimate_noise: a bool or real dtype (inside where
// neither 0 nor NaN, core's mask rule) on the grid of volume, a volume that
// checkVolume() took: the volume's shape, or for a series its first three
// extents (one mask for every volume). Refuses a mask of another dtype
// (TypeError), of fewer than 2 or more than 3 axes, or of other extents
// (ValueError).
std::optional<Refusal> checkMask(const ArrayFacts& mask, const ArrayFacts& volume);

// Refuses a mask image whose affine (its first three rows, in the image's
// units) differs from the image's beyond maskAffineTolerance (1e-4) in any
// element, as the command line's --mask does (core's maskAffineMismatch).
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
// number whose squares are normal doubles (core's checkGivenStrength; auto
// leaves parameters.filterStrength 0 and isAuto true), then validate()'s
// limits in the Python names of the parameters. wholeVolume is false for a
// tile, whose strength and noise model must be the whole volume's: a tile
// must not decide them on its own samples.
struct CheckedParameters {
    FilterParameters parameters;
    bool isAuto = false;
    NoiseModel noise = NoiseModel::automatic;
    int threads = 1;  // threadsToRun() of what was asked
};

std::optional<Refusal> checkParameters(const NumberArgument& searchRadius, const NumberArgument& patchRadius,
                                       const StrengthArgument& strength, const std::string& noise,
                                       const NumberArgument& threads, bool wholeVolume, CheckedParameters& checked);

// The noise model: "auto" (wholeVolume only), "rician" or "gaussian".
std::optional<Refusal> readNoise(const std::string& noise, bool wholeVolume, NoiseModel& model);

// The noise level of a run (core/run/noiseLevel.h): "auto" (the local noise
// map where the noise varies over the object, else one sigma), "global" or
// "map".
std::optional<Refusal> readNoiseLevel(const std::string& level, NoiseLevel& noiseLevel);

// The refusals of a request that decideRun makes before it looks at a
// sample: noise_level='map' with an explicit strength. Checked with the
// arguments, so that a chunked run refuses them before it reads a chunk.
std::optional<Refusal> checkRequest(const RunRequest& request);

// The whole volume's noise map that a tile follows, from its cells as the
// adapter read them: facts of the array (a real dtype, the volume's axes,
// one extent per axis in use: noiseMapCellCounts) and its values as doubles,
// x fastest. Refuses another dtype (TypeError), other axes, cells that do not
// fit the volume's grid or a value that is not positive and finite
// (ValueError), as core's noiseMapFromCells judges them.
std::optional<Refusal> readTileNoiseMap(const ArrayFacts& facts, std::vector<double> values, Extents volume,
                                        std::size_t axes, NoiseMap& map);

// The dtype of a result: requested when given (float64, float32 or an
// integer dtype, which takes core's storedSample rounding), else float32 for
// a float32 volume (the float64 result rounded once, as scikit-image does)
// and float64 for any other.
std::optional<Refusal> chooseResultType(const ArrayFacts& volume, const std::optional<ArrayFacts>& requested,
                                        SampleType& result);

// The run's rules in this front end's words (core/run/runPolicy.h).
const FrontEndTerms& pythonTerms();

// What a call does, for the opening of its refusals' messages.
enum class CallKind { denoise, estimate };

// A refusal of core's rules as the exception Python raises: argument, input
// and output become ValueError, memory MemoryError. The message opens with
// what could not be done ("cannot denoise the volume: ", "cannot estimate
// the noise of the volume: ", "cannot give the result as float32: "); a
// refusal of memory opens with memoryOpening instead, one of an argument
// with nothing.
Refusal pythonRefusal(const RunRefusal& refusal, CallKind call, const std::string& memoryOpening = {});

// "not enough memory to filter a 9x9x9 volume with patch_radius 1 on 4
// threads: ", the opening of a run's memory refusals.
std::string memoryOpening(const CheckedVolume& volume, const CheckedParameters& checked);

// "nan", "inf", "2.5", "3" as Python prints them.
std::string pythonNumberText(double value);

// A tolerance as the messages and docstrings write it: the fewest digits that
// read back as value, in scientific notation with a bare exponent ("1e-4" for
// maskAffineTolerance, where Python would print 0.0001); a value that is not
// finite as pythonNumberText() writes it.
std::string toleranceText(double value);

}  // namespace blocknlm::python
