// kestal(volume, searchRadius, patchRadius, filterStrength[, threads])
#include "filter/mexAdapter.h"
#include "kestal/kestalEngine.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
    blocknlm::runPlugin("kestal", nlhs, plhs, nrhs, prhs, [](double) { return kestal::PlainEstimator{}; });
}
