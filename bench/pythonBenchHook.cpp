// What the Python benchmarks compare with: the project's phantom, and the
// C++ engine timed on its own (planned and run, as one call of
// blocknlm.denoise plans and runs), with no Python between.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>

#include "core/engine/blockEngine.h"
#include "core/plainEstimator.h"
#include "core/ricianEstimator.h"
#include "synthetic/phantom.h"

namespace py = pybind11;

namespace {

using FortranArray = py::array_t<double, py::array::f_style>;

py::tuple phantom(int nx, int ny, int nz, double noisePercent, unsigned long long seed) {
    const blocknlm::Phantom made = blocknlm::makePhantom({nx, ny, nz, noisePercent, seed});
    FortranArray noisy({nx, ny, nz});
    std::copy(made.noisy.begin(), made.noisy.end(), noisy.mutable_data());
    return py::make_tuple(noisy, made.sigma);
}

template <class Estimator>
double timedRun(const FortranArray& volume, const blocknlm::FilterParameters& parameters, int threads,
                FortranArray& output) {
    const blocknlm::Extents e{static_cast<int>(volume.shape(0)), static_cast<int>(volume.shape(1)),
                              static_cast<int>(volume.shape(2))};
    py::gil_scoped_release release;
    const auto start = std::chrono::steady_clock::now();
    blocknlm::BlockEngine<Estimator> engine(e, parameters, Estimator::forFilterStrength(parameters.filterStrength),
                                            threads);
    engine.run(volume.data(), output.mutable_data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of one planned and run engine on a 3-D Fortran float64 volume;
// the output is returned too, to check it against the module's.
py::tuple engineSeconds(const FortranArray& volume, int searchRadius, int patchRadius, double strength, bool rician,
                        int threads) {
    const blocknlm::FilterParameters parameters{searchRadius, patchRadius, strength};
    FortranArray output({volume.shape(0), volume.shape(1), volume.shape(2)});
    const double seconds = rician ? timedRun<blocknlm::RicianEstimator>(volume, parameters, threads, output)
                                  : timedRun<blocknlm::PlainEstimator>(volume, parameters, threads, output);
    return py::make_tuple(seconds, output);
}

}  // namespace

PYBIND11_MODULE(blocknlm_bench_hook, module) {
    module.def("phantom", &phantom, py::arg("nx"), py::arg("ny"), py::arg("nz"), py::arg("noise_percent") = 3.0,
               py::arg("seed") = 1);
    module.def("engine_seconds", &engineSeconds, py::arg("volume"), py::arg("search_radius"), py::arg("patch_radius"),
               py::arg("strength"), py::arg("rician"), py::arg("threads"));
}
