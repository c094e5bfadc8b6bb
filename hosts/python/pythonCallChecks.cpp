#include "hosts/python/pythonCallChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/memoryBudget.h"

namespace blocknlm::python {

namespace {

constexpr std::int64_t intMax = std::numeric_limits<int>::max();
constexpr long long intMin = std::numeric_limits<int>::min();

Refusal typeRefusal(std::string message) { return {Refusal::typeError, std::move(message)}; }
Refusal valueRefusal(std::string message) { return {Refusal::valueError, std::move(message)}; }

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

std::optional<Refusal> checkVolume(const ArrayFacts& facts, bool seriesAllowed, bool wholeVolume,
                                   CheckedVolume& volume) {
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
    if (wholeVolume && d[0] * d[1] * d[2] > intMax)
        return valueRefusal("each 3-D volume may hold at most 2147483647 voxels in one piece, but the volume is " +
                            extentsText(d) + "; filter it in pieces with blocknlm.dask.denoise");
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
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) {
            const double a = mask[row][column], b = image[row][column];
            if (!(std::fabs(a - b) <= 1e-4))
                return valueRefusal("mask's affine differs from the image's by more than 1e-4 in row " +
                                    std::to_string(row + 1) + ", column " + std::to_string(column + 1) + " (" +
                                    pythonNumberText(a) + " against " + pythonNumberText(b) +
                                    "); give a 3-D mask on the image's grid");
        }
    return std::nullopt;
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
                return valueRefusal(what + " must lie between -2147483648 and 2147483647, but " +
                                    std::to_string(argument.integerValue) + " was given");
            value = static_cast<int>(argument.integerValue);
            return std::nullopt;
        case NumberArgument::real:
            number = argument.realValue;
            break;
    }
    if (!std::isfinite(number) || number != std::trunc(number))
        return valueRefusal(what + " must be a whole number, but " + pythonNumberText(number) + " was given");
    if (number < static_cast<double>(intMin) || number > static_cast<double>(intMax))
        return valueRefusal(what + " must lie between -2147483648 and 2147483647, but " + pythonNumberText(number) +
                            " was given");
    value = static_cast<int>(number);
    return std::nullopt;
}

std::optional<Refusal> readNoise(const std::string& noise, bool& rician) {
    if (noise == "rician" || noise == "gaussian") {
        rician = noise == "rician";
        return std::nullopt;
    }
    return valueRefusal("noise must be 'rician' (magnitude MRI) or 'gaussian', but '" + noise + "' was given");
}

std::optional<Refusal> checkParameters(const NumberArgument& searchRadius, const NumberArgument& patchRadius,
                                       const StrengthArgument& strength, const std::string& noise,
                                       const NumberArgument& threads, bool allowAuto, CheckedParameters& checked) {
    if (auto refusal = readWholeNumber("search_radius", searchRadius, checked.parameters.searchRadius)) return refusal;
    if (auto refusal = readWholeNumber("patch_radius", patchRadius, checked.parameters.patchRadius)) return refusal;
    int threadCount = 0;
    if (auto refusal = readWholeNumber("threads", threads, threadCount)) return refusal;
    const std::string strengthRule = allowAuto ? "a positive number or 'auto'" : "a positive number (a tile takes the "
                                                                                  "whole volume's strength: estimate it "
                                                                                  "once with estimate_noise)";
    switch (strength.kind) {
        case StrengthArgument::automatic:
            if (!allowAuto) return valueRefusal("strength must be " + strengthRule + ", but 'auto' was given");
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
    if (auto refusal = readNoise(noise, checked.rician)) return refusal;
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
    // This front end's own rule, as the command line's: a strength of 0 or
    // below is no noise level (the filter would only use its square).
    if (!checked.isAuto && !(checked.parameters.filterStrength > 0.0))
        return valueRefusal("strength must be " + strengthRule + ", but " +
                            pythonNumberText(checked.parameters.filterStrength) +
                            " was given; give about the noise standard deviation of the volume");
    checked.threads = threadsToRun(threadCount);
    return std::nullopt;
}

std::optional<Refusal> checkMemory(const CheckedVolume& volume, const CheckedParameters& checked,
                                   std::uint64_t callerBytes, std::uint64_t workBytes,
                                   std::optional<std::uint64_t> availableBytes) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(callerBytes, workBytes, &total)) total = std::numeric_limits<std::uint64_t>::max();
    if (!availableBytes || total <= *availableBytes) return std::nullopt;
    const Extents& e = volume.extents;
    std::string volumeText = std::to_string(e.nx) + "x" + std::to_string(e.ny) + "x" + std::to_string(e.nz);
    volumeText = volume.volumeCount == 1 ? "a " + volumeText + " volume"
                                         : std::to_string(volume.volumeCount) + " volumes of " + volumeText;
    return Refusal{Refusal::memoryError,
                   "not enough memory to filter " + volumeText + " with patch_radius " +
                       std::to_string(checked.parameters.patchRadius) + " on " + std::to_string(checked.threads) +
                       (checked.threads == 1 ? " thread" : " threads") + ": it needs about " + memorySizeText(total) +
                       " (the output and " + memorySizeText(workBytes) + " of work memory), but only " +
                       memorySizeText(*availableBytes) +
                       " is available; use fewer threads, a smaller patch_radius, blocknlm.dask.denoise to filter "
                       "it in pieces, or free memory"};
}

std::string estimateRefusal(const NoiseEstimate& estimate) {
    return unusableEstimateReason(estimate, pythonNumberText);
}

}  // namespace blocknlm::python
