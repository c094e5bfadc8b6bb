// The adapter's translation of Python objects: arguments read as the call
// checks describe them, arrays viewed in place, refusals raised, and the
// engine's thread watched from the calling one.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "hosts/python/pythonAdapter.h"

namespace blocknlm::python {

namespace {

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

const char* article(const std::string& word) {
    const char first = word.empty() ? 'x' : word[0];
    return first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u' ? "an" : "a";
}

// A whole number of a box or a shape: an int or None; a float or anything
// else is a TypeError, an int beyond the extents a volume may have a
// ValueError.
std::optional<long long> wholeOrNone(py::handle object, const std::string& what) {
    if (object.is_none()) return std::nullopt;
    const NumberArgument argument = numberArgument(object);
    if (argument.kind != NumberArgument::integer)
        raise(typeRefusal(what + " must be whole numbers (int), but " +
                          std::string(argument.kind == NumberArgument::real ? "a float" : article(argument.typeName) +
                                                                                  std::string(" ") + argument.typeName) +
                          " was given"));
    // The extents' range, the same either way from 0 (a radius takes an
    // int's: readWholeNumber).
    constexpr long long most = std::numeric_limits<int>::max();
    if (argument.integerValue < -most || argument.integerValue > most)
        raise(rangeRefusal(what, -most, most, py::str(object)));
    return argument.integerValue;
}

// Threads that the system would not start are beyond what the process may
// have, as memory is: MemoryError, as the command line's exit 5.
[[noreturn]] void threadsRefused(const std::system_error& error) {
    raise(memoryRefusal("the system would not start the threads asked for (" + error.code().message() +
                        "); ask for fewer threads, or 1"));
}

}  // namespace

// The one place where a refusal becomes its Python exception.
void raise(const Refusal& refusal) {
    switch (refusal.kind) {
        case Refusal::typeError: throw py::type_error(refusal.message);
        case Refusal::memoryError:
            PyErr_SetString(PyExc_MemoryError, refusal.message.c_str());
            throw py::error_already_set();
        case Refusal::valueError: break;
    }
    throw py::value_error(refusal.message);
}

NumberArgument numberArgument(py::handle object) {
    NumberArgument argument;
    if (isBool(object)) {
        argument.kind = NumberArgument::other;
        argument.typeName = "bool";
    } else if (PyIndex_Check(object.ptr())) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
        // __index__ raised: its own exception passes on, not a refusal.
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
        // An int beyond a double's range is a float's overflow: a strength
        // of inf, which the checks refuse.
        const py::object value = py::reinterpret_steal<py::object>(PyNumber_Float(object.ptr()));
        if (!value) {
            PyErr_Clear();
            argument.value = std::numeric_limits<double>::infinity();
        } else {
            argument.value = PyFloat_AsDouble(value.ptr());
        }
    }
    return argument;
}

std::string noiseArgument(py::handle object, bool wholeVolume) {
    if (!py::isinstance<py::str>(object))
        raise(typeRefusal(std::string("noise must be ") + (wholeVolume ? "'auto', " : "") +
                          "'rician' or 'gaussian', but " + article(typeName(object)) + " " + typeName(object) +
                          " was given"));
    return py::cast<std::string>(object);
}

NoiseLevel noiseLevelArgument(py::handle object) {
    if (!py::isinstance<py::str>(object))
        raise(typeRefusal("noise_level must be 'auto', 'global' or 'map', but " +
                          std::string(article(typeName(object))) + " " + typeName(object) + " was given"));
    NoiseLevel level = NoiseLevel::automatic;
    raiseIf(readNoiseLevel(py::cast<std::string>(object), level));
    return level;
}

ArrayFacts arrayFacts(py::handle object) {
    ArrayFacts facts;
    const py::dtype dtype = py::dtype::from_args(object.attr("dtype"));
    facts.kind = dtype.kind();
    facts.dtypeName = py::str(dtype.attr("name"));
    facts.itemSize = static_cast<int>(dtype.itemsize());
    facts.nativeOrder = py::cast<bool>(dtype.attr("isnative"));
    for (py::handle extent : py::tuple(object.attr("shape"))) facts.shape.push_back(py::cast<std::int64_t>(extent));
    return facts;
}

