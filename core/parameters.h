// The parameters of one filtering run and the one validator that every front
// end calls: the plug-ins' call checks, the command line and the Python
// module. The limits live here and nowhere else; each front end keeps only
// its own rules (how it reads a number, what it calls a parameter).
#pragma once

#include <optional>
#include <string>

namespace blocknlm {

struct FilterParameters {
    // Half-width of the cubic search window, in voxels (default 5). Zero or
    // negative leaves the window without candidates.
    int searchRadius = 5;
    // Half-width of a patch and of a block, in voxels (default 1), at most
    // maxPatchRadius. Negative makes no block estimate, so the output equals
    // the input.
    int patchRadius = 1;
    // The smoothing parameter h, in the units of the samples: about the noise
    // standard deviation. Finite; its sign does not matter.
    double filterStrength = 1.0;
};

// The largest patch radius: (2r + 1)^3 voxels must be countable in an int,
// and 1289^3 is the largest such cube of an odd side.
inline constexpr int maxPatchRadius = 644;

// The most worker threads a run may ask for. Each thread holds its own
// scratch and stack; far more threads than cores only costs memory.
inline constexpr int maxThreads = 1024;

enum class Parameter { searchRadius, patchRadius, filterStrength, threads };

// What is wrong with one parameter, said so that it follows the front end's
// own name and value for it: "<name> <value> " + reason.
struct ParameterProblem {
    Parameter parameter;
    std::string reason;  // e.g. "gives patches of 1291^3 voxels, ...; use at most 644 (1 suits most volumes)"
};

// Checks the limits every run shares: a patch radius whose (2r+1)^3 voxels
// fit an int (any negative radius is allowed), a finite strength, and from 0
// to maxThreads threads, 0 meaning every available core.
std::optional<ParameterProblem> validate(const FilterParameters& parameters, int threads);

// The threads a valid request runs with: 0 becomes the number of cores this
// process may use (CPU affinity and cgroup quota honoured), at least 1.
int threadsToRun(int threads);

}  // namespace blocknlm
