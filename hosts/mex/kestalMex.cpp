// kestal(volume, searchRadius, patchRadius, filterStrength[, threads])
#include "hosts/mex/mexAdapter.h"
#include "core/engine/plainBlockEngine.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
    blocknlm::runPlugin("kestal", nlhs, plhs, nrhs, prhs, [](double) { return kestal::PlainEstimator{}; });
}
