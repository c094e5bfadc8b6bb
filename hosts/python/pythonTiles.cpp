// The tile calls of blocknlm._core, and the pieces that blocknlm.dask maps
// over a volume's chunks: a tile filtered through core's TileFilter with the
// whole volume's strength, noise model and noise map, a chunk's summary and
// mask bytes, and samples stored in a result's dtype.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/memoryBudget.h"
#include "core/run/noiseLevel.h"
#include "core/run/runPlan.h"
#include "core/run/runPolicy.h"
#include "core/run/sampleRounding.h"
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

// How a tile's run holds its memory: in one piece, one TileFilter over the
// whole output box, or by sub-tiles of the output box of subTileEdge along
// each axis, each filtered from its own input box, read from the samples as
// it comes, through one TileFilter planned for the largest.
struct TilePlan {
    bool bySubTiles = false;
    int subTileEdge = 0;
};

// The terms of a tile's refusals: its remedy for memory is smaller boxes, of
// which a dask array's chunks are made.
const FrontEndTerms& tileTerms() {
    static const FrontEndTerms terms = [] {
        FrontEndTerms tile = pythonTerms();
        tile.memoryRemedy = "give smaller output boxes (for blocknlm.dask, smaller chunks: rechunk the array, or pass "
                            "chunks= to denoise_zarr), use fewer threads or a smaller patch_radius, or free memory";
        return tile;
    }();
    return terms;
}

// Plans a tile's memory as denoise() plans its own, within the same budget
// (requestedBudget, else three quarters of the available memory), before
// anything is converted or allocated. Both ways hold the result, the mask's
// bytes over the input box (and the mask converted, for a dtype the run does
// not read in place) and the samples converted from such a dtype
// (conversionBytes). In one piece: the samples as doubles, unless they are
// read in place, the filter's view of the input box, a float64 output before
// a result of another dtype, and the tile engine for the whole output box.
// By sub-tiles: core's tileRunBytes for the edge planRun picks (the largest
// that fits); it counts each sub-tile as a tile of the whole volume, never
// less than a sub-tile clipped to the output box needs. Refuses
// (MemoryError) when even the smallest sub-tile does not fit.
TilePlan planTileMemory(const TileBox& in, const TileBox& out, Extents volume, const CheckedParameters& checked,
                        bool inPlace, double conversionBytes, SampleType resultType, double maskBytes,
                        std::optional<double> requestedBudget) {
    const double inVoxels = static_cast<double>(in.voxels()), outVoxels = static_cast<double>(out.voxels());
    const double held = static_cast<double>(sampleSize(resultType)) * outVoxels + maskBytes + conversionBytes;
    // A converted array is read in place once converted.
    const double asDoubles = inPlace || conversionBytes > 0.0 ? 0.0 : 8.0 * inVoxels;
    const double onePiece =
        held + asDoubles + 8.0 * inVoxels +
        (resultType == SampleType::float64 ? 0.0 : 8.0 * outVoxels) +
        static_cast<double>(tileEngineWorkBytes(volume, out.extents(), checked.parameters, checked.threads));
    const double budget = memoryBudget(requestedBudget, availableMemoryBytes());
    if (onePiece <= budget) return {};
    RunShape shape;
    shape.extents = volume;
    shape.parameters = checked.parameters;
    shape.threads = checked.threads;
    const TileBytes subTileBytes = [&](int edge) {
        return held + tileRunBytes(volume, edge, checked.parameters, checked.threads);
    };
    // In one piece means here the tile engine over the whole output box, not
    // the whole volume's engine that planRun weighs: that is ruled out.
    RunPlan plan;
    const Extents e = out.extents();
    raiseIf(planRun(shape, std::numeric_limits<double>::infinity(), budget, subTileBytes, tileTerms(), plan),
            CallKind::denoise,
            "not enough memory to filter a tile of " + std::to_string(e.nx) + "x" + std::to_string(e.ny) + "x" +
                std::to_string(e.nz) + " voxels: ");
    return {true, plan.tileEdge};
}

// What a tile's run reads and writes: the samples over the input box (a
// host array of its extents), the mask's bytes over it, x fastest, or none,
// and the result over the output box, in Fortran order; the whole volume's
// noise map when the run follows one.
struct TileRun {
    Extents volume;
    TileBox box, in;
    CheckedParameters checked;
    const NoiseMap* noiseMap = nullptr;
    bool rician = true;
    const HostArray* samples = nullptr;
    const std::uint8_t* mask = nullptr;
    SampleType resultType = SampleType::float64;
    void* result = nullptr;
};

