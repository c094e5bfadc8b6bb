// The Python adapter, blocknlm._core: it only translates. A numpy array
// becomes facts and a pointer (a Fortran-ordered float64 array is used in
// place, x fastest as the core's volumes; any other is converted once),
// refusals become TypeError, ValueError or MemoryError with the checks'
// messages, a mask becomes a byte a voxel, and the engine runs with the GIL
// released on a thread of its own while the calling thread waits, reports
// progress and watches for Ctrl-C. The package (blocknlm/__init__.py) adds the documented API.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/engine/blockEngine.h"
#include "core/engine/seriesEngine.h"
#include "core/engine/tileEngine.h"
#include "core/memoryBudget.h"
#include "core/noiseEstimate.h"
#include "core/plainEstimator.h"
#include "core/ricianEstimator.h"
#include "hosts/python/pythonCallChecks.h"

namespace py = pybind11;

namespace blocknlm::python {

namespace {

using DoubleArray = py::array_t<double, py::array::f_style | py::array::forcecast>;

[[noreturn]] void raise(const Refusal& refusal) {
    switch (refusal.kind) {
        case Refusal::typeError: throw py::type_error(refusal.message);
        case Refusal::memoryError: PyErr_SetString(PyExc_MemoryError, refusal.message.c_str()); throw py::error_already_set();
        case Refusal::valueError: break;
    }
    throw py::value_error(refusal.message);
}

void raiseIf(const std::optional<Refusal>& refusal) {
    if (refusal) raise(*refusal);
}

std::string typeName(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

bool isBool(py::handle object) {
    const std::string name = typeName(object);
    return PyBool_Check(object.ptr()) || name == "bool_" || name == "bool";
}

bool isReal(py::handle object) {
    if (PyFloat_Check(object.ptr())) return true;
    static py::handle floating = py::object(py::module_::import("numpy").attr("floating")).release();
    return py::isinstance(object, floating);
}

NumberArgument numberArgument(py::handle object) {
    NumberArgument argument;
    if (isBool(object)) {
        argument.kind = NumberArgument::other;
        argument.typeName = "bool";
    } else if (PyIndex_Check(object.ptr())) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow) value = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
        argument.integerValue = value;
    } else if (isReal(object)) {
        argument.kind = NumberArgument::real;
        argument.realValue = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(object)));
    } else {
        argument.kind = NumberArgument::other;
        argument.typeName = typeName(object);
    }
    return argument;
}

StrengthArgument strengthArgument(py::handle object) {
    StrengthArgument argument;
    if (py::isinstance<py::str>(object)) {
        argument.text = py::cast<std::string>(object);
        argument.kind = argument.text == "auto" ? StrengthArgument::automatic : StrengthArgument::badText;
    } else if (isBool(object) || !(PyIndex_Check(object.ptr()) || isReal(object))) {
        argument.kind = StrengthArgument::other;
        argument.text = isBool(object) ? "bool" : typeName(object);
    } else {
        argument.kind = StrengthArgument::number;
        argument.value = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(object)));
    }
    return argument;
}

std::string noiseArgument(py::handle object) {
    if (!py::isinstance<py::str>(object))
        throw py::type_error("noise must be 'rician' or 'gaussian', but " + std::string("a ") + typeName(object) +
                             " was given");
    return py::cast<std::string>(object);
}

// What numpy says of an array, or of any object with a dtype and a shape
// (a dask array).
ArrayFacts arrayFacts(py::handle object) {
    ArrayFacts facts;
    const py::dtype dtype = py::dtype::from_args(object.attr("dtype"));
    facts.kind = dtype.kind();
    facts.dtypeName = py::str(dtype.attr("name"));
    for (py::handle extent : py::tuple(object.attr("shape"))) facts.shape.push_back(py::cast<std::int64_t>(extent));
    return facts;
}

py::array asArray(py::handle volume) {
    if (py::isinstance<py::array>(volume)) return py::reinterpret_borrow<py::array>(volume);
    return py::module_::import("numpy").attr("asarray")(volume);
}

