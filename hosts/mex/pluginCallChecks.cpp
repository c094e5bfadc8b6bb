/*
 * Decides whether a plug-in call can run, working from plain facts about the host's arrays, and
 * words the refusals. checkCall comes first: it tests argument counts, then types, then values,
 * and fills the CheckedCall on the way, so that object is complete only when no refusal comes
 * back. The memory functions then read its extents, volume count, parameters and threads. An empty
 * optional means the call may go on; a refusal pairs an identifier such as kestal:volumeType with
 * a message.
 */
#include "hosts/mex/pluginCallChecks.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "core/memoryBudget.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm {

namespace {

// Kept in 64 bits so that host dimensions can be compared with the int limits before they are
// narrowed.
constexpr std::int64_t intMax = std::numeric_limits<int>::max();
constexpr std::int64_t intMin = std::numeric_limits<int>::min();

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

// The range test holds only while the ids from doubleClass to uint64Class have no non-numeric
// class among them.
bool isNumericClass(int classId) { return classId >= doubleClass && classId <= uint64Class; }

// One zero dimension makes the count 0, which describeArgument reports as empty; an empty
// dimension list counts as 1.
std::int64_t elementCount(const ArgumentFacts& facts) {
    std::int64_t count = 1;
    for (std::int64_t d : facts.dimensions) count *= d;
    return count;
}

std::string sizeText(const std::vector<std::int64_t>& dimensions) {
    std::ostringstream text;
    for (std::size_t i = 0; i < dimensions.size(); ++i) text << (i ? "x" : "") << dimensions[i];
    return text.str();
}

// "a 1x3 double array", "an empty char array", "a complex double scalar".
std::string describeArgument(const ArgumentFacts& facts) {
    std::string kind;
    if (facts.isSparse) kind += "sparse ";
    if (facts.isComplex) kind += "complex ";
    kind += className(facts.classId);
    const std::int64_t count = elementCount(facts);
    std::string text;
    // A one-element cell or struct is called an array, since "scalar" is kept for plain values.
    if (count == 0)
        text = "empty " + kind + " array";
    else if (count == 1)
        text = kind + (facts.classId == cellClass || facts.classId == structClass ? " array" : " scalar");
    else
        text = sizeText(facts.dimensions) + " " + kind + " array";
    // Each branch above leaves text non-empty, so its first character can be read. A size such as
    // 1x3 starts with a digit and takes "a".
    const char first = text[0];
    const bool vowel = first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u';
    return (vowel ? "an " : "a ") + text;
}

// Seventeen significant digits tell any two doubles apart, so a value just past a limit is not
// printed as the limit itself. The price is that 0.1 reads 0.10000000000000001.
std::string numberText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

CallRefusal refuse(std::string_view plugin, const char* reason, const std::string& message) {
    // The host names the plug-in in front of the message itself.
    return {std::string(plugin) + ":" + reason, message};
}

std::string usage(std::string_view plugin) {
    return std::string(plugin) + "(volume, searchRadius, patchRadius, filterStrength[, threads])";
}

// Writes to call only once type and size have passed. A 64x64x30x5 array becomes extents of 64, 64
// and 30 with a volumeCount of 5.
std::optional<CallRefusal> checkVolume(std::string_view plugin, const ArgumentFacts& facts, CheckedCall& call) {
    if (facts.classId != doubleClass || facts.isComplex || facts.isSparse) {
        std::string remedy = "convert it with double(volume)";
        if (facts.isComplex) remedy = "take the magnitude or the real part and convert it with double(abs(volume))";
        // Tested after complexity so that it wins for an array that is both: such an array must be
        // made full before anything else helps.
        if (facts.isSparse) remedy = "convert it with double(full(volume))";
        return refuse(plugin, "volumeType",
                      "the volume must be a real, full double array, but " + describeArgument(facts) + " was given; " +
                          remedy + ".");
    }
    // Works on a copy so that missing dimensions can be filled with 1: a 256x256 image becomes a
    // single 256x256x1 volume.
    std::vector<std::int64_t> d = facts.dimensions;
    while (d.size() < 3) d.push_back(1);
    const std::int64_t voxels = d[0] * d[1] * d[2];
    // The voxel count alone is not enough: 3000000000x0x1 holds no voxels, yet its first dimension
    // would not survive the cast to int below.
    if (d[0] > intMax || d[1] > intMax || d[2] > intMax || voxels > maxVolumeVoxels) {
        return refuse(plugin, "volumeSize",
                      "each 3-D volume may hold at most 2147483647 voxels, but the volume is " + sizeText(d) +
                          "; filter it in smaller pieces.");
    }
    call.extents = {static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2])};
    call.volumeCount = 1;
    // Dimensions past the third multiply, so 64x64x30x5x2 holds 10 volumes; a zero among them
    // leaves none.
    for (std::size_t i = 3; i < d.size(); ++i) call.volumeCount *= d[i];
    return std::nullopt;
}

