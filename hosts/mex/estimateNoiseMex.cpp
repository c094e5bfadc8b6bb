// sigma = estimate_noise(volume[, noise]): the noise estimate of the command
// line's `blocknlm noise` and --strength auto, so that
// brenvik(volume, 5, 1, 1.05 * estimate_noise(volume)) is the command line's
// automatic run. A function of its own beside the plug-ins, which it leaves
// as they are.
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "hosts/mex/mexAdapter.h"
#include "hosts/mex/noiseCallChecks.h"

// GCC 12 reports std::optional<CallRefusal> as maybe uninitialized once
// estimateHostCall is folded into mexFunction, as in mexAdapter.h: a known
// false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using namespace blocknlm;

// Checks the call and makes the estimate. Whatever it allocates is gone when
// it returns: the host's error call (which throws in Octave and unwinds in
// MATLAB) is made by the caller, on a frame that owns nothing.
bool estimateHostCall(int nlhs, int nrhs, const mxArray* prhs[], double& sigma, char (&identifier)[128],
                      char (&message)[1024]) {
    try {
        std::optional<CallRefusal> refusal;
        NoiseCall call;
        refusal = checkNoiseCall(
            nlhs, nrhs, [&](int i) { return hostArrayFacts(prhs[i]); },
            [&](int i) {
                char text[longestNoiseText + 1] = {};
                mxGetString(prhs[i], text, sizeof text);
                return std::string(text);
            },
            call);
        if (!refusal) refusal = estimateNoiseCall(call, mxGetData(prhs[0]), availableMemoryBytes(), sigma);
        return !takeRefusal(refusal, identifier, message);
    } catch (const std::bad_alloc&) {
        std::snprintf(identifier, sizeof identifier, "estimate_noise:outOfMemory");
        std::snprintf(message, sizeof message,
                      "the system would not give the memory to estimate the noise; free memory, or estimate the "
                      "noise of a smaller piece of the volume.");
    } catch (const std::exception& error) {
        std::snprintf(identifier, sizeof identifier, "estimate_noise:failed");
        std::snprintf(message, sizeof message, "the estimate failed: %s.", error.what());
    }
    return false;
}

}  // namespace

#pragma GCC diagnostic pop

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
    char identifier[128];
    char message[1024];
    double sigma = 0.0;
    if (!estimateHostCall(nlhs, nrhs, prhs, sigma, identifier, message)) raiseHostError(identifier, message);
    plhs[0] = mxCreateDoubleScalar(sigma);
}