void filterInOnePiece(const TileRun& run, RunWatch& watch) {
    const double* input = run.samples->inPlace();
    std::unique_ptr<double[]> converted;
    if (!input) {
        converted.reset(new double[static_cast<std::size_t>(run.in.voxels())]);
        readAll(*run.samples, converted.get());
        input = converted.get();
    }
    std::unique_ptr<double[]> filtered;
    double* output = static_cast<double*>(run.result);
    if (run.resultType != SampleType::float64) {
        filtered.reset(new double[static_cast<std::size_t>(run.box.voxels())]);
        output = filtered.get();
    }
    TileFilter filter(run.volume, run.box.extents(), run.checked.parameters, run.rician, run.checked.threads,
                      run.noiseMap);
    const ProgressReport report = [&](std::int64_t blocksDone, std::int64_t blocks) {
        watch.total = blocks;
        watch.done = blocksDone;
    };
    filter.filter(run.box, input, run.mask, output, report, &watch.cancel);
    if (filtered && !watch.cancel)
        storeValues(output, static_cast<std::size_t>(run.box.voxels()), run.resultType, run.result);
}

// box's bounds relative to origin's corner.
TileBox within(const TileBox& box, const TileBox& origin) {
    return {box.x0 - origin.x0, box.x1 - origin.x0, box.y0 - origin.y0,
            box.y1 - origin.y0, box.z0 - origin.z0, box.z1 - origin.z0};
}

// The caller's tile as the run's box source, mask and sink: its samples and
// mask over its input box, its result over its output box, each box given in
// the volume's coordinates.
class TileBoxes : public BoxSource, public MaskSource, public BoxSink {
public:
    explicit TileBoxes(const TileRun& run) : run(run) {}

    void readBox(std::int64_t, const TileBox& box, double* samples) override {
        blocknlm::python::readBox(*run.samples, 0, within(box, run.in), samples);
    }
    void readBox(const TileBox& box, std::uint8_t* inside) override {
        MemoryMask(run.in.extents(), run.mask).readBox(within(box, run.in), inside);
    }
    void writeBox(std::int64_t, const TileBox& box, const double* values) override {
        const Extents out = run.box.extents();
        const TileBox at = within(box, run.box);
        const std::size_t length = static_cast<std::size_t>(at.x1 - at.x0), resultSize = sampleSize(run.resultType);
        char* const resultBytes = static_cast<char*>(run.result);
        for (int z = at.z0; z < at.z1; ++z)
            for (int y = at.y0; y < at.y1; ++y, values += length) {
                const std::size_t first = (static_cast<std::size_t>(z) * out.ny + y) * out.nx + at.x0;
                storeValues(values, length, run.resultType, resultBytes + first * resultSize);
            }
    }

private:
    const TileRun& run;
};

// The output box by sub-tiles through the run's tile driver: every voxel as
// in one piece, since a tile's result does not depend on the tiling
// (core/run/tiledRun.h).
void filterBySubTiles(const TileRun& run, int edge, RunWatch& watch) {
    const TiledRunRequest request{run.volume, 1, run.checked.parameters, run.rician, run.checked.threads, edge,
                                  run.box, run.noiseMap};
    TileBoxes boxes(run);
    watch.total = tileCount(run.box, edge);
    runByTiles(request, boxes, run.mask ? &boxes : nullptr, boxes,
               [&](std::int64_t done, std::int64_t) { watch.done = done; }, &watch.cancel);
}

// The rules a tile applies to its own samples, which are part of the
// volume's: an explicit Rician model on negative samples is refused, and so
// are samples whose squares would overflow the filter's sums, as the whole
// run refuses them. Of core's guards on the squares only that one speaks of
// a part of the volume alone: a tile's largest sample is never above the
// volume's, so it refuses nothing the whole run accepts. The floor on a tiny
// largest sample is the volume's scale, which the whole run judges, as it
// judges the noise estimate's guard and the need for a finite sample. The
// strength's own squares were checked with the arguments. Under a map the
// filter squares the samples over the map's sigma, as the whole run guards
// them.
std::optional<RunRefusal> checkTileSamples(const HostArray& samples, const Extents& volume,
                                           const CheckedParameters& checked, const NoiseMap* noiseMap, bool& rician) {
    const SampleSummary summary = summariseArray(samples);
    if (auto refused = chooseNoiseModel(checked.noise, summary, pythonTerms(), rician)) return refused;
    return checkSquaresDoNotOverflow(summaryAsFiltered(summary, noiseMap), volume, checked.parameters, pythonTerms());
}