// The name serves both as the identifier's reason and as the subject of the message. Integer and
// single scalars pass as well as double ones, while logical and char are refused.
std::optional<CallRefusal> checkScalar(std::string_view plugin, const char* name, const ArgumentFacts& facts) {
    if (isNumericClass(facts.classId) && !facts.isComplex && elementCount(facts) == 1) return std::nullopt;
    return refuse(plugin, name,
                  std::string(name) + " must be a real numeric scalar, but " + describeArgument(facts) + " was given.");
}

// A radius is truncated toward zero and must then fit an int.
std::optional<CallRefusal> readRadius(std::string_view plugin, const char* name, double value, int& radius) {
    // Must come before the range test: NaN compares false with both limits and would reach the
    // cast, where its conversion to int is undefined.
    if (!std::isfinite(value))
        return refuse(plugin, name, std::string(name) + " must be a finite number, but " + numberText(value) + " was given.");
    // Truncating first lets 2147483647.5 pass as 2147483647, and turns 2.9 into 2.
    const double truncated = std::trunc(value);
    if (truncated < static_cast<double>(intMin) || truncated > static_cast<double>(intMax))
        return refuse(plugin, name,
                      std::string(name) + " must lie between -2147483648 and 2147483647, but " + numberText(value) +
                          " was given.");
    radius = static_cast<int>(truncated);
    return std::nullopt;
}

// Every refusal of the thread count, whether it is no whole number or lies
// outside the limits, says what is allowed in the same words.
CallRefusal threadsRefusal(std::string_view plugin, double value) {
    return refuse(plugin, "threads",
                  "threads must be a whole number from 0 (every available core) to " + std::to_string(maxThreads) +
                      ", but " + numberText(value) + " was given.");
}

// The thread count must be a whole number that fits an int; its limits are
// validate()'s.
std::optional<CallRefusal> readThreads(std::string_view plugin, double value, int& threads) {
    // The negated equality also catches NaN, which never equals itself. Infinities equal their own
    // truncation and are stopped by the range tests. Unlike a radius, 2.5 is refused here, not
    // truncated.
    if (!(value == std::trunc(value)) || value < static_cast<double>(intMin) || value > static_cast<double>(intMax))
        return threadsRefusal(plugin, value);
    threads = static_cast<int>(value);
    return std::nullopt;
}

// A parameter outside the limits that validate() holds, in the plug-ins'
// words: their messages name the argument and what was given.
CallRefusal limitRefusal(std::string_view plugin, const ParameterProblem& problem, const FilterParameters& parameters,
                         double threadsValue) {
    switch (problem.parameter) {
        case Parameter::patchRadius: {
            // Computed in 64 bits because the radius may be any int: 2000000000 gives a side of
            // 4000000001.
            const std::int64_t side = 2 * static_cast<std::int64_t>(parameters.patchRadius) + 1;
            return refuse(plugin, "patchRadius",
                          "patchRadius " + std::to_string(parameters.patchRadius) + " gives patches of " +
                              std::to_string(side) + "^3 voxels, more than the " + std::to_string(intMax) +
                              " a patch may hold; use a patchRadius of at most " + std::to_string(maxPatchRadius) +
                              " (1 suits most volumes).");
        }
        case Parameter::filterStrength:
            return refuse(plugin, "filterStrength",
                          "filterStrength must be a finite number, about the noise standard deviation of the volume, "
                          "but " + numberText(parameters.filterStrength) + " was given.");
        case Parameter::threads:
            // Passes on the number as the caller gave it, so the wording matches a refusal from
            // readThreads.
            return threadsRefusal(plugin, threadsValue);
        case Parameter::searchRadius:
            break;
    }
    // validate() holds no limit of the search radius that the plug-ins have
    // words of their own for: its reason follows their name and value.
    return refuse(plugin, "searchRadius",
                  "searchRadius " + std::to_string(parameters.searchRadius) + " " + problem.reason + ".");
}

std::string volumeText(const CheckedCall& call) {
    const std::string extents = std::to_string(call.extents.nx) + "x" + std::to_string(call.extents.ny) + "x" +
                                std::to_string(call.extents.nz);
    if (call.volumeCount == 1) return "a " + extents + " volume";
    return std::to_string(call.volumeCount) + " volumes of " + extents;
}

}  // namespace

