// The tile calls of blocknlm._core, and the pieces that blocknlm.dask maps
// over a volume's chunks: a tile filtered through core's TileFilter with the
// whole volume's strength and noise model, a chunk's summary and mask bytes,
// and samples stored in a result's dtype.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/memoryBudget.h"
#include "core/run/runPlan.h"
#include "core/run/runPolicy.h"
#include "core/run/tiledRun.h"
#include "hosts/python/pythonAdapter.h"

namespace blocknlm::python {

namespace {

py::array fortranArray(const std::vector<py::ssize_t>& shape, SampleType type) {
    py::tuple extents(shape.size());
    for (std::size_t axis = 0; axis < shape.size(); ++axis) extents[axis] = py::int_(shape[axis]);
    const py::module_ numpy = py::module_::import("numpy");
    return numpy.attr("empty")(extents, py::arg("dtype") = dtypeOf(type), py::arg("order") = "F");
}

py::tuple inputBox(py::handle volumeShape, py::handle outputBox, py::handle searchRadius, py::handle patchRadius) {
    const Extents volume = volumeExtents(volumeShape);
    const std::size_t axes = py::len(volumeShape);
    const FilterParameters parameters = radii(searchRadius, patchRadius);
    return boxSlices(tileInputBox(volume, tileBox(outputBox, volume, axes), parameters), axes);
}

// Refuses (MemoryError) a tile whose samples, mask, view, output and engine
// exceed the memory budget: three quarters of the available memory.
void checkTileMemory(const TileBox& in, const TileBox& out, Extents volume, const CheckedParameters& checked,
                     bool converted, SampleType resultType) {
    const double inVoxels = static_cast<double>(in.voxels()), outVoxels = static_cast<double>(out.voxels());
    const double bytes = (converted ? 8.0 : 0.0) * inVoxels + 9.0 * inVoxels +
                         (8.0 + (resultType == SampleType::float64 ? 0.0 : sampleSize(resultType))) * outVoxels +
                         static_cast<double>(tileEngineWorkBytes(volume, out.extents(), checked.parameters, checked.threads));
    const double budget = memoryBudget(std::nullopt, availableMemoryBytes());
    if (bytes <= budget) return;
    const Extents e = out.extents();
    const auto size = [](double value) {
        return memorySizeText(value < 0x1p64 ? static_cast<std::uint64_t>(value) : ~std::uint64_t{0});
    };
    raise({Refusal::memoryError, "not enough memory to filter a tile of " + std::to_string(e.nx) + "x" +
                                     std::to_string(e.ny) + "x" + std::to_string(e.nz) + " voxels: it needs about " +
                                     size(bytes) + ", more than the memory budget of " + size(budget) + "; " +
                                     pythonTerms().memoryRemedy});
}

py::array denoiseTile(py::handle samplesObject, py::handle volumeShape, py::handle outputBox, py::handle searchRadius,
                      py::handle patchRadius, py::handle strength, py::handle noise, py::handle threads,
                      py::object progress, py::handle maskObject, py::handle dtypeObject) {
    const py::array samples = asArray(samplesObject);
    const ArrayFacts facts = arrayFacts(samples);
    const Extents volume = volumeExtents(volumeShape);
    CheckedVolume sampleVolume;
    raiseIf(checkVolume(facts, false, sampleVolume));
    CheckedParameters checked;
    raiseIf(checkParameters(numberArgument(searchRadius), numberArgument(patchRadius), strengthArgument(strength),
                            noiseArgument(noise, false), numberArgument(threads), false, checked));
    SampleType resultType = SampleType::float64;
    raiseIf(chooseResultType(facts, dtypeArgument(dtypeObject), resultType));
    const std::size_t axes = py::len(volumeShape);
    const TileBox box = tileBox(outputBox, volume, axes);
    const TileBox in = tileInputBox(volume, box, checked.parameters);
    const Extents inside = in.extents(), given = sampleVolume.extents;
    if (given.nx != inside.nx || given.ny != inside.ny || given.nz != inside.nz ||
        samples.ndim() != static_cast<py::ssize_t>(axes)) {
        std::string expected = "(" + std::to_string(inside.nx) + ", " + std::to_string(inside.ny) +
                               (axes == 3 ? ", " + std::to_string(inside.nz) : std::string()) + ")";
        throw py::value_error("samples must be the volume's samples over tile_input_box(), of shape " + expected +
                              " for this output_box, but " + std::string(py::str(samples.attr("shape"))) +
                              " was given");
    }
    std::optional<py::array> mask;
    if (!maskObject.is_none()) {
        mask = asArray(maskObject);
        raiseIf(checkMask(arrayFacts(*mask), facts));
    }
    py::object keep;
    const HostArray host = hostArray(samples, keep);
    checkTileMemory(in, box, volume, checked, host.inPlace() == nullptr, resultType);

    const Extents out = box.extents();
    std::vector<py::ssize_t> shape{out.nx, out.ny};
    if (axes == 3) shape.push_back(out.nz);
    py::array result = fortranArray(shape, resultType);
    if (box.voxels() == 0) return result;
    std::optional<py::array_t<std::uint8_t, py::array::f_style>> maskBytes;
    if (mask) maskBytes = insideBytes(*mask, py::none());
    const std::uint8_t* maskData = maskBytes ? maskBytes->data() : nullptr;
    void* resultData = result.mutable_data();
    std::optional<RunRefusal> refused;
    runInterruptibly(
        [&](RunWatch& watch) {
            const double* input = host.inPlace();
            std::unique_ptr<double[]> converted;
            if (!input) {
                converted.reset(new double[static_cast<std::size_t>(in.voxels())]);
                readAll(host, converted.get());
                input = converted.get();
            }
            // An explicit Rician model on negative samples is refused as the
            // whole run refuses it: the tile's samples are the volume's.
            bool rician = true;
            const SampleSummary summary = checked.noise == NoiseModel::rician
                                              ? summarise(input, static_cast<std::size_t>(in.voxels()))
                                              : SampleSummary{};
            if ((refused = chooseNoiseModel(checked.noise, summary, pythonTerms(), rician))) return;
            std::unique_ptr<double[]> filtered;
            double* output = static_cast<double*>(resultData);
            if (resultType != SampleType::float64) {
                filtered.reset(new double[static_cast<std::size_t>(box.voxels())]);
                output = filtered.get();
            }
            TileFilter filter(volume, out, checked.parameters, rician, checked.threads);
            const ProgressReport report = [&](std::int64_t blocksDone, std::int64_t blocks) {
                watch.total = blocks;
                watch.done = blocksDone;
            };
            filter.filter(box, input, maskData, output, report, &watch.cancel);
            if (filtered && !watch.cancel)
                storeValues(output, static_cast<std::size_t>(box.voxels()), resultType, resultData);
        },
        progress);
    raiseIf(refused, CallKind::denoise);
    return result;
}

// The samples of an array of any real dtype, 1 to 4 axes, stored as dtype
// by core's storedSample, in Fortran order.
py::array storeAs(py::handle samplesObject, py::handle dtypeObject) {
    const py::array samples = asArray(samplesObject);
    const ArrayFacts facts = arrayFacts(samples);
    if (facts.kind != 'f' && facts.kind != 'i' && facts.kind != 'u')
        throw py::type_error("samples must be real numbers, but a " + facts.dtypeName + " array was given");
    if (samples.ndim() > 4) throw py::value_error("samples must have at most 4 axes");
    SampleType resultType = SampleType::float64;
    raiseIf(chooseResultType(facts, dtypeArgument(dtypeObject), resultType));
    py::object keep;
    const HostArray host = hostArray(samples, keep);
    py::array result = fortranArray(std::vector<py::ssize_t>(samples.shape(), samples.shape() + samples.ndim()),
                                          resultType);
    void* data = result.mutable_data();
    {
        py::gil_scoped_release release;
        storeArray(host, resultType, data);
    }
    return result;
}

py::tuple sampleSummary(py::handle samplesObject) {
    const py::array samples = asArray(samplesObject);
    const ArrayFacts facts = arrayFacts(samples);
    if (facts.kind != 'f' && facts.kind != 'i' && facts.kind != 'u')
        throw py::type_error("samples must be real numbers, but a " + facts.dtypeName + " array was given");
    if (samples.ndim() > 4) throw py::value_error("samples must have at most 4 axes");
    py::object keep;
    const HostArray host = hostArray(samples, keep);
    SampleSummary summary;
    {
        py::gil_scoped_release release;
        summary = summariseArray(host);
    }
    return summaryTuple(summary);
}

py::tuple combinedSummary(py::iterable summaries) {
    SampleSummary combined;
    for (py::handle summary : summaries) combined = combineSummaries(combined, summaryOf(summary));
    return summaryTuple(combined);
}

py::array maskInside(py::handle mask) {
    const ArrayFacts facts = arrayFacts(mask);
    if (facts.kind != 'b' && facts.kind != 'f' && facts.kind != 'i' && facts.kind != 'u')
        throw py::type_error("mask must be an array of bools or real numbers, but " + facts.dtypeName +
                             " was given");
    if (facts.shape.size() > 3) throw py::value_error("mask must have at most 3 axes");
    return insideBytes(mask, py::none());
}

}  // namespace

void defineTiles(py::module_& module) {
    module.def(
        "halo",
        [](py::handle searchRadius, py::handle patchRadius) { return tileHalo(radii(searchRadius, patchRadius)); },
        py::arg("search_radius"), py::arg("patch_radius"));
    module.def("tile_input_box", &inputBox, py::arg("volume_shape"), py::arg("output_box"), py::arg("search_radius"),
               py::arg("patch_radius"));
    module.def("denoise_tile", &denoiseTile, py::arg("samples"), py::arg("volume_shape"), py::arg("output_box"),
               py::arg("search_radius"), py::arg("patch_radius"), py::arg("strength"), py::arg("noise"),
               py::arg("threads"), py::arg("progress") = py::none(), py::arg("mask") = py::none(),
               py::arg("dtype") = py::none(),
               "One output box through core's TileFilter with the whole volume's strength and an explicit noise "
               "model; the result in dtype (by default float32 for float32 samples, else float64).");
    module.def("store", &storeAs, py::arg("samples"), py::arg("dtype"),
               "samples in dtype as a result is stored (core's storedSample), in Fortran order.");
    module.def("sample_summary", &sampleSummary, py::arg("samples"),
               "(finite, non_finite, lowest, largest_magnitude) of an array of any real dtype.");
    module.def("combine_summaries", &combinedSummary, py::arg("summaries"),
               "The summary of all the samples whose parts sample_summary() gave.");
    module.def("mask_inside", &maskInside, py::arg("mask"),
               "1 where the mask rule takes a voxel as inside (neither 0 nor NaN), 0 elsewhere, as uint8 in "
               "Fortran order.");
}

}  // namespace blocknlm::python
