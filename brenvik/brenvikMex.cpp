// brenvik(volume, searchRadius, patchRadius, filterStrength[, threads])
#include "brenvik/brenvikEngine.h"
#include "filter/mexAdapter.h"

// Default visibility and C linkage let MATLAB find the symbol by its exact name.
extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
    // The bias is derived from the filter strength, not passed as an argument.
    blocknlm::runPlugin("brenvik", nlhs, plhs, nrhs, prhs, [](double filterStrength) {
        return brenvik::RicianEstimator{brenvik::riceBias(filterStrength)};
    });
}
