#include "hosts/python/pythonCallChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace blocknlm::python {

namespace {

constexpr std::int64_t intMax = std::numeric_limits<int>::max();
constexpr long long intMin = std::numeric_limits<int>::min();

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::string extentsText(const std::vector<std::int64_t>& extents) {
    std::string text;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (i) text += "x";
        text += std::to_string(extents[i]);
    }
    return text;
}

const char* article(const std::string& word) {
    const char first = word.empty() ? 'x' : word[0];
    return first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u' ? "an" : "a";
}

}  // namespace

std::string pythonNumberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The fewest digits that read back as the same double, as Python's repr,
    // written as repr does: positional for decimal exponents from -4 to 15
    // (10, not %g's 1e+01), scientific beyond.
    char text[352];
    int precision = 1;
    for (; precision < 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    std::snprintf(text, sizeof text, "%.*e", precision - 1, value);
    const int exponent = std::atoi(std::strchr(text, 'e') + 1);
    if (exponent >= -4 && exponent < 16)
        std::snprintf(text, sizeof text, "%.*f", std::max(0, precision - 1 - exponent), value);
    else
        std::snprintf(text, sizeof text, "%.*g", precision, value);
    return text;
}

std::string toleranceText(double value) {
    return std::isfinite(value) ? exponentText(value) : pythonNumberText(value);
}

Refusal rangeRefusal(const std::string& what, long long lowest, long long highest, const std::string& given) {
    return valueRefusal(what + " must lie between " + std::to_string(lowest) + " and " + std::to_string(highest) +
                        ", but " + given + " was given");
}

std::optional<SampleType> sampleTypeOf(const ArrayFacts& facts) {
    if (!facts.nativeOrder && facts.itemSize > 1) return std::nullopt;
    const int size = facts.itemSize;
    switch (facts.kind) {
        case 'b': return size == 1 ? std::optional(SampleType::boolean) : std::nullopt;
        case 'i':
            return size == 1 ? std::optional(SampleType::int8) : size == 2 ? std::optional(SampleType::int16)
                 : size == 4 ? std::optional(SampleType::int32) : size == 8 ? std::optional(SampleType::int64)
                             : std::nullopt;
        case 'u':
            return size == 1 ? std::optional(SampleType::uint8) : size == 2 ? std::optional(SampleType::uint16)
                 : size == 4 ? std::optional(SampleType::uint32) : size == 8 ? std::optional(SampleType::uint64)
                             : std::nullopt;
        case 'f':
            return size == 4 ? std::optional(SampleType::float32) : size == 8 ? std::optional(SampleType::float64)
                             : std::nullopt;
        default: return std::nullopt;
    }
}

std::optional<Refusal> checkVolume(const ArrayFacts& facts, bool seriesAllowed, CheckedVolume& volume) {
    if (facts.kind != 'f' && facts.kind != 'i' && facts.kind != 'u') {
        std::string remedy = "convert it with volume.astype(numpy.float64)";
        if (facts.kind == 'c') remedy = "take the magnitude with numpy.abs(volume) or the real part with volume.real";
        if (facts.kind == 'O' || facts.kind == 'U' || facts.kind == 'S' || facts.kind == 'V')
            remedy = "give an array of numbers, e.g. numpy.asarray(volume, dtype=numpy.float64)";
        return typeRefusal("volume must be an array of real numbers (an integer or floating-point dtype), but " +
                           std::string(article(facts.dtypeName)) + " " + facts.dtypeName + " array was given; " +
                           remedy);
    }
    const std::size_t axes = facts.shape.size();
    const std::size_t mostAxes = seriesAllowed ? 4 : 3;
    if (axes < 2 || axes > mostAxes)
        return valueRefusal("volume must have 2 or 3 axes (x, y[, z])" +
                            std::string(seriesAllowed ? ", or 4 for a series along the last axis" : "") + ", but " +
                            std::string(axes == 0 ? "a 0-D array (a scalar)" : "an array of shape " + shapeText(facts.shape)) +
                            " was given");
    std::vector<std::int64_t> d(facts.shape.begin(), facts.shape.begin() + std::min<std::size_t>(axes, 3));
    while (d.size() < 3) d.push_back(1);
    if (d[0] > intMax || d[1] > intMax || d[2] > intMax)
        return valueRefusal("each axis of the volume may hold at most 2147483647 voxels, but its shape is " +
                            shapeText(facts.shape));
    volume.extents = {static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2])};
    volume.volumeCount = axes == 4 ? facts.shape[3] : 1;
    return std::nullopt;
}

