// The Python adapter, blocknlm._core: it only translates. A numpy array
// becomes facts and a view (read in place, converted a plane or a box at a
// time as the run reads it), refusals of the call checks and of core/run/'s
// rules become TypeError, ValueError or MemoryError, and the engine runs
// with the GIL released on a thread of its own while the calling thread
// waits, reports progress and watches for Ctrl-C. The package
// (blocknlm/__init__.py, blocknlm/dask.py) adds the documented API.
//
// The module's functions live in three files: pythonArguments.cpp (the
// translation of arguments), pythonRuns.cpp (the whole-volume calls) and
// pythonTiles.cpp (the tile calls and the chunks' pieces); this one defines
// the module and the checks that run nothing.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/memoryBudget.h"
#include "core/noise/noiseEstimate.h"
#include "core/parameters.h"
#include "core/run/batchPlan.h"
#include "core/run/noiseLevel.h"
#include "core/run/runPlan.h"
#include "hosts/python/pythonAdapter.h"

namespace py = pybind11;

namespace blocknlm::python {

namespace {

AffineRows affineRows(py::handle affine) {
    const py::array matrix = asArray(affine);
    const ArrayFacts facts = arrayFacts(matrix);
    if (facts.kind != 'f' && facts.kind != 'i' && facts.kind != 'u')
        raise(typeRefusal("an affine must be a 4x4 matrix of real numbers, but a " + facts.dtypeName +
                          " array was given"));
    if (matrix.ndim() != 2 || matrix.shape(0) < 3 || matrix.shape(1) != 4)
        raise(valueRefusal("an affine must be a 4x4 matrix"));
    py::object keep;
    const HostArray host = hostArray(matrix, keep);
    // numpy's first axis is the view's x: each column of the matrix is read
    // as one row of the view.
    AffineRows values{};
    std::vector<double> column(static_cast<std::size_t>(host.shape[0]));
    for (int c = 0; c < 4; ++c) {
        readBox(host, 0, TileBox{0, static_cast<int>(host.shape[0]), c, c + 1, 0, 1}, column.data());
        for (int row = 0; row < 3; ++row) values[row][c] = column[static_cast<std::size_t>(row)];
    }
    return values;
}

std::string pathText(py::handle path) {
    const py::module_ os = py::module_::import("os");
    return py::cast<std::string>(os.attr("fsdecode")(os.attr("fspath")(path)));
}

std::vector<std::string> pathList(py::handle paths) {
    std::vector<std::string> list;
    for (py::handle path : py::reinterpret_borrow<py::iterable>(paths)) list.push_back(pathText(path));
    return list;
}

}  // namespace

}  // namespace blocknlm::python

PYBIND11_MODULE(_core, module) {
    using namespace blocknlm::python;
    module.doc() = "The adapter between numpy and the blocknlm engine; use the blocknlm package.";
    module.attr("automatic_strength_factor") = blocknlm::automaticStrengthFactor;
    module.attr("noise_map_spread_threshold") = blocknlm::noiseMapSpreadThreshold;
    module.def(
        "check_call",
        [](py::handle volume, py::handle searchRadius, py::handle patchRadius, py::handle strength, py::handle noise,
           py::handle threads, py::handle noiseLevel) {
            const CheckedCall call = checkCall(volume, searchRadius, patchRadius, strength, noise, threads, noiseLevel);
            return py::make_tuple(call.parameters.isAuto, call.parameters.threads);
        },
        py::arg("volume"), py::arg("search_radius"), py::arg("patch_radius"), py::arg("strength"), py::arg("noise"),
        py::arg("threads"), py::arg("noise_level") = "auto",
        "Checks a call without reading the volume: raises TypeError or ValueError (noise_level='map' with an "
        "explicit strength too); returns (strength is auto, threads).");
    module.def(
        "result_dtype",
        [](py::handle volume, py::handle dtype) {
            SampleType type = SampleType::float64;
            raiseIf(chooseResultType(arrayFacts(volume), dtypeArgument(dtype), type));
            return dtypeOf(type);
        },
        py::arg("volume"), py::arg("dtype") = py::none(),
        "The dtype of a run's result: dtype when given, else float32 for a float32 volume, float64 otherwise.");
    module.def(
        "check_mask",
        [](py::handle mask, py::handle volume) { raiseIf(checkMask(arrayFacts(mask), arrayFacts(volume))); },
        py::arg("mask"), py::arg("volume"),
        "Checks a mask's dtype and shape against a checked volume without reading either (a dask or zarr array).");
    // pybind11 copies a docstring: the text need only outlive the def.
    const std::string maskAffineDoc = "Refuses a mask image whose affine differs from the image's by more than " +
                                      toleranceText(blocknlm::maskAffineTolerance) + ".";
    module.def(
        "check_mask_affine",
        [](py::handle maskAffine, py::handle imageAffine) {
            raiseIf(checkMaskAffine(affineRows(maskAffine), affineRows(imageAffine)));
        },
        py::arg("mask_affine"), py::arg("image_affine"),
        maskAffineDoc.c_str());
    module.def(
        "batch_problem",
        [](py::handle inputs, py::handle outputs, bool force, py::handle masks) -> py::object {
            std::vector<blocknlm::SharedInput> shared;
            if (py::isinstance<py::str>(masks) || py::isinstance<py::bytes>(masks) || hasattr(masks, "__fspath__"))
                shared.push_back({pathText(masks), "the mask"});
            else if (!masks.is_none())
                for (const std::string& mask : pathList(masks)) shared.push_back({mask, "the mask"});
            const std::optional<blocknlm::BatchProblem> problem =
                blocknlm::batchProblem(pathList(inputs), pathList(outputs), force, "force=True", shared);
            if (!problem) return py::none();
            return py::make_tuple(problem->message, problem->outputExists);
        },
        py::arg("inputs"), py::arg("outputs"), py::arg("force"), py::arg("masks") = py::none(),
        "What is wrong with a batch of inputs[i] -> outputs[i] (two outputs naming one file, an output naming an "
        "input or the mask, an existing output without force): (message, whether an output exists), or None.");
    module.def(
        "share_batch",
        [](int fileCount, int threads, std::optional<double> memoryBytes) {
            blocknlm::BatchRequest request;
            request.threads = blocknlm::threadsToRun(threads);
            request.budget = blocknlm::memoryBudget(memoryBytes, blocknlm::availableMemoryBytes());
            const blocknlm::BatchShares shares = blocknlm::shareBatch(std::max(0, fileCount), request);
            return py::make_tuple(shares.filesAtOnce, shares.threadsEach,
                                  std::isfinite(shares.memoryEach) ? py::cast(shares.memoryEach) : py::none());
        },
        py::arg("file_count"), py::arg("threads"), py::arg("memory_bytes") = py::none(),
        "How a batch of file_count files shares threads (0: every core) and the memory (bytes, or None for a safe "
        "share of what is available), as the command line's --output-dir shares them: (files at once, threads of "
        "each, memory of each in bytes or None).");
    module.def(
        "same_file_name",
        [](py::handle first, py::handle second) { return blocknlm::sameFileName(pathText(first), pathText(second)); },
        py::arg("first"), py::arg("second"), "Whether two names name one file.");
    defineRuns(module);
    defineTiles(module);
}