// A mask as the engine reads it: a byte a voxel of one volume, x fastest,
// non-zero inside. A one-byte mask in Fortran order (bool, uint8, int8) is
// read in place; any other becomes mask != 0 once, NaN being outside (the
// background of a resampled mask).
using MaskArray = py::array_t<std::uint8_t, py::array::f_style | py::array::forcecast>;

MaskArray insideBytes(const py::array& mask) {
    const py::module_ numpy = py::module_::import("numpy");
    const bool inPlace = mask.dtype().itemsize() == 1 && (mask.flags() & py::array::f_style);
    py::object inside = inPlace ? mask.attr("view")(numpy.attr("uint8")) : numpy.attr("not_equal")(mask, 0);
    if (!inPlace && mask.dtype().kind() == 'f')
        inside = numpy.attr("logical_and")(inside, numpy.attr("logical_not")(numpy.attr("isnan")(mask)));
    const MaskArray bytes = MaskArray::ensure(inside);
    if (!bytes) throw py::error_already_set();
    return bytes;
}

MaskArray maskBytes(py::handle maskObject, py::handle volume) {
    const py::array mask = asArray(maskObject);
    raiseIf(checkMask(arrayFacts(mask), arrayFacts(volume)));
    return insideBytes(mask);
}

std::int64_t insideCount(const MaskArray& mask) {
    const std::uint8_t* voxel = mask.data();
    const std::int64_t count = mask.size();
    py::gil_scoped_release release;
    std::int64_t inside = 0;
    for (std::int64_t i = 0; i < count; ++i) inside += voxel[i] != 0;
    return inside;
}

struct CheckedCall {
    CheckedVolume volume;
    CheckedParameters parameters;
};

CheckedCall checkCall(py::handle volume, py::handle searchRadius, py::handle patchRadius, py::handle strength,
                      py::handle noise, py::handle threads, bool allowAuto) {
    CheckedCall call;
    raiseIf(checkVolume(arrayFacts(volume), true, true, call.volume));
    raiseIf(checkParameters(numberArgument(searchRadius), numberArgument(patchRadius), strengthArgument(strength),
                            noiseArgument(noise), numberArgument(threads), allowAuto, call.parameters));
    return call;
}

// Runs work(cancel, blocksDone, blockCount) on a thread of its own with the
// GIL released. The calling thread wakes every 50 ms, and at the end, to call
// progress(blocksDone, blockCount) when it changed and to let Python handle
// its signals: Ctrl-C (KeyboardInterrupt) or an exception from progress sets
// cancel, the engine stops within a few rows of blocks, and the exception
// passes on once the thread has ended. An exception of work passes on as its
// C++ exception.
template <class Work>
void runInterruptibly(Work work, const py::object& progress) {
    CancelFlag cancel{false};
    std::atomic<std::int64_t> blocksDone{0}, blockCount{0};
    std::mutex mutex;
    std::condition_variable finishedSignal;
    bool finished = false;
    std::exception_ptr failure;
    std::thread runner;
    {
        py::gil_scoped_release release;
        runner = std::thread([&] {
            try {
                work(cancel, blocksDone, blockCount);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            finishedSignal.notify_all();
        });
    }
    std::int64_t reported = -1;
    const auto stopAndJoin = [&] {
        cancel = true;
        py::gil_scoped_release release;
        runner.join();
    };
    for (;;) {
        bool done = false;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mutex);
            finishedSignal.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; });
            done = finished;
        }
        if (PyErr_CheckSignals() != 0) {
            stopAndJoin();
            throw py::error_already_set();
        }
        const std::int64_t now = blocksDone.load();
        if (!progress.is_none() && now != reported && !failure) {
            reported = now;
            try {
                progress(now, blockCount.load());
            } catch (...) {
                stopAndJoin();
                throw;
            }
        }
        if (done) break;
    }
    {
        py::gil_scoped_release release;
        runner.join();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError,
                            "the system would not give the memory the run needs; use fewer threads, a smaller "
                            "patch_radius, blocknlm.dask.denoise to filter it in pieces, or free memory");
            throw py::error_already_set();
        } catch (const std::system_error& error) {
            throw std::runtime_error("the system would not start the threads asked for (" +
                                     error.code().message() + "); ask for fewer threads, or 1");
        } catch (const std::invalid_argument& error) {
            throw py::value_error(error.what());
        }
    }
}