std::optional<Refusal> checkMask(const ArrayFacts& mask, const ArrayFacts& volume) {
    if (mask.kind != 'b' && mask.kind != 'f' && mask.kind != 'i' && mask.kind != 'u')
        return typeRefusal("mask must be an array of bools or real numbers, non-zero for the voxels to filter, but " +
                           std::string(article(mask.dtypeName)) + " " + mask.dtypeName +
                           " array was given; give a bool array on the volume's grid");
    const std::vector<std::int64_t> grid(volume.shape.begin(),
                                         volume.shape.begin() + std::min<std::size_t>(volume.shape.size(), 3));
    const std::string remedy = "; give a " + std::to_string(grid.size()) + "-D mask on the volume's grid" +
                               (volume.shape.size() == 4 ? ", which applies to every volume of the series" : "");
    const std::size_t axes = mask.shape.size();
    if (axes < 2 || axes > 3)
        return valueRefusal("mask must have the volume's " + std::to_string(grid.size()) + " axes, but " +
                            std::string(axes == 0 ? "a 0-D array (a scalar)" : "an array of shape " + shapeText(mask.shape)) +
                            " was given" + remedy);
    if (mask.shape != grid)
        return valueRefusal("mask is " + extentsText(mask.shape) + " voxels, but volume is " + extentsText(grid) + remedy);
    return std::nullopt;
}

std::optional<Refusal> checkMaskAffine(const AffineRows& mask, const AffineRows& image) {
    const std::optional<std::pair<int, int>> mismatch = maskAffineMismatch(mask, image);
    if (!mismatch) return std::nullopt;
    const auto [row, column] = *mismatch;
    // The tolerance written as the command line writes it (1e-4).
    return valueRefusal("mask's affine differs from the image's by more than " + toleranceText(maskAffineTolerance) +
                        " in row " + std::to_string(row + 1) + ", column " + std::to_string(column + 1) + " (" +
                        pythonNumberText(mask[row][column]) + " against " + pythonNumberText(image[row][column]) +
                        "); give a 3-D mask on the image's grid");
}

std::optional<Refusal> readWholeNumber(const char* name, const NumberArgument& argument, int& value) {
    const std::string what = name;
    double number = 0.0;
    switch (argument.kind) {
        case NumberArgument::other:
            return typeRefusal(what + " must be a whole number, but " + article(argument.typeName) + " " +
                               argument.typeName + " was given");
        case NumberArgument::integer:
            if (argument.integerValue < intMin || argument.integerValue > intMax)
                return rangeRefusal(what, intMin, intMax, std::to_string(argument.integerValue));
            value = static_cast<int>(argument.integerValue);
            return std::nullopt;
        case NumberArgument::real:
            number = argument.realValue;
            break;
    }
    if (!std::isfinite(number) || number != std::trunc(number))
        return valueRefusal(what + " must be a whole number, but " + pythonNumberText(number) + " was given");
    if (number < static_cast<double>(intMin) || number > static_cast<double>(intMax))
        return rangeRefusal(what, intMin, intMax, pythonNumberText(number));
    value = static_cast<int>(number);
    return std::nullopt;
}

std::optional<Refusal> readNoise(const std::string& noise, bool wholeVolume, NoiseModel& model) {
    if (noise == "rician" || noise == "gaussian") {
        model = noise == "rician" ? NoiseModel::rician : NoiseModel::gaussian;
        return std::nullopt;
    }
    if (noise == "auto" && wholeVolume) {
        model = NoiseModel::automatic;
        return std::nullopt;
    }
    if (noise == "auto")
        return valueRefusal("noise must be 'rician' or 'gaussian' for a tile, but 'auto' was given; a tile takes the "
                            "whole volume's model, decided once on all its samples (as blocknlm.dask.denoise does)");
    return valueRefusal(std::string("noise must be ") + (wholeVolume ? "'auto' (Rician unless a sample is negative), " : "") +
                        "'rician' (magnitude MRI) or 'gaussian', but '" + noise + "' was given");
}

