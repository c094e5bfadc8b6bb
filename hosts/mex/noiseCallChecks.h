// estimate_noise(volume[, noise]) for the MATLAB/Octave plug-ins: what a call
// must satisfy, and its estimate, which is the command line's (`blocknlm
// noise`, --strength auto) and the Python module's estimate_noise() bit for
// bit. Free of any host type, like pluginCallChecks.h: the adapter
// (estimateNoiseMex.cpp) describes the host's arrays in ArgumentFacts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/run/runPolicy.h"
#include "core/volume.h"
#include "hosts/mex/pluginCallChecks.h"

namespace blocknlm {

// A checked call. A matrix is one slice (nz = 1), as the plug-ins take it.
struct NoiseCall {
    Extents extents;
    int classId = doubleClass;  // double, single or one of the eight integer classes
    NoiseModel model = NoiseModel::automatic;
};

// The longest noise model name read from the host: longer text is refused
// without being read.
inline constexpr int longestNoiseText = 16;

// Checks the whole call before anything is read or made: one or two inputs
// and at most one output; the volume a real, full, non-empty numeric array
// (double, single or an integer class, not logical or char) of two or three
// dimensions, each extent at most 2147483647; the noise model, when
// given, a char row 'auto', 'rician' or 'gaussian'. describe(i) gives the
// facts of input i; text(i) is asked only for a char row of 1 to
// longestNoiseText characters.
std::optional<CallRefusal> checkNoiseCall(int outputCount, int inputCount,
                                          const std::function<ArgumentFacts(int)>& describe,
                                          const std::function<std::string(int)>& text, NoiseCall& call);

// The bytes the estimate of a checked call holds while it runs
// (estimateWorkBytes, core/run/filterRun.h): 3 a voxel, and two planes of
// doubles where the samples are not double and are converted a plane or two
// at a time. The volume itself is read in place.
std::uint64_t noiseCallMemoryBytes(const NoiseCall& call);

// The estimate of a checked call's samples (x fastest, of call.classId), as
// the command line makes it: the samples summarised, a volume without a
// finite sample refused, the noise model chosen (automatic: Rician unless a
// sample is negative; Rician on negative samples refused), then the wavelet
// estimate (core/noise/noiseEstimate.h), which leaves out the 2x2x2 blocks
// that hold a NaN or an infinity, refused when it cannot serve as a filter
// strength. Refuses before allocating when noiseCallMemoryBytes() exceeds
// availableBytes (nullopt: unknown, refuses nothing). Throws nothing: memory
// that cannot be had is a refusal, and everything allocated is freed when it
// returns, so the host's error call can follow without leaking.
std::optional<CallRefusal> estimateNoiseCall(const NoiseCall& call, const void* samples,
                                             std::optional<std::uint64_t> availableBytes, double& sigma);

}  // namespace blocknlm