// noise_map=: none for None, else the whole volume's map from its cells.
std::optional<NoiseMap> tileNoiseMap(py::handle cells, const Extents& volume, std::size_t axes) {
    if (cells.is_none()) return std::nullopt;
    const py::array array = asArray(cells);
    const ArrayFacts facts = arrayFacts(array);
    std::vector<double> values;
    if (facts.kind == 'f' || facts.kind == 'i' || facts.kind == 'u') {
        const py::module_ numpy = py::module_::import("numpy");
        const py::array_t<double> flat = numpy.attr("ravel")(array.attr("astype")(numpy.attr("float64")), "F");
        values.assign(flat.data(), flat.data() + flat.size());
    }
    NoiseMap map;
    raiseIf(readTileNoiseMap(facts, std::move(values), volume, axes, map));
    return map;
}

// The samples over the box's input box, checked against the box: an array
// of its extents and of the volume's axes.
void checkTileSamplesShape(const py::array& samples, const Extents& given, const TileBox& in, std::size_t axes) {
    const Extents inside = in.extents();
    if (given.nx == inside.nx && given.ny == inside.ny && given.nz == inside.nz &&
        samples.ndim() == static_cast<py::ssize_t>(axes))
        return;
    std::string expected = std::to_string(inside.nx) + ", " + std::to_string(inside.ny);
    if (axes == 3) expected += ", " + std::to_string(inside.nz);
    raise(valueRefusal("samples must be the volume's samples over tile_input_box(), of shape (" + expected +
                       ") for this output_box, but " + std::string(py::str(samples.attr("shape"))) + " was given"));
}

py::array denoiseTile(py::handle samplesObject, py::handle volumeShape, py::handle outputBox, py::handle searchRadius,
                      py::handle patchRadius, py::handle strength, py::handle noise, py::handle threads,
                      py::object progress, py::handle maskObject, py::handle dtypeObject, py::handle budgetObject,
                      py::handle noiseMapObject) {
    const py::array samples = asArray(samplesObject);
    const ArrayFacts facts = arrayFacts(samples);
    const std::optional<double> requestedBudget = budgetArgument(budgetObject);
    TileRun run;
    run.volume = volumeExtents(volumeShape);
    CheckedVolume sampleVolume;
    raiseIf(checkVolume(facts, false, sampleVolume));
    raiseIf(checkParameters(numberArgument(searchRadius), numberArgument(patchRadius), strengthArgument(strength),
                            noiseArgument(noise, false), numberArgument(threads), false, run.checked));
    raiseIf(chooseResultType(facts, dtypeArgument(dtypeObject), run.resultType));
    const std::size_t axes = py::len(volumeShape);
    run.box = tileBox(outputBox, run.volume, axes);
    run.in = tileInputBox(run.volume, run.box, run.checked.parameters);
    checkTileSamplesShape(samples, sampleVolume.extents, run.in, axes);
    const std::optional<NoiseMap> noiseMap = tileNoiseMap(noiseMapObject, run.volume, axes);
    run.noiseMap = noiseMap ? &*noiseMap : nullptr;
    std::optional<py::array> mask;
    double maskBytes = 0.0;
    if (!maskObject.is_none()) {
        mask = asArray(maskObject);
        const ArrayFacts maskFacts = arrayFacts(*mask);
        raiseIf(checkMask(maskFacts, facts));
        maskBytes = static_cast<double>(run.in.voxels()) + conversionBytes(maskFacts);
    }
    // The samples are viewed in place, or converted only once the plan allows it.
    py::object keep;
    const double converting = conversionBytes(facts);
    HostArray host;
    if (converting == 0.0) host = hostArray(samples, keep);
    const TilePlan plan = planTileMemory(run.in, run.box, run.volume, run.checked,
                                         converting == 0.0 && host.inPlace(), converting, run.resultType, maskBytes,
                                         requestedBudget);

    const Extents out = run.box.extents();
    std::vector<py::ssize_t> shape{out.nx, out.ny};
    if (axes == 3) shape.push_back(out.nz);
    py::array result = fortranArray(shape, run.resultType);
    if (run.box.voxels() == 0) return result;
    if (converting > 0.0) host = hostArray(samples, keep);
    std::optional<py::array_t<std::uint8_t, py::array::f_style>> maskBytesArray;
    if (mask) maskBytesArray = insideBytes(*mask, py::none());
    run.samples = &host;
    run.mask = maskBytesArray ? maskBytesArray->data() : nullptr;
    run.result = result.mutable_data();
    std::optional<RunRefusal> refused;
    runInterruptibly(
        [&](RunWatch& watch) {
            if ((refused = checkTileSamples(host, run.volume, run.checked, run.noiseMap, run.rician))) return;
            if (plan.bySubTiles)
                filterBySubTiles(run, plan.subTileEdge, watch);
            else
                filterInOnePiece(run, watch);
        },
        progress, tileTerms().memoryRemedy);
    raiseIf(refused, CallKind::denoise);
    return result;
}