// The order of checks protects the callbacks: describe is asked only about inputs that the count
// test has shown to exist, and scalarValue only about those checkScalar has accepted. After a
// refusal, call may be partly filled and must not be used.
std::optional<CallRefusal> checkCall(std::string_view plugin, int outputCount, int inputCount,
                                     const std::function<ArgumentFacts(int)>& describe,
                                     const std::function<double(int)>& scalarValue, CheckedCall& call) {
    if (inputCount < 4 || inputCount > 5)
        return refuse(plugin, "inputCount",
                      "expected four or five inputs, " + usage(plugin) + ", but " + std::to_string(inputCount) +
                          " were given.");
    // Zero requested outputs is accepted; runPlugin fills the first output slot either way.
    if (outputCount > 1)
        return refuse(plugin, "outputCount",
                      "gives one output, the denoised volume, but " + std::to_string(outputCount) +
                          " were requested.");
    if (auto refusal = checkVolume(plugin, describe(0), call)) return refusal;

    // Must follow the argument order. The volume is input 0, hence the i - 1 below, and with four
    // inputs the loop ends before "threads".
    const char* scalarNames[] = {"searchRadius", "patchRadius", "filterStrength", "threads"};
    for (int i = 1; i < inputCount; ++i)
        if (auto refusal = checkScalar(plugin, scalarNames[i - 1], describe(i))) return refusal;

    // Each scalar is read by the plug-ins' own rules first, then the limits
    // that every front end shares are validate()'s.
    if (auto refusal = readRadius(plugin, "searchRadius", scalarValue(1), call.parameters.searchRadius)) return refusal;
    if (auto refusal = readRadius(plugin, "patchRadius", scalarValue(2), call.parameters.patchRadius)) return refusal;
    // Stored as read, even if NaN or infinite; judging it is left to validate() below.
    call.parameters.filterStrength = scalarValue(3);
    // Leaving out the thread count means one thread, not the 0 that asks for every core.
    const double threadsValue = inputCount == 5 ? scalarValue(4) : 1.0;
    int threads = 1;
    if (auto refusal = readThreads(plugin, threadsValue, threads)) return refusal;
    if (const std::optional<ParameterProblem> problem = validate(call.parameters, threads))
        return limitRefusal(plugin, *problem, call.parameters, threadsValue);
    // Keeps the count that threadsToRun returns, not the request, because the memory estimate and
    // the messages are built on it.
    call.threads = threadsToRun(threads);
    return std::nullopt;
}

// Adds the output for all volumes to the engine's work memory, which is counted once. Five volumes
// of 64x64x30 have 122880 voxels each, so their output takes 122880 * 8 * 5 = 4915200 bytes.
std::uint64_t callMemoryBytes(const CheckedCall& call) {
    const std::uint64_t voxels = static_cast<std::uint64_t>(call.extents.nx) *
                                 static_cast<std::uint64_t>(call.extents.ny) *
                                 static_cast<std::uint64_t>(call.extents.nz);
    // At most 2^31 voxels in each of at most 2^63 volumes: saturate rather than wrap.
    std::uint64_t output = 0;
    if (__builtin_mul_overflow(voxels * sizeof(double), static_cast<std::uint64_t>(call.volumeCount), &output))
        return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t work = engineWorkBytes(call.extents, call.parameters, call.threads);
    std::uint64_t total = 0;
    // A wrapped sum could look small and pass the budget test in checkCallMemory; the largest
    // value makes it fail instead.
    return __builtin_add_overflow(output, work, &total) ? std::numeric_limits<std::uint64_t>::max() : total;
}

std::optional<CallRefusal> checkCallMemory(std::string_view plugin, const CheckedCall& call,
                                           std::optional<std::uint64_t> availableBytes) {
    // When the available memory is unknown the call goes ahead; a need exactly equal to the budget
    // also passes.
    if (!availableBytes || callMemoryBytes(call) <= *availableBytes) return std::nullopt;
    return outOfMemoryRefusal(plugin, call, availableBytes);
}

// Also takes an empty availableBytes, for when no figure is known; the message then says the
// system would not give the memory. The work memory is computed separately so the text can show
// its share of the total.
CallRefusal outOfMemoryRefusal(std::string_view plugin, const CheckedCall& call,
                               std::optional<std::uint64_t> availableBytes) {
    const std::uint64_t work = engineWorkBytes(call.extents, call.parameters, call.threads);
    std::string message = "not enough memory to filter " + volumeText(call) + " with patchRadius " +
                          std::to_string(call.parameters.patchRadius) + " on " + std::to_string(call.threads) +
                          (call.threads == 1 ? " thread" : " threads") + ": it needs about " +
                          memorySizeText(callMemoryBytes(call)) + " (the output and " + memorySizeText(work) +
                          " of work memory), but ";
    message += availableBytes ? "only " + memorySizeText(*availableBytes) + " is available"
                              : std::string("the system would not give that much");
    message += "; use fewer threads, a smaller patchRadius or a smaller volume (filter it in pieces), or free memory.";
    return refuse(plugin, "outOfMemory", message);
}

// Reports call.threads, the count after threadsToRun, so a request of 0 is not echoed as 0 unless
// that is what it returned. The identifier is the one threadsRefusal uses.
CallRefusal threadStartRefusal(std::string_view plugin, const CheckedCall& call, const std::string& reason) {
    return refuse(plugin, "threads",
                  "the system would not start the " + std::to_string(call.threads) + " threads asked for (" + reason +
                      "); ask for fewer threads, or 1 to filter on the calling thread.");
}

}  // namespace blocknlm