template <class Visit>
void withEstimator(const CheckedParameters& checked, Visit visit) {
    if (checked.rician)
        visit(RicianEstimator::forFilterStrength(checked.parameters.filterStrength));
    else
        visit(PlainEstimator::forFilterStrength(checked.parameters.filterStrength));
}

// mask, when not None, names the voxels to filter (maskBytes()); the others
// keep their input samples, as float64.
py::array denoise(py::handle volumeObject, py::handle searchRadius, py::handle patchRadius, py::handle strength,
                  py::handle noise, py::handle threads, py::object progress, py::handle maskObject) {
    const py::array volume = asArray(volumeObject);
    const CheckedCall call = checkCall(volume, searchRadius, patchRadius, strength, noise, threads, false);
    const Extents e = call.volume.extents;
    const std::int64_t voxels = static_cast<std::int64_t>(e.nx) * e.ny * e.nz;
    const MaskArray maskArray = maskObject.is_none() ? MaskArray() : maskBytes(maskObject, volume);
    const std::uint8_t* mask = maskObject.is_none() ? nullptr : maskArray.data();
    const bool inPlace = volume.dtype().kind() == 'f' && volume.dtype().itemsize() == 8;
    const bool copied = !(inPlace && (volume.flags() & py::array::f_style));
    const std::uint64_t sampleBytes = static_cast<std::uint64_t>(voxels) * call.volume.volumeCount * sizeof(double);
    const std::uint64_t callerBytes = sampleBytes * (copied ? 2 : 1);
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    // Several volumes of a series at once as far as their engines fit.
    const SeriesPlan plan =
        planSeries(e, call.parameters.parameters, call.parameters.threads, call.volume.volumeCount,
                   !available ? std::numeric_limits<std::uint64_t>::max()
                              : *available > callerBytes ? *available - callerBytes : 0);
    const std::uint64_t work = seriesWorkBytes(e, call.parameters.parameters, plan);
    raiseIf(checkMemory(call.volume, call.parameters, callerBytes, work, available));

    const DoubleArray input = DoubleArray::ensure(volume);
    if (!input) throw py::error_already_set();
    DoubleArray output(std::vector<py::ssize_t>(volume.shape(), volume.shape() + volume.ndim()));
    if (voxels == 0 || call.volume.volumeCount == 0) return output;
    const double* in = input.data();
    double* out = output.mutable_data();
    const std::int64_t volumeCount = call.volume.volumeCount;
    withEstimator(call.parameters, [&](auto estimator) {
        using Estimator = decltype(estimator);
        runInterruptibly(
            [&](const CancelFlag& cancel, std::atomic<std::int64_t>& done, std::atomic<std::int64_t>& count) {
                SeriesEngine<Estimator> engine(e, call.parameters.parameters, estimator, plan);
                count = engine.blockCount() * volumeCount;
                const ProgressReport report = [&](std::int64_t blocksDone, std::int64_t) { done = blocksDone; };
                engine.run(in, out, volumeCount, report, &cancel, mask);
                if (!mask || cancel) return;
                // The engine leaves the voxels outside the mask to the caller.
                for (std::int64_t v = 0; v < volumeCount; ++v)
                    for (std::int64_t i = 0; i < voxels; ++i)
                        if (mask[i] == 0) out[v * voxels + i] = in[v * voxels + i];
            },
            progress);
    });
    return output;
}

