#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "hostArray.h"

struct mxArray_tag {
    mxClassID classId = mxUNKNOWN_CLASS;
    bool complex = false;
    bool sparse = false;
    std::vector<int> dimensions;
    std::vector<double> values;
};

namespace {
std::atomic<int> liveArrays{0};
}

namespace mexhost {

mxArray* createArray(mxClassID classId, const std::vector<int>& dimensions, bool complex, bool sparse) {
    auto* array = new mxArray_tag;
    array->classId = classId;
    array->complex = complex;
    array->sparse = sparse;
    array->dimensions = dimensions;
    std::size_t count = 1;
    for (int d : dimensions) count *= static_cast<std::size_t>(d);
    array->values.assign(count, 0.0);
    ++liveArrays;
    return array;
}

mxArray* createScalar(double value, mxClassID classId) {
    mxArray* array = createArray(classId, {1, 1});
    array->values[0] = value;
    return array;
}

void setElement(mxArray* array, std::size_t index, double value) { array->values.at(index) = value; }

void destroyArray(mxArray* array) {
    if (!array) return;
    --liveArrays;
    delete array;
}

int liveArrayCount() { return liveArrays; }

Plugin::Plugin(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error("cannot load plug-in " + path + ": " + dlerror());
    entry = reinterpret_cast<MexFunction>(dlsym(handle, "mexFunction"));
    if (!entry) {
        dlclose(handle);
        throw std::runtime_error("plug-in " + path + " exports no mexFunction");
    }
}

Plugin::~Plugin() { dlclose(handle); }

std::vector<mxArray*> Plugin::call(const std::vector<const mxArray*>& inputs, int outputCount) const {
    // Like the host, always offer at least one output slot.
    std::vector<mxArray*> outputs(static_cast<std::size_t>(outputCount > 0 ? outputCount : 1), nullptr);
    try {
        entry(outputCount, outputs.data(), static_cast<int>(inputs.size()),
              const_cast<const mxArray**>(inputs.data()));
    } catch (...) {
        // The host frees what the failed call created, then reports the error.
        for (mxArray* output : outputs) destroyArray(output);
        throw;
    }
    return outputs;
}

}  // namespace mexhost

extern "C" {

double* mxGetPr(const mxArray* array) {
    if (array->classId != mxDOUBLE_CLASS || array->values.empty()) return nullptr;
    return const_cast<double*>(array->values.data());
}

int mxGetNumberOfDimensions_700(const mxArray* array) { return static_cast<int>(array->dimensions.size()); }

const int* mxGetDimensions_700(const mxArray* array) { return array->dimensions.data(); }

double mxGetScalar(const mxArray* array) { return array->values.empty() ? 0.0 : array->values[0]; }

mxArray* mxCreateNumericArray_700(int dimensionCount, const int* dimensions, mxClassID classId,
                                  mxComplexity complexity) {
    try {
        return mexhost::createArray(classId, std::vector<int>(dimensions, dimensions + dimensionCount),
                                    complexity == mxCOMPLEX);
    } catch (const std::bad_alloc&) {
        mexErrMsgIdAndTxt("mexhost:outOfMemory", "out of memory creating an array");
    }
    return nullptr;
}

mxClassID mxGetClassID(const mxArray* array) { return array->classId; }
bool mxIsComplex(const mxArray* array) { return array->complex; }
bool mxIsSparse(const mxArray* array) { return array->sparse; }
size_t mxGetNumberOfElements(const mxArray* array) { return array->values.size(); }

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    char message[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    throw mexhost::HostError(identifier, message);
}
}