std::optional<ArrayFacts> dtypeArgument(py::handle dtype) {
    if (dtype.is_none()) return std::nullopt;
    py::dtype given = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    // A result is made in the machine's byte order: a dtype in the other one
    // (a big-endian file's get_data_dtype()) asks for the same numbers.
    if (!py::cast<bool>(given.attr("isnative"))) given = given.attr("newbyteorder")("=");
    ArrayFacts facts;
    facts.kind = given.kind();
    facts.dtypeName = py::str(given.attr("name"));
    facts.itemSize = static_cast<int>(given.itemsize());
    facts.nativeOrder = py::cast<bool>(given.attr("isnative"));
    return facts;
}

py::dtype dtypeOf(SampleType type) {
    return visitSampleType(type, [](auto sample) { return py::dtype::of<decltype(sample)>(); });
}

py::array asArray(py::handle object) {
    if (py::isinstance<py::array>(object)) return py::reinterpret_borrow<py::array>(object);
    return py::module_::import("numpy").attr("asarray")(object);
}

double conversionBytes(const ArrayFacts& facts) {
    if (sampleTypeOf(facts)) return 0.0;
    double samples = 1.0;
    for (std::int64_t extent : facts.shape) samples *= static_cast<double>(extent);
    return samples * sizeof(double);
}

HostArray hostArray(const py::array& given, py::object& keep) {
    py::array array = given;
    std::optional<SampleType> type = sampleTypeOf(arrayFacts(array));
    if (!type) {
        const py::module_ numpy = py::module_::import("numpy");
        array = numpy.attr("asarray")(array, py::arg("dtype") = numpy.attr("float64"), py::arg("order") = "F");
        type = SampleType::float64;
    }
    keep = array;
    HostArray host;
    host.data = static_cast<const char*>(array.data());
    host.type = *type;
    for (py::ssize_t axis = 0; axis < array.ndim() && axis < 4; ++axis) {
        host.shape[axis] = array.shape(axis);
        host.strides[axis] = array.strides(axis);
    }
    return host;
}

RunRequest CheckedCall::request() const {
    RunRequest request;
    request.parameters = parameters.parameters;
    request.automaticStrength = parameters.isAuto;
    request.noise = parameters.noise;
    request.noiseLevel = noiseLevel;
    return request;
}

CheckedCall checkCall(py::handle volume, py::handle searchRadius, py::handle patchRadius, py::handle strength,
                      py::handle noise, py::handle threads, py::handle noiseLevel) {
    CheckedCall call;
    raiseIf(checkVolume(arrayFacts(volume), true, call.volume));
    raiseIf(checkParameters(numberArgument(searchRadius), numberArgument(patchRadius), strengthArgument(strength),
                            noiseArgument(noise, true), numberArgument(threads), true, call.parameters));
    call.noiseLevel = noiseLevelArgument(noiseLevel);
    raiseIf(checkRequest(call.request()));
    return call;
}

py::dict runRecord(const RunDecision& decision) {
    py::dict record;
    record["noise"] = decision.rician ? "rician" : "gaussian";
    const bool filtered = !decision.filterNothing;
    record["strength"] = filtered ? py::object(py::float_(decision.parameters.filterStrength)) : py::object(py::none());
    record["sigma"] = decision.estimate ? py::object(py::float_(decision.estimate->sigma)) : py::object(py::none());
    record["noise_level"] =
        filtered ? py::object(py::str(decision.usesMap ? "map" : "global")) : py::object(py::none());
    const bool mapped = decision.noiseMap && !decision.noiseMap->map.empty();
    // An object without a cell of its own has no range (core leaves it 0).
    record["noise_map_object_range"] =
        mapped && decision.noiseMap->objectCells > 0
            ? py::object(py::make_tuple(decision.noiseMap->objectLowest, decision.noiseMap->objectHighest))
            : py::object(py::none());
    const std::string unjudged = mapped ? unjudgedSpreadReason(*decision.noiseMap) : std::string();
    record["noise_map_spread"] =
        mapped && unjudged.empty() ? py::object(py::float_(decision.noiseMap->spread)) : py::object(py::none());
    record["noise_map_note"] = unjudged.empty() ? py::object(py::none()) : py::object(py::str(unjudged));
    record["strength_air_factor"] =
        filtered && decision.clearsAir ? py::object(py::float_(noiseMapAirFactor)) : py::object(py::none());
    return record;
}