// One volume's estimate: (sigma, why not) with an empty reason when sigma
// is usable. mask, when not None, is the object (maskBytes()) in place of
// the automatic threshold.
py::tuple noiseEstimate(py::handle volumeObject, py::handle noise, py::handle maskObject) {
    const py::array volume = asArray(volumeObject);
    CheckedVolume checked;
    raiseIf(checkVolume(arrayFacts(volume), false, true, checked));
    bool rician = true;
    raiseIf(readNoise(noiseArgument(noise), rician));
    const MaskArray mask = maskObject.is_none() ? MaskArray() : maskBytes(maskObject, volume);
    const DoubleArray input = DoubleArray::ensure(volume);
    if (!input) throw py::error_already_set();
    NoiseEstimate estimate;
    {
        py::gil_scoped_release release;
        const Extents e = checked.extents;
        if (maskObject.is_none()) {
            estimate = estimateNoise(input.data(), e.nx, e.ny, e.nz, rician);
        } else {
            const std::int64_t plane = static_cast<std::int64_t>(e.nx) * e.ny;
            const double* samples = input.data();
            const unsigned char* inside = mask.data();
            const ObjectReader object = [&](int firstPlane, int) { return inside + firstPlane * plane; };
            estimate = estimateNoise([&](int firstPlane, int) { return samples + firstPlane * plane; }, e.nx, e.ny,
                                     e.nz, rician, &object);
        }
    }
    return py::make_tuple(estimate.sigma, estimateRefusal(estimate));
}

// The same estimate of a volume too large for memory: read(first, count)
// returns planes first to first + count - 1 as an array of shape
// (nx, ny, count), and is called for each plane once, in order. readMask,
// when not None, gives the object's planes in the same way (non-zero inside).
py::tuple noiseEstimatePlanes(py::object read, py::handle volumeShape, py::handle noise, py::object readMask) {
    ArrayFacts facts;
    for (py::handle extent : py::tuple(py::reinterpret_borrow<py::object>(volumeShape)))
        facts.shape.push_back(py::cast<std::int64_t>(extent));
    CheckedVolume checked;
    raiseIf(checkVolume(facts, false, false, checked));
    bool rician = true;
    raiseIf(readNoise(noiseArgument(noise), rician));
    const Extents e = checked.extents;
    DoubleArray planes;
    const PlaneReader reader = [&](int firstPlane, int planeCount) -> const double* {
        py::gil_scoped_acquire acquire;
        planes = DoubleArray();
        DoubleArray given = DoubleArray::ensure(read(firstPlane, planeCount));
        if (!given) throw py::error_already_set();
        if (given.ndim() != 3 || given.shape(0) != e.nx || given.shape(1) != e.ny || given.shape(2) != planeCount)
            throw py::value_error("read(first, count) must return the planes as an array of shape (nx, ny, count)");
        planes = std::move(given);
        return planes.data();
    };
    MaskArray maskPlanes;
    const ObjectReader object = [&](int firstPlane, int planeCount) -> const unsigned char* {
        py::gil_scoped_acquire acquire;
        maskPlanes = MaskArray();
        const py::array given = asArray(readMask(firstPlane, planeCount));
        if (given.ndim() != 3 || given.shape(0) != e.nx || given.shape(1) != e.ny || given.shape(2) != planeCount)
            throw py::value_error("read_mask(first, count) must return the planes as an array of shape "
                                  "(nx, ny, count)");
        maskPlanes = insideBytes(given);
        return maskPlanes.data();
    };
    NoiseEstimate estimate;
    {
        py::gil_scoped_release release;
        estimate = estimateNoise(reader, e.nx, e.ny, e.nz, rician, readMask.is_none() ? nullptr : &object);
    }
    planes = DoubleArray();
    maskPlanes = MaskArray();
    return py::make_tuple(estimate.sigma, estimateRefusal(estimate));
}

