// The host side of the stand-in: what a test does that the host would do
// around a plug-in call — make arguments, load the plug-in by file name, call
// it, and catch its errors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

namespace mexhost {

// Thrown by mexErrMsgIdAndTxt, as the host unwinds a failed call.
class HostError : public std::runtime_error {
public:
    HostError(std::string identifier, const std::string& message)
        : std::runtime_error(message), identifier(std::move(identifier)) {}
    std::string identifier;
};

// An array of the given class and extents, every element 0. Values of any
// numeric class are held as doubles; only double arrays expose data pointers
// to plug-ins.
mxArray* createArray(mxClassID classId, const std::vector<int>& dimensions, bool complex = false,
                     bool sparse = false);
mxArray* createScalar(double value, mxClassID classId = mxDOUBLE_CLASS);
void setElement(mxArray* array, std::size_t index, double value);
void destroyArray(mxArray* array);
// Arrays created and not yet destroyed: a call that fails must leave none of
// its own behind.
int liveArrayCount();

using MexFunction = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// A plug-in loaded from its file, as the host loads it.
class Plugin {
public:
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    // Calls mexFunction; outputs not filled by the plug-in stay null.
    std::vector<mxArray*> call(const std::vector<const mxArray*>& inputs, int outputCount = 1) const;

private:
    void* handle = nullptr;
    MexFunction entry = nullptr;
};

}  // namespace mexhost
