// brenvik(volume, searchRadius, patchRadius, filterStrength[, threads])
#include "core/engine/ricianBlockEngine.h"
#include "hosts/mex/mexAdapter.h"

// Exported with C linkage because the host looks the entry point up by this exact name; "brenvik"
// prefixes the refusal identifiers.
extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
    blocknlm::runPlugin<blocknlm::RicianEstimator>("brenvik", nlhs, plhs, nrhs, prhs);
}