py::array noiseMapCells(const NoiseMap& map, std::size_t axes) {
    std::vector<py::ssize_t> shape{map.cells[0], map.cells[1]};
    if (axes >= 3) shape.push_back(map.cells[2]);
    py::array_t<double, py::array::f_style> cells(shape);
    std::copy(map.sigma.begin(), map.sigma.end(), cells.mutable_data());
    return cells;
}

std::optional<double> budgetArgument(py::handle budget) {
    if (budget.is_none()) return std::nullopt;
    const NumberArgument argument = numberArgument(budget);
    const double bytes = argument.kind == NumberArgument::integer ? static_cast<double>(argument.integerValue)
                         : argument.kind == NumberArgument::real  ? argument.realValue
                                                                  : -1.0;
    if (!(bytes > 0.0)) raise(valueRefusal("memory_budget must be None or a positive number of bytes"));
    return bytes;
}

FilterParameters radii(py::handle searchRadius, py::handle patchRadius) {
    FilterParameters parameters;
    raiseIf(readWholeNumber("search_radius", numberArgument(searchRadius), parameters.searchRadius));
    raiseIf(readWholeNumber("patch_radius", numberArgument(patchRadius), parameters.patchRadius));
    if (const std::optional<ParameterProblem> problem = validate(parameters, 1))
        raise(valueRefusal("patch_radius " + std::to_string(parameters.patchRadius) + " " + problem->reason));
    return parameters;
}

Extents volumeExtents(py::handle shapeObject) {
    if (!py::isinstance<py::sequence>(shapeObject) || py::isinstance<py::str>(shapeObject))
        raise(typeRefusal("volume_shape must be a tuple of 2 or 3 extents, but " +
                          std::string(article(typeName(shapeObject))) + " " + typeName(shapeObject) + " was given"));
    ArrayFacts facts;
    for (py::handle extent : py::reinterpret_borrow<py::sequence>(shapeObject)) {
        const std::optional<long long> value = wholeOrNone(extent, "volume_shape's extents");
        if (!value) raise(typeRefusal("volume_shape's extents must be whole numbers (int), but None was given"));
        if (*value < 0) raise(valueRefusal("volume_shape must hold no negative extent"));
        facts.shape.push_back(*value);
    }
    CheckedVolume checked;
    raiseIf(checkVolume(facts, false, checked));
    return checked.extents;
}

