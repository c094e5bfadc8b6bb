// The whole-volume calls of blocknlm._core: denoise, estimate_noise and
// estimate_noise_map on a numpy array, and the decision that blocknlm.dask
// takes once for a volume in chunks. Each plans the memory, summarises the
// samples, marks the mask and decides with core/run/'s rules; the adapter
// only reads the arrays in place and words the refusals.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/memoryBudget.h"
#include "core/noise/noiseEstimate.h"
#include "core/noise/noiseMap.h"
#include "core/run/filterRun.h"
#include "core/run/noiseLevel.h"
#include "core/run/runPlan.h"
#include "core/run/runPolicy.h"
#include "core/run/tiledRun.h"
#include "hosts/python/pythonAdapter.h"

namespace blocknlm::python {

namespace {

// The noise estimate's own memory, its planes read a slab at a time.
double estimateBytes(Extents e, bool withMap) { return estimateWorkBytes(e, withMap, true); }

// The two estimates of a volume read by planes: the global one alone, and the
// global one with the map, in one pass.
constexpr auto globalEstimate = [](const PlaneReader& planes, Extents e, bool rician, const ObjectReader* object) {
    return estimateNoise(planes, e.nx, e.ny, e.nz, rician, object);
};
constexpr auto mapEstimate = [](const PlaneReader& planes, Extents e, bool rician, const ObjectReader* object) {
    return estimateNoiseMap(planes, e.nx, e.ny, e.nz, rician, object);
};

// estimate (globalEstimate or mapEstimate) of one volume of samples in
// memory (x fastest), over the mask's voxels when inside is given.
template <class Estimate>
auto estimateInMemory(Estimate estimate, const double* samples, Extents e, bool rician, const std::uint8_t* inside) {
    const std::int64_t plane = static_cast<std::int64_t>(e.nx) * e.ny;
    const ObjectReader object = [&](int firstPlane, int) { return inside + firstPlane * plane; };
    return estimate([&](int firstPlane, int) { return samples + firstPlane * plane; }, e, rician,
                    inside ? &object : nullptr);
}

template <class Estimate>
auto estimateOfArray(Estimate estimate, const HostArray& array, std::int64_t volume, bool rician,
                     const std::uint8_t* inside) {
    const Extents e = array.extents();
    const std::int64_t plane = static_cast<std::int64_t>(e.nx) * e.ny;
    PlaneSource source(array, volume);
    const ObjectReader object = [&](int firstPlane, int) { return inside + firstPlane * plane; };
    return estimate([&](int firstPlane, int planeCount) { return source.planes(firstPlane, planeCount); }, e, rician,
                    inside ? &object : nullptr);
}

// The estimators a decision asks. When the map is wanted (an automatic
// strength whose noise level is not global), a volume's estimate is the
// global part of its map's pass (bit for bit estimateNoise's), remembered,
// so that the map decideRun asks for next is that same pass's and the volume
// is read once. Otherwise the global estimate alone, in its smaller memory,
// and no map.
struct RunEstimators {
    VolumeNoiseEstimator estimateOf;
    VolumeNoiseMapEstimator mapOf;  // empty unless the map is wanted
    const VolumeNoiseMapEstimator* map() const { return mapOf ? &mapOf : nullptr; }
};

RunEstimators runEstimators(bool mapWanted, VolumeNoiseEstimator global, VolumeNoiseMapEstimator map) {
    if (!mapWanted) return {std::move(global), {}};
    struct Last {
        std::int64_t volume = -1;
        bool rician = false;
        NoiseMapEstimate estimate;
    };
    const auto last = std::make_shared<Last>();
    const auto estimate = [last, map = std::move(map)](std::int64_t volume, bool rician) -> const NoiseMapEstimate& {
        if (last->volume != volume || last->rician != rician) {
            last->volume = -1;  // forgotten first, should the estimate throw
            last->estimate = map(volume, rician);
            last->volume = volume;
            last->rician = rician;
        }
        return last->estimate;
    };
    return {[estimate](std::int64_t volume, bool rician) { return estimate(volume, rician).global; },
            [estimate](std::int64_t volume, bool rician) { return estimate(volume, rician); }};
}

// Whether a call's decision estimates the map.
bool wantsMap(const CheckedCall& call) { return call.parameters.isAuto && call.noiseLevel != NoiseLevel::global; }

// What the run of denoise() holds and decides, from the plan to the result.
struct WholeRun {
    CheckedCall call;
    SampleType resultType = SampleType::float64;
    HostArray samples;
    std::optional<HostArray> mask;
    RunPlan plan;
    void* result = nullptr;  // the result array's samples, resultType, Fortran order

