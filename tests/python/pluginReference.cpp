// The tests' way to the plug-ins: kestal and brenvik loaded by file name and
// called through mexFunction with the stand-in host, on a numpy array, so
// that the Python module is compared with the plug-ins themselves.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostArray.h"

namespace py = pybind11;

namespace {

struct ArrayDeleter {
    void operator()(mxArray* array) const { mexhost::destroyArray(array); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// plugin(volume, searchRadius, patchRadius, filterStrength, threads) on a
// float64 array in Fortran order; returns the plug-in's output.
py::array callPlugin(const std::string& path, py::array_t<double, py::array::f_style | py::array::forcecast> volume,
                     double searchRadius, double patchRadius, double strength, double threads) {
    const mexhost::Plugin plugin(path);
    std::vector<int> dimensions(volume.shape(), volume.shape() + volume.ndim());
    Array input(mexhost::createArray(mxDOUBLE_CLASS, dimensions));
    if (volume.size() > 0) std::memcpy(mxGetPr(input.get()), volume.data(), volume.size() * sizeof(double));
    Array s(mexhost::createScalar(searchRadius)), p(mexhost::createScalar(patchRadius)),
        h(mexhost::createScalar(strength)), t(mexhost::createScalar(threads));
    std::vector<mxArray*> outputs;
    try {
        outputs = plugin.call({input.get(), s.get(), p.get(), h.get(), t.get()});
    } catch (const mexhost::HostError& error) {
        throw std::runtime_error(error.identifier + ": " + error.what());
    }
    Array output(outputs.at(0));
    py::array_t<double, py::array::f_style> result(std::vector<py::ssize_t>(volume.shape(), volume.shape() + volume.ndim()));
    if (volume.size() > 0) std::memcpy(result.mutable_data(), mxGetPr(output.get()), volume.size() * sizeof(double));
    return result;
}

}  // namespace

PYBIND11_MODULE(plugin_reference, module) {
    module.attr("KESTAL") = KESTAL_PLUGIN;
    module.attr("BRENVIK") = BRENVIK_PLUGIN;
    module.def("call", &callPlugin, py::arg("path"), py::arg("volume"), py::arg("search_radius"),
               py::arg("patch_radius"), py::arg("strength"), py::arg("threads") = 1.0);
}
