// The one plug-in adapter, shared by kestal and brenvik. It is compiled only
// into the plug-ins, against whichever host's mex.h the build puts on the
// include path (the project's stand-in, GNU Octave or MATLAB); the filtering
// core never includes it. It only translates: host arrays become facts and
// pointers, refusals become the host's error call.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/memoryBudget.h"
#include "hosts/mex/pluginCallChecks.h"
#include "mex.h"

// GCC 12 reports std::optional<CallRefusal> as maybe uninitialized once these
// inline functions are folded into mexFunction; it is a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace blocknlm {

inline ArgumentFacts hostArrayFacts(const mxArray* array) {
    ArgumentFacts facts;
    facts.classId = static_cast<int>(mxGetClassID(array));
    facts.isComplex = mxIsComplex(array);
    facts.isSparse = mxIsSparse(array);
    const mwSize dimensionCount = mxGetNumberOfDimensions(array);
    const mwSize* dimensions = mxGetDimensions(array);
    for (mwSize i = 0; i < dimensionCount; ++i) facts.dimensions.push_back(static_cast<std::int64_t>(dimensions[i]));
    return facts;
}

// The host's error call does not return (Octave throws, MATLAB unwinds), so
// nothing that owns memory may be alive on this frame when it is made.
[[noreturn]] inline void raiseHostError(const char* identifier, const char* message) {
    mexErrMsgIdAndTxt(identifier, "%s", message);
    std::abort();  // not reached: the host's error call never returns
}

inline bool takeRefusal(std::optional<CallRefusal>& refusal, char (&identifier)[128], char (&message)[1024]) {
    if (!refusal) return false;
    std::snprintf(identifier, sizeof identifier, "%s", refusal->identifier.c_str());
    std::snprintf(message, sizeof message, "%s", refusal->message.c_str());
    refusal.reset();
    return true;
}

inline bool checkHostCall(const char* plugin, int nlhs, int nrhs, const mxArray* prhs[], CheckedCall& call,
                          char (&identifier)[128], char (&message)[1024]) {
    std::optional<CallRefusal> refusal = checkCall(
        plugin, nlhs, nrhs, [&](int i) { return hostArrayFacts(prhs[i]); },
        [&](int i) { return mxGetScalar(prhs[i]); }, call);
    // The memory is checked before the output is created, so that a call too
    // large for the machine is refused instead of failing halfway.
    if (!refusal) refusal = checkCallMemory(plugin, call, availableMemoryBytes());
    return !takeRefusal(refusal, identifier, message);
}

template <class Estimator>
bool filterHostCall(const char* plugin, const CheckedCall& call, const Estimator& estimator, const mxArray* volume,
                    mxArray* output, char (&identifier)[128], char (&message)[1024]) {
    std::optional<CallRefusal> refusal = filterCall(plugin, call, estimator, mxGetPr(volume), mxGetPr(output));
    return !takeRefusal(refusal, identifier, message);
}

// Checks the whole call and the memory it needs, creates the output with the
// input's shape, and filters every volume into it with the plug-in's
// estimator, Estimator::forFilterStrength of the call's strength.
template <class Estimator>
void runPlugin(const char* plugin, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    char identifier[128];
    char message[1024];
    CheckedCall call;
    if (!checkHostCall(plugin, nlhs, nrhs, prhs, call, identifier, message)) raiseHostError(identifier, message);
    mxArray* output = mxCreateNumericArray(mxGetNumberOfDimensions(prhs[0]), mxGetDimensions(prhs[0]),
                                           mxDOUBLE_CLASS, mxREAL);
    plhs[0] = output;
    const Estimator estimator = Estimator::forFilterStrength(call.parameters.filterStrength);
    if (!filterHostCall(plugin, call, estimator, prhs[0], output, identifier, message))
        raiseHostError(identifier, message);
}

}  // namespace blocknlm

#pragma GCC diagnostic pop