TileBox tileBox(py::handle boxObject, const Extents& volume, std::size_t axes) {
    if (!py::isinstance<py::sequence>(boxObject) || py::isinstance<py::str>(boxObject))
        raise(typeRefusal("output_box must be a tuple of (start, stop) pairs or slices, one per axis, but " +
                          std::string(article(typeName(boxObject))) + " " + typeName(boxObject) + " was given"));
    const py::sequence box = py::reinterpret_borrow<py::sequence>(boxObject);
    const int extents[3] = {volume.nx, volume.ny, volume.nz};
    if (box.size() != axes)
        raise(valueRefusal("output_box must hold one (start, stop) pair or slice per axis of the volume, but " +
                           std::to_string(box.size()) + " were given"));
    int bounds[3][2] = {{0, extents[0]}, {0, extents[1]}, {0, extents[2]}};
    for (std::size_t axis = 0; axis < box.size(); ++axis) {
        const py::object item = box[axis];
        py::object start, stop;
        if (py::isinstance<py::slice>(item)) {
            start = item.attr("start");
            stop = item.attr("stop");
            const std::optional<long long> step = wholeOrNone(item.attr("step"), "output_box's slice steps");
            if (step && *step != 1)
                raise(valueRefusal("output_box must be a box of consecutive voxels: give slices without a step"));
        } else if (py::isinstance<py::sequence>(item) && !py::isinstance<py::str>(item) && py::len(item) == 2) {
            start = item[py::int_(0)];
            stop = item[py::int_(1)];
        } else {
            raise(typeRefusal("output_box must hold (start, stop) pairs or slices, but " +
                              std::string(article(typeName(item))) + " " + typeName(item) + " was given"));
        }
        const long long begin = wholeOrNone(start, "output_box's bounds").value_or(0);
        const long long end = wholeOrNone(stop, "output_box's bounds").value_or(extents[axis]);
        if (begin < 0 || begin > end || end > extents[axis])
            raise(valueRefusal("output_box must lie in the volume, 0 <= start <= stop <= extent along each axis, "
                               "but axis " + std::to_string(axis) + " has " + std::to_string(begin) + ":" +
                               std::to_string(end) + " in an extent of " + std::to_string(extents[axis])));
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

py::array_t<std::uint8_t, py::array::f_style> insideBytes(py::handle maskObject, py::handle volume) {
    const py::array mask = asArray(maskObject);
    if (!volume.is_none()) raiseIf(checkMask(arrayFacts(mask), arrayFacts(volume)));
    py::object keep;
    const HostArray host = hostArray(mask, keep);
    py::array_t<std::uint8_t, py::array::f_style> inside(std::vector<py::ssize_t>(mask.shape(), mask.shape() + mask.ndim()));
    std::uint8_t* bytes = inside.mutable_data();
    {
        py::gil_scoped_release release;
        markMask(host, bytes);
    }
    return inside;
}

py::tuple summaryTuple(const SampleSummary& summary) {
    return py::make_tuple(summary.finite, summary.nonFinite, summary.lowest, summary.largestMagnitude);
}

SampleSummary summaryOf(py::handle object) {
    const py::tuple tuple = py::reinterpret_borrow<py::tuple>(object);
    if (!py::isinstance<py::tuple>(object) || tuple.size() != 4)
        raise(typeRefusal("a summary is the tuple (finite, non_finite, lowest, largest_magnitude) that "
                          "sample_summary() gives"));
    return {py::cast<std::int64_t>(tuple[0]), py::cast<std::int64_t>(tuple[1]), py::cast<double>(tuple[2]),
            py::cast<double>(tuple[3])};
}

void runInterruptibly(const std::function<void(RunWatch&)>& work, const py::object& progress,
                      const std::string& memoryRemedy) {
    RunWatch watch;
    std::mutex mutex;
    std::condition_variable finishedSignal;
    bool finished = false;
    std::exception_ptr failure;
    std::thread runner;
    try {
        py::gil_scoped_release release;
        runner = std::thread([&] {
            try {
                work(watch);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            finishedSignal.notify_all();
        });
    } catch (const std::system_error& error) {
        threadsRefused(error);
    }
    std::int64_t reported = -1;
    const auto stopAndJoin = [&] {
        watch.cancel = true;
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
            // The exception a signal's handler raised (KeyboardInterrupt,
            // or whatever the caller's handler raises) passes on as it is.
            stopAndJoin();
            throw py::error_already_set();
        }
        const std::int64_t now = watch.done.load();
        if (!progress.is_none() && now != reported && !failure && watch.total.load() > 0) {
            reported = now;
            try {
                progress(now, watch.total.load());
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
            raise(memoryRefusal("the system would not give the memory the run needs; " + memoryRemedy));
        } catch (const std::system_error& error) {
            threadsRefused(error);
        } catch (const std::invalid_argument& error) {
            raise(valueRefusal(error.what()));
        }
    }
}

}  // namespace blocknlm::python