FilterParameters radii(py::handle searchRadius, py::handle patchRadius) {
    FilterParameters parameters;
    raiseIf(readWholeNumber("search_radius", numberArgument(searchRadius), parameters.searchRadius));
    raiseIf(readWholeNumber("patch_radius", numberArgument(patchRadius), parameters.patchRadius));
    if (const std::optional<ParameterProblem> problem = validate(parameters, 1))
        throw py::value_error("patch_radius " + std::to_string(parameters.patchRadius) + " " + problem->reason);
    return parameters;
}

// A volume's shape of 2 or 3 extents, and a box of (start, stop) pairs or
// slices in it, one per axis.
Extents volumeExtents(py::handle shapeObject) {
    ArrayFacts facts;
    for (py::handle extent : py::tuple(py::reinterpret_borrow<py::object>(shapeObject))) facts.shape.push_back(py::cast<std::int64_t>(extent));
    for (std::int64_t extent : facts.shape)
        if (extent < 0) throw py::value_error("volume_shape must hold no negative extent");
    CheckedVolume checked;
    raiseIf(checkVolume(facts, false, false, checked));
    return checked.extents;
}

TileBox tileBox(py::handle boxObject, const Extents& volume, std::size_t axes) {
    const py::tuple box(py::reinterpret_borrow<py::object>(boxObject));
    const int extents[3] = {volume.nx, volume.ny, volume.nz};
    if (box.size() != axes)
        throw py::value_error("output_box must hold one (start, stop) pair or slice per axis of the volume, but " +
                              std::to_string(box.size()) + " were given");
    int bounds[3][2] = {{0, extents[0]}, {0, extents[1]}, {0, extents[2]}};
    for (std::size_t axis = 0; axis < box.size(); ++axis) {
        py::handle item = box[axis];
        py::object start, stop;
        if (py::isinstance<py::slice>(item)) {
            start = item.attr("start");
            stop = item.attr("stop");
            if (!item.attr("step").is_none() && py::cast<long long>(item.attr("step")) != 1)
                throw py::value_error("output_box must be a box of consecutive voxels: give slices without a step");
        } else {
            const py::tuple pair(py::reinterpret_borrow<py::object>(item));
            if (pair.size() != 2) throw py::value_error("output_box must hold (start, stop) pairs or slices");
            start = pair[0];
            stop = pair[1];
        }
        const long long begin = start.is_none() ? 0 : py::cast<long long>(start);
        const long long end = stop.is_none() ? extents[axis] : py::cast<long long>(stop);
        if (begin < 0 || begin > end || end > extents[axis])
            throw py::value_error("output_box must lie in the volume, 0 <= start <= stop <= extent along each axis, "
                                  "but axis " + std::to_string(axis) + " has " + std::to_string(begin) + ":" +
                                  std::to_string(end) + " in an extent of " + std::to_string(extents[axis]));
        bounds[axis][0] = static_cast<int>(begin);
        bounds[axis][1] = static_cast<int>(end);
    }
    return {bounds[0][0], bounds[0][1], bounds[1][0], bounds[1][1], bounds[2][0], bounds[2][1]};
}

py::tuple boxSlices(const TileBox& box, std::size_t axes) {
    py::list slices;
    slices.append(py::slice(box.x0, box.x1, 1));
    slices.append(py::slice(box.y0, box.y1, 1));
    if (axes == 3) slices.append(py::slice(box.z0, box.z1, 1));
    return py::tuple(slices);
}

py::tuple inputBox(py::handle volumeShape, py::handle outputBox, py::handle searchRadius, py::handle patchRadius) {
    const Extents volume = volumeExtents(volumeShape);
    const FilterParameters parameters = radii(searchRadius, patchRadius);
    return boxSlices(tileInputBox(volume, tileBox(outputBox, volume, py::len(volumeShape)), parameters), py::len(volumeShape));
}

