// kestal(volume, searchRadius, patchRadius, filterStrength[, threads])
#include "core/engine/plainBlockEngine.h"
#include "hosts/mex/mexAdapter.h"

// Default visibility keeps the entry point findable even when a build hides symbols;
// PlainEstimator selects the filtering runPlugin applies.
extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
    blocknlm::runPlugin<blocknlm::PlainEstimator>("kestal", nlhs, plhs, nrhs, prhs);
}
