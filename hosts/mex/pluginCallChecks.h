// What a plug-in call must satisfy, checked before anything is created, and
// the message that tells the caller what to fix when it does not. Free of
// any host type: the adapter describes the host's arrays in ArgumentFacts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/blockEngine.h"
#include "core/engine/workerPool.h"
#include "core/parameters.h"
#include "core/volume.h"

namespace blocknlm {

// Class identifiers as the host numbers them.
enum HostClass : int {
    unknownClass = 0,
    cellClass = 1,
    structClass = 2,
    logicalClass = 3,
    charClass = 4,
    voidClass = 5,
    doubleClass = 6,
    singleClass = 7,
    int8Class = 8,
    uint8Class = 9,
    int16Class = 10,
    uint16Class = 11,
    int32Class = 12,
    uint32Class = 13,
    int64Class = 14,
    uint64Class = 15,
    functionClass = 16,
};

struct ArgumentFacts {
    int classId = unknownClass;
    bool isComplex = false;
    bool isSparse = false;
    std::vector<std::int64_t> dimensions;
};

struct CallRefusal {
    std::string identifier;  // "plugin:reason", e.g. "kestal:volumeType"
    std::string message;
};

// A checked call: what the engine runs. A 2-D volume has nz = 1; the
// extents beyond the third are taken together as the number of volumes, each
// filtered on its own with the same arguments.
struct CheckedCall {
    Extents extents;
    std::int64_t volumeCount = 1;
    FilterParameters parameters;
    int threads = 1;
};

// Checks the whole call: the counts of inputs and outputs, the volume, the
// class and shape of each scalar, then each scalar's value as the plug-ins
// read it (radii truncated toward zero to an int, the thread count a whole
// number), and last the limits that validate() (core/parameters.h) holds for
// every front end. A thread count of 0 comes back as threadsToRun(0).
// describe(i) gives the facts of input i; scalarValue(i) is asked only for
// an input that already passed as a real numeric scalar.
std::optional<CallRefusal> checkCall(std::string_view plugin, int outputCount, int inputCount,
                                     const std::function<ArgumentFacts(int)>& describe,
                                     const std::function<double(int)>& scalarValue, CheckedCall& call);

// The bytes a checked call needs at once: its whole output and the work
// memory of its engine (engineWorkBytes).
std::uint64_t callMemoryBytes(const CheckedCall& call);

// Refuses a checked call whose callMemoryBytes() exceed availableBytes, the
// memory the process may still allocate (availableMemoryBytes()); an unknown
// amount refuses nothing. Made before the output is created.
std::optional<CallRefusal> checkCallMemory(std::string_view plugin, const CheckedCall& call,
                                           std::optional<std::uint64_t> availableBytes);

// The refusal for memory that cannot be had: availableBytes when known, or
// nullopt when an allocation failed.
CallRefusal outOfMemoryRefusal(std::string_view plugin, const CheckedCall& call,
                               std::optional<std::uint64_t> availableBytes);
// The refusal for threads the system would not start; reason is the system's.
CallRefusal threadStartRefusal(std::string_view plugin, const CheckedCall& call, const std::string& reason);

}  // namespace blocknlm

#include <new>
#include <system_error>

namespace blocknlm {

// Filters every 3-D volume of a checked call with one plan. Returns the
// refusal to report when memory or threads could not be had; the engine, its
// threads and its memory are gone by the time it returns, so the host's error
// call can follow without leaking. startThread starts the engine's threads.
template <class Estimator>
std::optional<CallRefusal> filterCall(std::string_view plugin, const CheckedCall& call, const Estimator& estimator,
                                      const double* input, double* output,
                                      const ThreadStarter& startThread = startStdThread) {
    try {
        BlockEngine<Estimator> engine(call.extents, call.parameters, estimator, call.threads, startThread);
        const std::int64_t voxels = static_cast<std::int64_t>(call.extents.nx) * call.extents.ny * call.extents.nz;
        for (std::int64_t volume = 0; volume < call.volumeCount; ++volume)
            engine.run(input + volume * voxels, output + volume * voxels);
    } catch (const std::bad_alloc&) {
        return outOfMemoryRefusal(plugin, call, std::nullopt);
    } catch (const std::system_error& error) {
        return threadStartRefusal(plugin, call, error.code().message());
    }
    return std::nullopt;
}

}  // namespace blocknlm