py::array denoiseTile(py::handle samplesObject, py::handle volumeShape, py::handle outputBox, py::handle searchRadius,
                      py::handle patchRadius, py::handle strength, py::handle noise, py::handle threads,
                      py::object progress, py::handle maskObject) {
    const py::array samples = asArray(samplesObject);
    const Extents volume = volumeExtents(volumeShape);
    CheckedCall call;
    CheckedVolume sampleVolume;
    raiseIf(checkVolume(arrayFacts(samples), false, false, sampleVolume));
    raiseIf(checkParameters(numberArgument(searchRadius), numberArgument(patchRadius), strengthArgument(strength),
                            noiseArgument(noise), numberArgument(threads), false, call.parameters));
    const std::size_t axes = py::len(volumeShape);
    const TileBox box = tileBox(outputBox, volume, axes);
    const TileBox in = tileInputBox(volume, box, call.parameters.parameters);
    const Extents inside = in.extents(), given = sampleVolume.extents;
    if (given.nx != inside.nx || given.ny != inside.ny || given.nz != inside.nz || samples.ndim() != static_cast<py::ssize_t>(axes)) {
        std::string expected = "(" + std::to_string(inside.nx) + ", " + std::to_string(inside.ny) +
                               (axes == 3 ? ", " + std::to_string(inside.nz) : std::string()) + ")";
        throw py::value_error("samples must be the volume's samples over tile_input_box(), of shape " + expected +
                              " for this output_box, but " + std::string(py::str(samples.attr("shape"))) +
                              " was given");
    }
    const Extents out = box.extents();
    call.volume.extents = out;
    const std::uint64_t outputBytes = static_cast<std::uint64_t>(box.voxels()) * sizeof(double);
    const std::uint64_t inputBytes = static_cast<std::uint64_t>(in.voxels()) * sizeof(double);
    const std::uint64_t work = tileEngineWorkBytes(volume, out, call.parameters.parameters, call.parameters.threads);
    raiseIf(checkMemory(call.volume, call.parameters, outputBytes + inputBytes, work, availableMemoryBytes()));

    const MaskArray maskArray = maskObject.is_none() ? MaskArray() : maskBytes(maskObject, samples);
    const std::uint8_t* mask = maskObject.is_none() ? nullptr : maskArray.data();
    const DoubleArray input = DoubleArray::ensure(samples);
    if (!input) throw py::error_already_set();
    std::vector<py::ssize_t> shape{out.nx, out.ny};
    if (axes == 3) shape.push_back(out.nz);
    DoubleArray output(shape);
    if (box.voxels() == 0) return output;
    const double* inData = input.data();
    double* outData = output.mutable_data();
    // Outside the mask the output is the input: copied over the engine's
    // result, or alone when the input box holds no voxel of the mask (no
    // block there would filter one, so the engine is not even planned).
    const auto keepOutside = [&] {
        std::int64_t o = 0;
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y) {
                const std::int64_t row =
                    (static_cast<std::int64_t>(z - in.z0) * inside.ny + (y - in.y0)) * inside.nx - in.x0;
                for (int x = box.x0; x < box.x1; ++x, ++o)
                    if (mask[row + x] == 0) outData[o] = inData[row + x];
            }
    };
    if (mask && insideCount(maskArray) == 0) {
        keepOutside();
        return output;
    }
    withEstimator(call.parameters, [&](auto estimator) {
        using Estimator = decltype(estimator);
        runInterruptibly(
            [&](const CancelFlag& cancel, std::atomic<std::int64_t>& done, std::atomic<std::int64_t>& count) {
                TileEngine<Estimator> engine(volume, out, call.parameters.parameters, estimator,
                                             call.parameters.threads);
                const ProgressReport report = [&](std::int64_t blocksDone, std::int64_t blocks) {
                    done = blocksDone;
                    count = blocks;
                };
                engine.run(box, inData, outData, report, &cancel, mask);
            },
            progress);
    });
    if (mask) keepOutside();
    return output;
}

}  // namespace

}  // namespace blocknlm::python