    std::optional<RunRefusal> refused;
    RunDecision decision;

    void run(RunWatch& watch);

private:
    void runInOnePiece(const RunDecision& decision, const double* input, const SampleSummary& summary,
                       const std::uint8_t* inside, RunWatch& watch);
    void runByTilesInMemory(const RunDecision& decision, const std::uint8_t* inside, RunWatch& watch);
};

void WholeRun::run(RunWatch& watch) {
    const Extents e = call.volume.extents;
    const std::int64_t voxels = samples.voxelsPerVolume();
    const std::size_t count = static_cast<std::size_t>(samples.sampleCount());
    // In one piece the engine reads the samples as doubles in place, or
    // converted once; by tiles each tile's box is read as it comes.
    const double* input = samples.inPlace();
    std::unique_ptr<double[]> converted;
    if (!plan.byTiles && !input) {
        converted.reset(new double[count]);
        readAll(samples, converted.get());
        input = converted.get();
    }
    const SampleSummary summary = input ? summarise(input, count) : summariseArray(samples);
    std::vector<std::uint8_t> inside;
    MaskFacts maskFacts;
    if (mask) {
        inside.resize(static_cast<std::size_t>(voxels));
        maskFacts.given = true;
        maskFacts.insideCount = markMask(*mask, inside.data());
    }
    const std::uint8_t* insideBytes = mask ? inside.data() : nullptr;
    if (resultType == SampleType::float32)
        if ((refused = checkFloat32Result(summary, pythonTerms()))) return;
    const auto estimateOfVolume = [&](auto estimate, std::int64_t volume, bool rician) {
        return input ? estimateInMemory(estimate, input + volume * voxels, e, rician, insideBytes)
                     : estimateOfArray(estimate, samples, volume, rician, insideBytes);
    };
    const RunEstimators estimators = runEstimators(
        wantsMap(call),
        [&](std::int64_t volume, bool rician) { return estimateOfVolume(globalEstimate, volume, rician); },
        [&](std::int64_t volume, bool rician) { return estimateOfVolume(mapEstimate, volume, rician); });
    if ((refused = decideRun(call.request(), summary, e, call.volume.volumeCount, maskFacts, estimators.estimateOf,
                             pythonTerms(), decision, estimators.map())))
        return;
    if (resultType == SampleType::float32 && decision.filterMap())
        if ((refused = checkFloat32Result(resultBoundUnderMap(summary, decision.filterMap()), pythonTerms()))) return;
    if (decision.filterNothing) {
        if (input)
            storeValues(input, count, resultType, result);
        else
            storeArray(samples, resultType, result);
        return;
    }
    if (plan.byTiles)
        runByTilesInMemory(decision, insideBytes, watch);
    else
        runInOnePiece(decision, input, summary, insideBytes, watch);
}

void WholeRun::runInOnePiece(const RunDecision& decision, const double* input, const SampleSummary& summary,
                             const std::uint8_t* inside, RunWatch& watch) {
    const std::size_t count = static_cast<std::size_t>(samples.sampleCount());
    std::unique_ptr<double[]> filtered;
    double* output = static_cast<double*>(result);
    if (resultType != SampleType::float64) {
        filtered.reset(new double[count]);
        output = filtered.get();
    }
    const ProgressReport report = [&](std::int64_t blocksDone, std::int64_t blockCount) {
        watch.total = blockCount;
        watch.done = blocksDone;
    };
    if (!filterInOnePiece(decision, plan.series, call.volume.extents, call.volume.volumeCount, input, summary, inside,
                          output, report, &watch.cancel))
        return;
    if (filtered) storeValues(output, count, resultType, result);
}

void WholeRun::runByTilesInMemory(const RunDecision& decision, const std::uint8_t* inside, RunWatch& watch) {
    const Extents e = call.volume.extents;
    TiledRunRequest request;
    request.volume = e;
    request.volumeCount = call.volume.volumeCount;
    request.parameters = decision.parameters;
    request.rician = decision.rician;
    request.threads = call.parameters.threads;
    request.tileEdge = plan.tileEdge;
    request.noiseMap = decision.filterMap();
    MemoryMask memoryMask(e, inside);
    MaskSource* maskSource = inside ? &memoryMask : nullptr;
    const ProgressReport report = [&](std::int64_t tilesDone, std::int64_t tiles) {
        watch.total = tiles;
        watch.done = tilesDone;
    };
    if (samples.inPlace() && resultType == SampleType::float64) {
        MemoryBoxes boxes(e, samples.inPlace(), static_cast<double*>(result));
        runByTiles(request, boxes, maskSource, boxes, report, &watch.cancel);
    } else {
        HostBoxes boxes(samples, resultType, result);
        runByTiles(request, boxes, maskSource, boxes, report, &watch.cancel);
    }
}

py::array fortranResult(const py::array& volume, SampleType type) {
    const py::module_ numpy = py::module_::import("numpy");
    return numpy.attr("empty")(py::tuple(volume.attr("shape")), py::arg("dtype") = dtypeOf(type),
                               py::arg("order") = "F");
}

// denoise(): (the result, whether an empty mask left it unfiltered, the
// tile edge of a run by tiles or 0); record, when a dict is given, receives
// runRecord() of the decision (nothing for a volume without a sample).
py::tuple denoise(py::handle volumeObject, py::handle searchRadius, py::handle patchRadius, py::handle strength,
                  py::handle noise, py::handle threads, py::object progress, py::handle maskObject,
                  py::handle dtypeObject, py::handle budgetObject, py::handle noiseLevel, py::object record) {
    const py::array volume = asArray(volumeObject);
    const ArrayFacts facts = arrayFacts(volume);
    WholeRun run;
    run.call = checkCall(volume, searchRadius, patchRadius, strength, noise, threads, noiseLevel);
    raiseIf(chooseResultType(facts, dtypeArgument(dtypeObject), run.resultType));
    std::optional<py::array> mask;
    ArrayFacts maskFacts;
    if (!maskObject.is_none()) {
        mask = asArray(maskObject);
        maskFacts = arrayFacts(*mask);
        raiseIf(checkMask(maskFacts, facts));
    }
    const std::optional<double> requestedBudget = budgetArgument(budgetObject);
    const Extents e = run.call.volume.extents;
    const double voxels = static_cast<double>(e.nx) * e.ny * e.nz;
    const double sampleCount = voxels * static_cast<double>(run.call.volume.volumeCount);
    if (sampleCount == 0.0) return py::make_tuple(fortranResult(volume, run.resultType), false, 0);

    // The memory plan, before anything is converted or allocated. A native
    // array is viewed here without copying; another is converted only once
    // the plan allows it.
    py::object keep;
    const double exoticBytes = conversionBytes(facts);
    if (exoticBytes == 0.0) run.samples = hostArray(volume, keep);
    const bool inPlace = exoticBytes == 0.0 && run.samples.inPlace();
    const double resultBytes =
        run.resultType == SampleType::float64 ? 0.0 : sampleCount * static_cast<double>(sampleSize(run.resultType));
    const double maskBytes = mask ? voxels + conversionBytes(maskFacts) : 0.0;
    // In one piece: the converted copy, the float64 output, the filter's
    // view of the samples, the mask and a result of another dtype.
    const double wholeBytes =
        onePieceBytes(static_cast<std::int64_t>(sampleCount), inPlace ? 0.0 : 8.0 * sampleCount, 0) + maskBytes +
        resultBytes;
    // By tiles: the result (float64 or not), the mask, a converted copy of
    // an exotic dtype, and the larger of a run's tiles and the estimate.
    const double byTilesBytes =
        exoticBytes + (resultBytes > 0.0 ? resultBytes : 8.0 * sampleCount) + maskBytes;
    RunShape shape;
    shape.extents = e;
    shape.volumeCount = run.call.volume.volumeCount;
    shape.parameters = run.call.parameters.parameters;
    shape.threads = run.call.parameters.threads;
    const TileBytes tileBytes = [&](int edge) {
        return byTilesBytes +
               std::max(tileRunBytes(e, edge, shape.parameters, shape.threads), estimateBytes(e, wantsMap(run.call)));
    };
    const double budget = memoryBudget(requestedBudget, availableMemoryBytes());
    raiseIf(planRun(shape, wholeBytes, budget, tileBytes, pythonTerms(), run.plan), CallKind::denoise,
            memoryOpening(run.call.volume, run.call.parameters));

    py::array result = fortranResult(volume, run.resultType);
    run.result = result.mutable_data();
    if (exoticBytes > 0.0) run.samples = hostArray(volume, keep);
    py::object keepMask;
    if (mask) run.mask = hostArray(*mask, keepMask);
    runInterruptibly([&](RunWatch& watch) { run.run(watch); }, progress);
    raiseIf(run.refused, CallKind::denoise);
    if (!record.is_none()) record.attr("update")(runRecord(run.decision));
    return py::make_tuple(result, run.decision.filterNothing, run.plan.byTiles ? run.plan.tileEdge : 0);
}

// The estimate of estimate_noise() and estimate_noise_map(): that of the
// first volume that allows one, with the noise model chosen as a run chooses
// it, and with the map, that volume's map.
struct VolumeEstimate {
    SeriesEstimate series;
    NoiseMapEstimate map;  // withMap only
};

VolumeEstimate estimateVolume(py::handle volumeObject, py::handle noise, py::handle maskObject, bool withMap) {
    const py::array volume = asArray(volumeObject);
    const ArrayFacts facts = arrayFacts(volume);
    CheckedVolume checked;
    raiseIf(checkVolume(facts, true, checked));
    NoiseModel model = NoiseModel::automatic;
    raiseIf(readNoise(noiseArgument(noise, true), true, model));
    std::optional<py::array> mask;
    if (!maskObject.is_none()) {
        mask = asArray(maskObject);
        raiseIf(checkMask(arrayFacts(*mask), facts));
    }
    py::object keep, keepMask;
    const HostArray samples = hostArray(volume, keep);
    std::optional<HostArray> maskArray;
    if (mask) maskArray = hostArray(*mask, keepMask);
    std::optional<RunRefusal> refused;
    VolumeEstimate estimate;
    {
        py::gil_scoped_release release;
        const SampleSummary summary = summariseArray(samples);
        bool rician = true;
        refused = checkSomeSampleFinite(summary);
        if (!refused) refused = chooseNoiseModel(model, summary, pythonTerms(), rician);
        std::vector<std::uint8_t> inside;
        if (maskArray) {
            inside.resize(static_cast<std::size_t>(samples.voxelsPerVolume()));
            markMask(*maskArray, inside.data());
        }
        const std::uint8_t* insideBytes = maskArray ? inside.data() : nullptr;
        const RunEstimators estimators = runEstimators(
            withMap,
            [&](std::int64_t index, bool ricianModel) {
                return estimateOfArray(globalEstimate, samples, index, ricianModel, insideBytes);
            },
            [&](std::int64_t index, bool ricianModel) {
                return estimateOfArray(mapEstimate, samples, index, ricianModel, insideBytes);
            });
        if (!refused)
            refused =
                estimateSeries(estimators.estimateOf, checked.volumeCount, rician, pythonTerms(), estimate.series);
        if (!refused && withMap) estimate.map = estimators.mapOf(estimate.series.volume, rician);
    }
    raiseIf(refused, CallKind::estimate);
    return estimate;
}

// estimate_noise(): sigma of the first volume that allows an estimate.
double estimateNoiseOf(py::handle volume, py::handle noise, py::handle mask) {
    return estimateVolume(volume, noise, mask, false).series.estimate.sigma;
}

// estimate_noise_map(): the map of that volume, at every voxel of its grid
// as float32 (of the volume's shape, one volume's for a series), or its
// cells as float64 (noiseMapCells).
py::array estimateNoiseMapOf(py::handle volumeObject, py::handle noise, py::handle mask, bool cells) {
    const VolumeEstimate estimate = estimateVolume(volumeObject, noise, mask, true);
    const NoiseMap& map = estimate.map.map;
    // Core makes a map wherever the global estimate holds, as it does here.
    if (map.empty()) raise(valueRefusal("cannot estimate the noise map of the volume"));
    const std::size_t axes = std::min<std::size_t>(static_cast<std::size_t>(asArray(volumeObject).ndim()), 3);
    if (cells) return noiseMapCells(map, axes);
    const Extents e = map.volume;
    std::vector<py::ssize_t> shape{e.nx, e.ny};
    if (axes == 3) shape.push_back(e.nz);
    py::array_t<float, py::array::f_style> values(shape);
    float* at = values.mutable_data();
    {
        py::gil_scoped_release release;
        for (int z = 0; z < e.nz; ++z)
            for (int y = 0; y < e.ny; ++y)
                for (int x = 0; x < e.nx; ++x) *at++ = static_cast<float>(map.at(x, y, z));
    }
    return values;
}

// The planes first..first + count - 1 of an array of shape (nx, ny, count)
// that a reader gave, as doubles into out.
HostArray checkedPlanes(const py::array& planes, Extents e, int count, const char* reader, py::object& keep) {
    if (planes.ndim() != 3 || planes.shape(0) != e.nx || planes.shape(1) != e.ny || planes.shape(2) != count)
        raise(valueRefusal(std::string(reader) + "(first, count) must return the planes as an array of shape "
                           "(nx, ny, count)"));
    return hostArray(planes, keep);
}

// decide_run(): the decision of a run over a volume in chunks, taken once
// on the summary of all its samples and on its first volumes' planes, read
// a few at a time by read_planes(volume, first, count) (and the mask's by
// read_mask(first, count)): (filter nothing, the noise model, the strength,
// the result's dtype, the map's cells that every tile follows or None,
// runRecord()).
py::tuple decideRunOfChunks(py::handle volume, py::handle searchRadius, py::handle patchRadius, py::handle strength,
                            py::handle noise, py::handle threads, py::handle summaryObject, py::handle insideCount,
                            py::object planeReader, py::object maskReader, py::handle dtypeObject,
                            py::handle noiseLevel) {
    const CheckedCall call = checkCall(volume, searchRadius, patchRadius, strength, noise, threads, noiseLevel);
    SampleType resultType = SampleType::float64;
    raiseIf(chooseResultType(arrayFacts(volume), dtypeArgument(dtypeObject), resultType));
    const SampleSummary summary = summaryOf(summaryObject);
    MaskFacts mask;
    if (!insideCount.is_none()) {
        mask.given = true;
        mask.insideCount = py::cast<std::int64_t>(insideCount);
    }
    if (resultType == SampleType::float32) raiseIf(checkFloat32Result(summary, pythonTerms()), CallKind::denoise);
    const Extents e = call.volume.extents;
    const std::size_t plane = static_cast<std::size_t>(e.nx) * static_cast<std::size_t>(e.ny);
    std::vector<double> planes(2 * plane);
    std::vector<std::uint8_t> maskPlanes(2 * plane);
    // Each estimate reads the planes through the callbacks, with the GIL.
    const auto estimateOfChunks = [&](auto estimate, std::int64_t index, bool rician) {
        const PlaneReader reader = [&](int firstPlane, int planeCount) -> const double* {
            py::gil_scoped_acquire acquire;
            py::object keep;
            const py::array given = asArray(planeReader(index, firstPlane, planeCount));
            const HostArray host = checkedPlanes(given, e, planeCount, "read_planes", keep);
            readPlanes(host, 0, 0, planeCount, planes.data());
            return planes.data();
        };
        const ObjectReader object = [&](int firstPlane, int planeCount) -> const unsigned char* {
            py::gil_scoped_acquire acquire;
            py::object keep;
            const py::array given = asArray(maskReader(firstPlane, planeCount));
            markMask(checkedPlanes(given, e, planeCount, "read_mask", keep), maskPlanes.data());
            return maskPlanes.data();
        };
        return estimate(reader, e, rician, maskReader.is_none() ? nullptr : &object);
    };
    const RunEstimators estimators = runEstimators(
        wantsMap(call),
        [&](std::int64_t index, bool rician) { return estimateOfChunks(globalEstimate, index, rician); },
        [&](std::int64_t index, bool rician) { return estimateOfChunks(mapEstimate, index, rician); });
    RunDecision decision;
    std::optional<RunRefusal> refused;
    {
        py::gil_scoped_release release;
        refused = decideRun(call.request(), summary, e, call.volume.volumeCount, mask, estimators.estimateOf,
                            pythonTerms(), decision, estimators.map());
    }
    raiseIf(refused, CallKind::denoise);
    if (resultType == SampleType::float32 && decision.filterMap())
        raiseIf(checkFloat32Result(resultBoundUnderMap(summary, decision.filterMap()), pythonTerms()),
                CallKind::denoise);
    const std::size_t axes = std::min<std::size_t>(py::len(volume.attr("shape")), 3);
    const NoiseMap* map = decision.filterMap();
    return py::make_tuple(decision.filterNothing, decision.rician ? "rician" : "gaussian",
                          decision.parameters.filterStrength, dtypeOf(resultType),
                          map ? py::object(noiseMapCells(*map, axes)) : py::object(py::none()), runRecord(decision));
}

}  // namespace

void defineRuns(py::module_& module) {
    module.def("denoise", &denoise, py::arg("volume"), py::arg("search_radius"), py::arg("patch_radius"),
               py::arg("strength"), py::arg("noise"), py::arg("threads"), py::arg("progress") = py::none(),
               py::arg("mask") = py::none(), py::arg("dtype") = py::none(), py::arg("memory_budget") = py::none(),
               py::arg("noise_level") = "auto", py::arg("record") = py::none(),
               "Filters a 2-D, 3-D or 4-D array with the run's rules, inside mask when given, following the local "
               "noise map as noise_level says, in one piece or by tiles within memory_budget bytes (None: three "
               "quarters of the available memory); returns (the result in Fortran order, whether an empty mask "
               "left it unfiltered, the tile edge or 0). record, a dict, receives what the run decided.");
    module.def("estimate_noise", &estimateNoiseOf, py::arg("volume"), py::arg("noise"), py::arg("mask") = py::none(),
               "sigma of the first volume of a 2-D, 3-D or 4-D array that allows an estimate, over mask's voxels "
               "when given.");
    module.def("estimate_noise_map", &estimateNoiseMapOf, py::arg("volume"), py::arg("noise"),
               py::arg("mask") = py::none(), py::arg("cells") = false,
               "The local noise map of the volume estimate_noise() estimates: sigma at every voxel of its grid as "
               "float32, or with cells=True the map's cells as float64 (the noise_map of denoise_tile).");
    module.def("decide_run", &decideRunOfChunks, py::arg("volume"), py::arg("search_radius"), py::arg("patch_radius"),
               py::arg("strength"), py::arg("noise"), py::arg("threads"), py::arg("summary"), py::arg("inside_count"),
               py::arg("read_planes"), py::arg("read_mask") = py::none(), py::arg("dtype") = py::none(),
               py::arg("noise_level") = "auto",
               "The decision of a run over a volume that is read in pieces: (filter nothing, 'rician' or "
               "'gaussian', the strength, the result's dtype, the noise map's cells that every tile follows or "
               "None, the record of the decision). read_planes(volume, first, count) gives planes of "
               "a volume of the series as an (nx, ny, count) array, each once and in order; read_mask(first, "
               "count) the mask's in the same way.");
}

}  // namespace blocknlm::python
