// Which form of the engine's register kernels a process runs, and the AVX2
// forms themselves (avx2Kernels.cpp, avx2Accumulation.cpp).
//
// An x86-64 build compiles the SSE2 kernels (core/engine/simd.h) and, beside
// them, AVX2 forms of the patch distances at patch radius 1 and 2 (doubles
// and the integer path's int32 and uint32 sums) and of the weighted
// accumulation at radii 1 to 3. The AVX2 functions carry their own target
// attribute, so the build needs no -mavx2 and runs on any x86-64; the process
// chooses once, on first use, whether to call them:
//   - the build has them (x86-64 with GCC or Clang, not a build defining
//     BLOCKNLM_PORTABLE_KERNELS),
//   - the environment does not ask for another form (BLOCKNLM_KERNELS: unset,
//     empty or "avx2" allows them; "sse2" keeps the SSE2 kernels; any other
//     value keeps them too, and the reason says which values exist),
//   - the processor has AVX2 (__builtin_cpu_supports).
// Every form adds the same terms to each sum in the same order as the
// reference: the AVX2 kernels put four independent sums (four candidates, or
// four slots of the block buffer) in the lanes of one register, never the
// terms of one sum, and compile with -ffp-contract=off and without FMA. So the
// engine's output does not depend on the choice; the tests check each form.
#pragma once

#include <cstdint>

#include "core/engine/engineLayout.h"
#include "core/engine/integerSamples.h"
#include "core/engine/patchGeometry.h"

namespace blocknlm::engineDetail {

enum class KernelForm { portable, sse2, avx2 };

// The process's form and why, in words a user can act on.
struct KernelChoice {
    KernelForm form = KernelForm::portable;
    char reason[256] = {};
};

// What the choice looks at; the process's own facts come from
// currentKernelFacts(), the tests pass others.
struct KernelFacts {
    bool sse2Built = false;             // the build has the SSE2 kernels (simd.h)
    bool avx2Built = false;             // the build has the AVX2 kernels beside them
    const char* setting = nullptr;      // BLOCKNLM_KERNELS, null when unset
    bool processorHasAvx2 = false;      // __builtin_cpu_supports("avx2")
};

KernelFacts currentKernelFacts();
KernelChoice chooseKernels(const KernelFacts& facts);

// The process's choice, made once, on first use, from currentKernelFacts().
const KernelChoice& kernelChoice();

// Whether the process runs the AVX2 kernels.
inline bool avx2KernelsChosen() { return kernelChoice().form == KernelForm::avx2; }

// The centre patch as the AVX2 distances read it: each sample in all four
// lanes of an aligned register, so that the subtraction takes it from
// memory; patch radius 1 and 2. Usable as CentrePairs is (distanceKernels.cpp):
// only without a NaN in the centre, where (v - c)^2 has the bits of (c - v)^2.
struct CentreQuads {
    alignas(32) double quads[4 * 125];
    bool usable = false;
};

// Prepares centre from the centre patch in memory order; usable only at
// patch radius 1 and 2 and without a NaN.
void prepareCentreQuads(const PatchGeometry& patch, const double* centrePatch, CentreQuads& centre);

// out[j] = the patch distance of the patch at input + bases[j] from centre,
// j = 0..7, each lane's terms in patch order, for patches of radius 1 (Side
// 3) or 2 (Side 5) that lie inside; reads nothing past a patch's rows.
void avx2Distances(const PatchGeometry& patch, const double* input, const CentreQuads& centre,
                   const std::int64_t* bases, double* out);

// Candidates whose distances avx2RunDistances takes at once: runLanes runs
// of four candidates at consecutive voxels.
inline constexpr int runLanes = 4;

// outs[j][t] = the patch distance of the patch at input + runBases[j] + t
// from centre, j < runLanes, t < 4: runs of four candidates at consecutive
// voxels along x, as window rows often accept, whose samples at one place of
// their patches lie side by side, so that one load gives a register of four
// candidates' terms. Each lane's terms in patch order; patches of radius 2
// that lie inside (at radius 1 finding the runs costs what they save).
void avx2RunDistances(const PatchGeometry& patch, const double* input, const CentreQuads& centre,
                      const std::int64_t* runBases, double* const* outs);

// integerSumsOf (integerKernels.h) in AVX2 for sides 3 and 5 and the forms
// int32Total and uint32Lanes; returns false, having done nothing, for any
// other side or form.
bool avx2IntegerSums(int side, IntegerSums form, const PatchGeometry& patch, const std::uint16_t* samples,
                     const std::uint16_t* centre, const std::int64_t* bases, int count, std::int64_t* sums);

// accumulateWeighedBatch (batchAccumulation.h) in AVX2 for patch radius 1 to
// 3 (patchLength 27, 125 or 343); returns false, having done nothing, for
// any other length. Border candidates' patches come from s.borderPatches.
template <class Estimator, bool Interior>
bool avx2AccumulateBatch(const PatchGeometry& patch, const double* input, const WorkerScratch& s, int count,
                         double* buffer);

}  // namespace blocknlm::engineDetail