std::optional<Refusal> readNoiseLevel(const std::string& level, NoiseLevel& noiseLevel) {
    if (level == "auto" || level == "global" || level == "map") {
        noiseLevel = level == "auto" ? NoiseLevel::automatic : level == "global" ? NoiseLevel::global : NoiseLevel::map;
        return std::nullopt;
    }
    return valueRefusal("noise_level must be 'auto' (the local noise map where the noise varies over the object, "
                        "else one sigma), 'global' (one sigma for the whole volume) or 'map' (the local noise "
                        "map), but '" + level + "' was given");
}

std::optional<Refusal> checkRequest(const RunRequest& request) {
    // decideRun refuses the request's own faults before it looks at the
    // samples, and with no sample at all it refuses nothing else first: its
    // refusals of the arguments are then those of the request alone.
    RunDecision decision;
    const std::optional<RunRefusal> refused =
        decideRun(request, SampleSummary{}, Extents{1, 1, 1}, 1, MaskFacts{}, VolumeNoiseEstimator{}, pythonTerms(),
                  decision);
    if (refused && refused->kind == RunRefusal::argument) return pythonRefusal(*refused, CallKind::denoise);
    return std::nullopt;
}

std::optional<Refusal> readTileNoiseMap(const ArrayFacts& facts, std::vector<double> values, Extents volume,
                                        std::size_t axes, NoiseMap& map) {
    const std::string what = "noise_map must be the whole volume's map, its cells as "
                             "estimate_noise_map(volume, cells=True) gives them";
    if (facts.kind != 'f' && facts.kind != 'i' && facts.kind != 'u')
        return typeRefusal(what + ", an array of real numbers, but " + std::string(article(facts.dtypeName)) + " " +
                           facts.dtypeName + " array was given");
    if (facts.shape.size() != axes)
        return valueRefusal(what + ", with the volume's " + std::to_string(axes) + " axes, but an array of shape " +
                            shapeText(facts.shape) + " was given");
    int cells[3] = {1, 1, 1};
    for (std::size_t axis = 0; axis < axes; ++axis)
        cells[axis] = static_cast<int>(std::clamp<std::int64_t>(facts.shape[axis], 0, intMax));
    NoiseMapCells read = noiseMapFromCells(volume, cells, std::move(values));
    if (!read.failure.empty()) return valueRefusal(what + ": " + read.failure);
    map = std::move(read.map);
    return std::nullopt;
}

std::optional<Refusal> checkParameters(const NumberArgument& searchRadius, const NumberArgument& patchRadius,
                                       const StrengthArgument& strength, const std::string& noise,
                                       const NumberArgument& threads, bool wholeVolume, CheckedParameters& checked) {
    if (auto refusal = readWholeNumber("search_radius", searchRadius, checked.parameters.searchRadius)) return refusal;
    if (auto refusal = readWholeNumber("patch_radius", patchRadius, checked.parameters.patchRadius)) return refusal;
    int threadCount = 0;
    if (auto refusal = readWholeNumber("threads", threads, threadCount)) return refusal;
    const std::string strengthRule = wholeVolume ? "a positive number or 'auto'" : "a positive number (a tile takes the "
                                                                                    "whole volume's strength: estimate it "
                                                                                    "once with estimate_noise)";
    switch (strength.kind) {
        case StrengthArgument::automatic:
            if (!wholeVolume) return valueRefusal("strength must be " + strengthRule + ", but 'auto' was given");
            checked.isAuto = true;
            checked.parameters.filterStrength = 0.0;
            break;
        case StrengthArgument::badText:
            return valueRefusal("strength must be " + strengthRule + ", but '" + strength.text + "' was given");
        case StrengthArgument::other:
            return typeRefusal("strength must be " + strengthRule + ", but " + article(strength.text) + " " +
                               strength.text + " was given");
        case StrengthArgument::number:
            checked.parameters.filterStrength = strength.value;
            break;
    }
    if (auto refusal = readNoise(noise, wholeVolume, checked.noise)) return refusal;
    // The limits every front end shares, in this front end's names. An auto
    // strength is validated once it is estimated; 1 stands in for it here.
    FilterParameters limits = checked.parameters;
    if (checked.isAuto) limits.filterStrength = 1.0;
    if (const std::optional<ParameterProblem> problem = validate(limits, threadCount)) {
        switch (problem->parameter) {
            case Parameter::searchRadius:
                return valueRefusal("search_radius " + std::to_string(limits.searchRadius) + " " + problem->reason);
            case Parameter::patchRadius:
                return valueRefusal("patch_radius " + std::to_string(limits.patchRadius) + " " + problem->reason);
            case Parameter::filterStrength:
                return valueRefusal("strength " + pythonNumberText(limits.filterStrength) + " " + problem->reason);
            case Parameter::threads:
                return valueRefusal("threads " + std::to_string(threadCount) + " " + problem->reason);
        }
    }
    if (!checked.isAuto) {
        // Said with the 'auto' this front end writes in quotes; the squares'
        // guard is core's.
        const double value = checked.parameters.filterStrength;
        if (!(value > 0.0))
            return valueRefusal("strength must be " + strengthRule + ", but " + pythonNumberText(value) +
                                " was given; give about the noise standard deviation of the volume");
        if (const std::optional<RunRefusal> refused = checkGivenStrength(value, pythonNumberText(value), pythonTerms()))
            return pythonRefusal(*refused, CallKind::denoise);
    }
    checked.threads = threadsToRun(threadCount);
    return std::nullopt;
}