// The samples that store and sample_summary take: an array of any real
// dtype with at most 4 axes.
void checkSamples(const py::array& samples, const ArrayFacts& facts) {
    if (facts.kind != 'f' && facts.kind != 'i' && facts.kind != 'u')
        raise(typeRefusal("samples must be real numbers, but a " + facts.dtypeName + " array was given"));
    if (samples.ndim() > 4) raise(valueRefusal("samples must have at most 4 axes"));
}

// The samples of an array of any real dtype, 1 to 4 axes, stored as dtype
// by core's storedSample, in Fortran order; an integer dtype under the
// scaling slope, intercept where core's keepsScaling keeps it (value =
// stored * slope + intercept, as the command line's --datatype input keeps
// an input's scl_slope and scl_inter).
py::array storeAs(py::handle samplesObject, py::handle dtypeObject, double slope, double intercept) {
    const py::array samples = asArray(samplesObject);
    const ArrayFacts facts = arrayFacts(samples);
    checkSamples(samples, facts);
    SampleType resultType = SampleType::float64;
    raiseIf(chooseResultType(facts, dtypeArgument(dtypeObject), resultType));
    py::object keep;
    const HostArray host = hostArray(samples, keep);
    py::array result = fortranArray(std::vector<py::ssize_t>(samples.shape(), samples.shape() + samples.ndim()),
                                          resultType);
    void* data = result.mutable_data();
    {
        py::gil_scoped_release release;
        storeArray(host, resultType, data, slope, intercept);
    }
    return result;
}

py::tuple sampleSummary(py::handle samplesObject) {
    const py::array samples = asArray(samplesObject);
    const ArrayFacts facts = arrayFacts(samples);
    checkSamples(samples, facts);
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
        raise(typeRefusal("mask must be an array of bools or real numbers, but " + facts.dtypeName + " was given"));
    if (facts.shape.size() > 3) raise(valueRefusal("mask must have at most 3 axes"));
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
               py::arg("dtype") = py::none(), py::arg("memory_budget") = py::none(),
               py::arg("noise_map") = py::none(),
               "One output box through core's TileFilter with the whole volume's strength and an explicit noise "
               "model, under the whole volume's noise map when its cells are given (the strength then in units of "
               "its sigma), in one piece or by sub-tiles of the box within memory_budget bytes (None: three "
               "quarters of the available memory); the result in dtype (by default float32 for float32 samples, "
               "else float64).");
    module.def("store", &storeAs, py::arg("samples"), py::arg("dtype"), py::arg("slope") = 1.0,
               py::arg("intercept") = 0.0,
               "samples in dtype as a result is stored (core's storedSample), in Fortran order; an integer dtype "
               "stores (value - intercept) / slope where keeps_scaling(slope, intercept).");
    module.def(
        "keeps_scaling", [](double slope, double intercept) { return keepsScaling(slope, intercept); },
        py::arg("slope"), py::arg("intercept"),
        "Whether an integer result keeps this scaling (value = stored * slope + intercept): a finite non-zero "
        "slope and a finite intercept, other than the identity.");
    module.def("sample_summary", &sampleSummary, py::arg("samples"),
               "(finite, non_finite, lowest, largest_magnitude) of an array of any real dtype.");
    module.def("combine_summaries", &combinedSummary, py::arg("summaries"),
               "The summary of all the samples whose parts sample_summary() gave.");
    module.def("mask_inside", &maskInside, py::arg("mask"),
               "1 where the mask rule takes a voxel as inside (neither 0 nor NaN), 0 elsewhere, as uint8 in "
               "Fortran order.");
}

}  // namespace blocknlm::python
