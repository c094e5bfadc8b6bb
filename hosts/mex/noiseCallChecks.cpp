#include "hosts/mex/noiseCallChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/memoryBudget.h"
#include "core/noise/noiseEstimate.h"
#include "core/run/filterRun.h"
#include "core/run/sampleSummary.h"

namespace blocknlm {

namespace {

constexpr std::int64_t intMax = std::numeric_limits<int>::max();

CallRefusal refuse(const char* reason, std::string message) {
    // The host names the function in front of the message itself.
    return {std::string("estimate_noise:") + reason, std::move(message)};
}

const char* className(int classId) {
    switch (classId) {
        case cellClass: return "cell";
        case structClass: return "struct";
        case logicalClass: return "logical";
        case charClass: return "char";
        case doubleClass: return "double";
        case singleClass: return "single";
        case int8Class: return "int8";
        case uint8Class: return "uint8";
        case int16Class: return "int16";
        case uint16Class: return "uint16";
        case int32Class: return "int32";
        case uint32Class: return "uint32";
        case int64Class: return "int64";
        case uint64Class: return "uint64";
        case functionClass: return "function handle";
        default: return "unknown";
    }
}

// The elements of an array, saturated: its extents may multiply beyond
// int64 only when it is too large for anything but a refusal.
std::int64_t elementCount(const std::vector<std::int64_t>& dimensions) {
    if (std::find(dimensions.begin(), dimensions.end(), 0) != dimensions.end()) return 0;
    std::int64_t count = 1;
    for (std::int64_t d : dimensions)
        if (__builtin_mul_overflow(count, d, &count)) return std::numeric_limits<std::int64_t>::max();
    return count;
}

std::string sizeText(const std::vector<std::int64_t>& dimensions) {
    std::string text;
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of
    // "x" + std::to_string(...) once it is inlined.
    for (std::size_t i = 0; i < dimensions.size(); ++i) text.append(i ? "x" : "").append(std::to_string(dimensions[i]));
    return text;
}

// "a 3x3x3 single array", "an empty char array", "a complex double scalar",
// worded as the plug-ins word their arguments.
std::string describeArgument(const ArgumentFacts& facts) {
    std::string kind;
    if (facts.isSparse) kind += "sparse ";
    if (facts.isComplex) kind += "complex ";
    kind += className(facts.classId);
    const std::int64_t count = elementCount(facts.dimensions);
    std::string text;
    if (count == 0)
        text = "empty " + kind + " array";
    else if (count == 1)
        text = kind + (facts.classId == cellClass || facts.classId == structClass ? " array" : " scalar");
    else
        text = sizeText(facts.dimensions) + " " + kind + " array";
    const bool vowel = std::string_view("aeiou").find(text[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + text;
}

// Numbers in the messages: the fewest digits that read back as the same
// double, as Octave's and MATLAB's users type them.
std::string numberText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    char text[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// The run's rules (core/run/runPolicy.h) in the plug-ins' words.
const FrontEndTerms& pluginTerms() {
    static const FrontEndTerms terms{
        "filterStrength",
        "estimate_noise(volume, 'rician')",
        "estimate_noise(volume, 'gaussian')",
        "choose the plug-ins' filterStrength yourself, about the noise standard deviation of the volume",
        "",
        "",
        numberText,
    };
    return terms;
}

CallRefusal ruleRefusal(const char* reason, const RunRefusal& refusal) {
    return refuse(reason, "cannot estimate the noise of the volume: " + refusal.reason + ".");
}

bool isNumericClass(int classId) { return classId >= doubleClass && classId <= uint64Class; }

std::optional<CallRefusal> checkVolume(const ArgumentFacts& facts, NoiseCall& call) {
    if (!isNumericClass(facts.classId) || facts.isComplex || facts.isSparse) {
        std::string remedy = "convert it with double(volume)";
        if (facts.isComplex) remedy = "take the magnitude with abs(volume)";
        if (facts.isSparse) remedy = facts.isComplex ? "take the magnitude with abs(full(volume))"
                                                     : "convert it with full(volume)";
        return refuse("volumeType", "the volume must be a real, full numeric array (double, single or an integer "
                                    "type), but " + describeArgument(facts) + " was given; " + remedy + ".");
    }
    if (elementCount(facts.dimensions) == 0)
        return refuse("volumeEmpty", "the volume is empty (" + sizeText(facts.dimensions) +
                                         "); give a volume that has voxels.");
    std::vector<std::int64_t> d = facts.dimensions;
    while (d.size() > 3 && d.back() == 1) d.pop_back();
    if (d.size() > 3)
        return refuse("volumeShape", "the volume must be 3-D, or a matrix for one slice, but " +
                                         describeArgument(facts) +
                                         " was given; estimate one volume of a series at a time, as in "
                                         "estimate_noise(volume(:, :, :, 1)).");
    while (d.size() < 3) d.push_back(1);
    if (d[0] > intMax || d[1] > intMax || d[2] > intMax)
        return refuse("volumeSize", "each extent of the volume may be at most 2147483647, but the volume is " +
                                        sizeText(d) + "; estimate the noise of a smaller piece of it.");
    call.extents = {static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2])};
    call.classId = facts.classId;
    return std::nullopt;
}

std::optional<CallRefusal> checkNoise(const ArgumentFacts& facts, const std::function<std::string(int)>& text,
                                      NoiseModel& model) {
    const std::string expected = "noise must be 'auto', 'rician' or 'gaussian'";
    const std::vector<std::int64_t>& d = facts.dimensions;
    const bool shortRow = d.size() == 2 && d[0] == 1 && d[1] >= 1 && d[1] <= longestNoiseText;
    if (facts.classId != charClass || facts.isSparse || !shortRow)
        return refuse("noise", expected + ", but " + describeArgument(facts) + " was given.");
    const std::string name = text(1);
    if (name == "auto") model = NoiseModel::automatic;
    else if (name == "rician") model = NoiseModel::rician;
    else if (name == "gaussian") model = NoiseModel::gaussian;
    else if (name.size() != static_cast<std::size_t>(d[1]))
        return refuse("noise", expected + ", but text that holds a NUL character was given.");
    else
        return refuse("noise", expected + ", but '" + name + "' was given.");
    return std::nullopt;
}

std::string volumeText(const NoiseCall& call) {
    return "a " + std::to_string(call.extents.nx) + "x" + std::to_string(call.extents.ny) + "x" +
           std::to_string(call.extents.nz) + " " + className(call.classId) + " volume";
}

CallRefusal memoryRefusal(const NoiseCall& call, std::optional<std::uint64_t> availableBytes) {
    std::string message = "not enough memory to estimate the noise of " + volumeText(call) + ": it needs about " +
                          memorySizeText(noiseCallMemoryBytes(call)) + " of work memory, but ";
    message += availableBytes ? "only " + memorySizeText(*availableBytes) + " is available"
                              : std::string("the system would not give that much");
    return refuse("outOfMemory", message + "; free memory, or estimate the noise of a smaller piece of the volume.");
}

// The estimate of samples of type T, read a plane or two at a time as the
// command line reads its files: in place for double, converted to double as
// double(volume) converts them otherwise.
template <class T>
std::optional<CallRefusal> estimateSamples(const NoiseCall& call, const T* samples, double& sigma) {
    const Extents e = call.extents;
    const std::size_t plane = static_cast<std::size_t>(e.nx) * static_cast<std::size_t>(e.ny);
    std::vector<double> converted;
    if constexpr (!std::is_same_v<T, double>) converted.resize(2 * plane);
    const PlaneReader planes = [&](int firstPlane, int planeCount) -> const double* {
        const T* first = samples + static_cast<std::size_t>(firstPlane) * plane;
        if constexpr (std::is_same_v<T, double>) {
            return first;
        } else {
            std::transform(first, first + static_cast<std::size_t>(planeCount) * plane, converted.begin(),
                           [](T sample) { return static_cast<double>(sample); });
            return converted.data();
        }
    };
    SampleSummary summary;
    for (int z = 0; z < e.nz; ++z) addToSummary(summary, planes(z, 1), plane);
    if (const auto refused = checkSomeSampleFinite(summary)) return ruleRefusal("noFiniteSample", *refused);
    bool rician = true;
    if (const auto refused = chooseNoiseModel(call.model, summary, pluginTerms(), rician))
        return ruleRefusal("notMagnitude", *refused);
    // One volume: estimateSeries holds the rule that an estimate must serve
    // as a strength, which the command line's automatic strength follows.
    const VolumeNoiseEstimator estimateOf = [&](std::int64_t, bool ricianModel) {
        return estimateNoise(planes, e.nx, e.ny, e.nz, ricianModel);
    };
    SeriesEstimate series;
    if (const auto refused = estimateSeries(estimateOf, 1, rician, pluginTerms(), series))
        return ruleRefusal("noEstimate", *refused);
    sigma = series.estimate.sigma;
    return std::nullopt;
}

template <class T>
std::optional<CallRefusal> estimateAs(const NoiseCall& call, const void* samples, double& sigma) {
    return estimateSamples(call, static_cast<const T*>(samples), sigma);
}

}  // namespace

std::optional<CallRefusal> checkNoiseCall(int outputCount, int inputCount,
                                          const std::function<ArgumentFacts(int)>& describe,
                                          const std::function<std::string(int)>& text, NoiseCall& call) {
    if (inputCount < 1 || inputCount > 2)
        return refuse("inputCount", "expected one or two inputs, estimate_noise(volume[, noise]), but " +
                                        std::to_string(inputCount) + " were given.");
    if (outputCount > 1)
        return refuse("outputCount", "gives one output, the noise sigma, but " + std::to_string(outputCount) +
                                         " were requested.");
    if (auto refusal = checkVolume(describe(0), call)) return refusal;
    call.model = NoiseModel::automatic;
    if (inputCount == 2)
        if (auto refusal = checkNoise(describe(1), text, call.model)) return refusal;
    return std::nullopt;
}

std::uint64_t noiseCallMemoryBytes(const NoiseCall& call) {
    const double bytes = std::ceil(estimateWorkBytes(call.extents, false, call.classId != doubleClass));
    constexpr double most = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    return bytes >= most ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

std::optional<CallRefusal> estimateNoiseCall(const NoiseCall& call, const void* samples,
                                             std::optional<std::uint64_t> availableBytes, double& sigma) {
    if (availableBytes && noiseCallMemoryBytes(call) > *availableBytes) return memoryRefusal(call, availableBytes);
    try {
        switch (call.classId) {
            case doubleClass: return estimateAs<double>(call, samples, sigma);
            case singleClass: return estimateAs<float>(call, samples, sigma);
            case int8Class: return estimateAs<std::int8_t>(call, samples, sigma);
            case uint8Class: return estimateAs<std::uint8_t>(call, samples, sigma);
            case int16Class: return estimateAs<std::int16_t>(call, samples, sigma);
            case uint16Class: return estimateAs<std::uint16_t>(call, samples, sigma);
            case int32Class: return estimateAs<std::int32_t>(call, samples, sigma);
            case uint32Class: return estimateAs<std::uint32_t>(call, samples, sigma);
            case int64Class: return estimateAs<std::int64_t>(call, samples, sigma);
            case uint64Class: return estimateAs<std::uint64_t>(call, samples, sigma);
            default: break;
        }
    } catch (const std::bad_alloc&) {
        return memoryRefusal(call, std::nullopt);
    }
    // Not reached for a checked call.
    return refuse("volumeType", std::string("the volume's class ") + className(call.classId) + " cannot be read.");
}

}  // namespace blocknlm
