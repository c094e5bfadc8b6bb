// What the files of the adapter blocknlm._core share: Python objects read
// as the call checks describe them (pythonCallChecks.h), host arrays viewed
// without copying (hostArrays.h), refusals raised as Python exceptions, and
// the engine run on a thread of its own while the calling thread waits,
// reports progress and watches for Ctrl-C. The adapter only translates: the
// rules of a run are core/run/'s.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/engine/blockEngine.h"
#include "core/engine/tileEngine.h"
#include "core/run/runPolicy.h"
#include "core/run/sampleSummary.h"
#include "hosts/python/hostArrays.h"
#include "hosts/python/pythonCallChecks.h"

namespace blocknlm::python {

namespace py = pybind11;

// --- Refusals ----------------------------------------------------------------

// Raises a refusal as its Python exception (TypeError, ValueError or
// MemoryError): every refusal of the adapter is raised here. Only the
// exceptions Python itself raised (a signal's handler, an object's __index__,
// a progress callback) pass on without one.
[[noreturn]] void raise(const Refusal& refusal);
inline void raiseIf(const std::optional<Refusal>& refusal) {
    if (refusal) raise(*refusal);
}
inline void raiseIf(const std::optional<RunRefusal>& refusal, CallKind call, const std::string& memoryOpening = {}) {
    if (refusal) raise(pythonRefusal(*refusal, call, memoryOpening));
}

// --- Arguments ---------------------------------------------------------------

NumberArgument numberArgument(py::handle object);
StrengthArgument strengthArgument(py::handle object);
// The noise argument's text; TypeError for anything but a str.
std::string noiseArgument(py::handle object, bool wholeVolume);
// The noise level's, read with readNoiseLevel; TypeError for anything but a str.
NoiseLevel noiseLevelArgument(py::handle object);

// What numpy says of an array, or of any object with a dtype and a shape (a
// dask or zarr array), without reading it.
ArrayFacts arrayFacts(py::handle object);
// dtype=: none for None, else numpy.dtype(dtype)'s facts in the machine's
// byte order (a result is always made in it).
std::optional<ArrayFacts> dtypeArgument(py::handle dtype);
py::dtype dtypeOf(SampleType type);

py::array asArray(py::handle object);

// An array as the run reads it, viewed in place; an array whose dtype the run
// does not read in place (float16, long double, a foreign byte order) is
// converted to float64 first, into keep. The view lives as long as keep.
HostArray hostArray(const py::array& array, py::object& keep);
// The bytes such a conversion takes, 0 when the array is read in place.
double conversionBytes(const ArrayFacts& facts);

struct CheckedCall {
    CheckedVolume volume;
    CheckedParameters parameters;
    NoiseLevel noiseLevel = NoiseLevel::automatic;
    // The request decideRun takes for this call.
    RunRequest request() const;
};
// The arguments of a whole-volume run, and the refusals of the request alone
// (checkRequest): noise_level='map' with an explicit strength.
CheckedCall checkCall(py::handle volume, py::handle searchRadius, py::handle patchRadius, py::handle strength,
                      py::handle noise, py::handle threads, py::handle noiseLevel);

// memory_budget=: none for None (the run's budget, three quarters of the
// available memory), else a positive number of bytes (ValueError otherwise).
std::optional<double> budgetArgument(py::handle budget);

// A volume's shape of 2 or 3 extents, and a box of (start, stop) pairs or
// slices in it, one per axis.
Extents volumeExtents(py::handle shape);
TileBox tileBox(py::handle box, const Extents& volume, std::size_t axes);
py::tuple boxSlices(const TileBox& box, std::size_t axes);
FilterParameters radii(py::handle searchRadius, py::handle patchRadius);

// The mask's voxels inside (core's markMaskVoxels), a byte each, after the
// mask's dtype and grid are checked against the volume.
py::array_t<std::uint8_t, py::array::f_style> insideBytes(py::handle mask, py::handle volume);

// A summary as Python holds it: (finite, non_finite, lowest, largest_magnitude).
py::tuple summaryTuple(const SampleSummary& summary);
SampleSummary summaryOf(py::handle tuple);

// What a run decided, as the module reports it (blocknlm.RunRecord): a dict
// of noise ('rician' or 'gaussian'), strength (in units of the map's sigma
// when the map is followed; None when an empty mask filtered nothing), sigma
// (the estimate an automatic strength came from, or None), noise_level
// ('map', 'global', or None when nothing was filtered), and, when a map was
// estimated, noise_map_object_range (its lowest and highest value over the
// object's cells, in sample units; None without such a cell) and
// noise_map_spread (its 90th over its 10th percentile there), else None for
// both.
py::dict runRecord(const RunDecision& decision);

// A map's cells as a float64 array of the volume's axes (x fastest: Fortran
// order), the noise_map a tile takes.
py::array noiseMapCells(const NoiseMap& map, std::size_t axes);

// --- Running -----------------------------------------------------------------

// The state of a run that the calling thread watches.
struct RunWatch {
    CancelFlag cancel{false};
    std::atomic<std::int64_t> done{0}, total{0};
};

// Runs work(watch) on a thread of its own with the GIL released. The calling
// thread wakes every 50 ms, and at the end, to call progress(done, total)
// when it changed and to let Python handle its signals: Ctrl-C
// (KeyboardInterrupt) or an exception from progress sets cancel, the engine
// stops within a few rows of blocks, and the exception passes on once the
// thread has ended. work's own exceptions pass on as Python's: bad_alloc and
// system_error (threads that cannot be started, here or by the engine) as
// MemoryError, the first saying memoryRemedy (by default pythonTerms()'s),
// invalid_argument as ValueError.
void runInterruptibly(const std::function<void(RunWatch&)>& work, const py::object& progress,
                      const std::string& memoryRemedy = pythonTerms().memoryRemedy);

// --- The module's functions, by file ---------------------------------------

void defineRuns(py::module_& module);   // pythonRuns.cpp: denoise, estimate_noise, decide_run
void defineTiles(py::module_& module);  // pythonTiles.cpp: the tile operation and the chunks' pieces

}  // namespace blocknlm::python