std::optional<Refusal> chooseResultType(const ArrayFacts& volume, const std::optional<ArrayFacts>& requested,
                                        SampleType& result) {
    if (!requested) {
        result = volume.kind == 'f' && volume.itemSize == 4 ? SampleType::float32 : SampleType::float64;
        return std::nullopt;
    }
    const std::optional<SampleType> type = sampleTypeOf(*requested);
    if (!type || *type == SampleType::boolean)
        return typeRefusal("dtype must be numpy.float64, numpy.float32 or an integer dtype (rounded half away from "
                           "zero and clamped, NaN as 0), but " + std::string(article(requested->dtypeName)) + " " +
                           requested->dtypeName + " dtype was given");
    result = *type;
    return std::nullopt;
}

const FrontEndTerms& pythonTerms() {
    static const FrontEndTerms terms{
        "strength",
        "noise='rician'",
        "noise='gaussian'",
        "give strength explicitly, about the noise standard deviation of the volume",
        "ask for dtype=numpy.float64",
        "use fewer threads, a smaller patch_radius, blocknlm.dask.denoise to filter it in pieces, or free memory",
        pythonNumberText,
        "noise_level='map'",
        "patch_radius=",
    };
    return terms;
}

Refusal pythonRefusal(const RunRefusal& refusal, CallKind call, const std::string& memoryOpening) {
    const Refusal::Kind kind = refusal.kind == RunRefusal::memory ? Refusal::memoryError : Refusal::valueError;
    std::string opening;
    switch (refusal.subject) {
        case RunRefusal::reading:
        case RunRefusal::denoising:
            opening = call == CallKind::estimate ? "cannot estimate the noise of the volume: "
                                                 : "cannot denoise the volume: ";
            break;
        case RunRefusal::estimating: opening = "cannot estimate the noise of the volume: "; break;
        case RunRefusal::writing: opening = "cannot give the result as float32: "; break;
        case RunRefusal::planning: opening = refusal.kind == RunRefusal::memory ? memoryOpening : ""; break;
    }
    return {kind, opening + refusal.reason};
}

std::string memoryOpening(const CheckedVolume& volume, const CheckedParameters& checked) {
    const Extents& e = volume.extents;
    std::string volumeText = std::to_string(e.nx) + "x" + std::to_string(e.ny) + "x" + std::to_string(e.nz);
    volumeText = volume.volumeCount == 1 ? "a " + volumeText + " volume"
                                         : std::to_string(volume.volumeCount) + " volumes of " + volumeText;
    return "not enough memory to filter " + volumeText + " with patch_radius " +
           std::to_string(checked.parameters.patchRadius) + " on " + std::to_string(checked.threads) +
           (checked.threads == 1 ? " thread: " : " threads: ");
}

}  // namespace blocknlm::python