PYBIND11_MODULE(_core, module) {
    module.attr("automatic_strength_factor") = blocknlm::automaticStrengthFactor;
    using namespace blocknlm::python;
    module.doc() = "The adapter between numpy and the blocknlm engine; use the blocknlm package.";
    module.def(
        "check_call",
        [](py::handle volume, py::handle searchRadius, py::handle patchRadius, py::handle strength, py::handle noise,
           py::handle threads) {
            const CheckedCall call = checkCall(volume, searchRadius, patchRadius, strength, noise, threads, true);
            return py::make_tuple(call.parameters.isAuto, call.parameters.threads);
        },
        py::arg("volume"), py::arg("search_radius"), py::arg("patch_radius"), py::arg("strength"), py::arg("noise"),
        py::arg("threads"),
        "Checks a call without running it: raises TypeError or ValueError; returns (strength is auto, threads).");
    module.def("denoise", &denoise, py::arg("volume"), py::arg("search_radius"), py::arg("patch_radius"),
               py::arg("strength"), py::arg("noise"), py::arg("threads"), py::arg("progress") = py::none(),
               py::arg("mask") = py::none(),
               "Filters a 2-D, 3-D or 4-D array with a numeric strength, inside mask when given; returns float64 "
               "in Fortran order.");
    module.def(
        "mask_voxels",
        [](py::handle mask, py::handle volume) {
            const MaskArray bytes = maskBytes(mask, asArray(volume));
            return py::make_tuple(bytes, insideCount(bytes));
        },
        py::arg("mask"), py::arg("volume"),
        "Checks a mask against a checked volume: (a uint8 array in Fortran order, 1 inside, the voxels inside).");
    module.def(
        "check_mask_affine",
        [](py::handle maskAffine, py::handle imageAffine) {
            const auto rows = [](py::handle affine) {
                const DoubleArray matrix = DoubleArray::ensure(affine);
                if (!matrix) throw py::error_already_set();
                if (matrix.ndim() != 2 || matrix.shape(0) < 3 || matrix.shape(1) != 4)
                    throw py::value_error("an affine must be a 4x4 matrix");
                AffineRows values{};
                for (int row = 0; row < 3; ++row)
                    for (int column = 0; column < 4; ++column) values[row][column] = matrix.at(row, column);
                return values;
            };
            raiseIf(checkMaskAffine(rows(maskAffine), rows(imageAffine)));
        },
        py::arg("mask_affine"), py::arg("image_affine"),
        "Refuses a mask image whose affine differs from the image's by more than 1e-4.");
    module.def("noise_estimate", &noiseEstimate, py::arg("volume"), py::arg("noise"), py::arg("mask") = py::none(),
               "The noise estimate of one 2-D or 3-D volume, over mask's voxels when given: (sigma, reason), "
               "reason empty when sigma is usable.");
    module.def("noise_estimate_planes", &noiseEstimatePlanes, py::arg("read"), py::arg("volume_shape"),
               py::arg("noise"), py::arg("read_mask") = py::none(),
               "noise_estimate() of a volume read a plane or two at a time by read(first, count), over the "
               "object that read_mask(first, count) gives in the same way when given.");
    module.def(
        "check_mask",
        [](py::handle mask, py::handle volume) { raiseIf(checkMask(arrayFacts(mask), arrayFacts(volume))); },
        py::arg("mask"), py::arg("volume"),
        "Checks a mask's dtype and shape against a checked volume without reading either (a dask or zarr array).");
    module.def(
        "halo",
        [](py::handle searchRadius, py::handle patchRadius) {
            return blocknlm::tileHalo(radii(searchRadius, patchRadius));
        },
        py::arg("search_radius"), py::arg("patch_radius"));
    module.def("tile_input_box", &inputBox, py::arg("volume_shape"), py::arg("output_box"), py::arg("search_radius"),
               py::arg("patch_radius"));
    module.def("denoise_tile", &denoiseTile, py::arg("samples"), py::arg("volume_shape"), py::arg("output_box"),
               py::arg("search_radius"), py::arg("patch_radius"), py::arg("strength"), py::arg("noise"),
               py::arg("threads"), py::arg("progress") = py::none(), py::arg("mask") = py::none());
}
