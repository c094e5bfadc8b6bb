// Which form of the engine's kernels this build compiles: the SSE2 one on
// every x86-64 (with the AVX2 forms beside it, chosen at run time), the
// portable one elsewhere, and in a build that defines
// BLOCKNLM_PORTABLE_KERNELS so that the tests check it on this machine too.
// Each kernel keeps both forms side by side under BLOCKNLM_SSE2_KERNELS.
#pragma once

#if defined(__SSE2__) && !defined(BLOCKNLM_PORTABLE_KERNELS)
#define BLOCKNLM_SSE2_KERNELS 1
#include <emmintrin.h>
#else
#define BLOCKNLM_SSE2_KERNELS 0
#endif

// Beside the SSE2 kernels, x86-64 builds compile AVX2 forms of some of them
// (avx2Kernels.h) with a target attribute of their own, so that no -mavx2
// applies to the rest of the build; the process calls them only where the
// processor has AVX2.
#if BLOCKNLM_SSE2_KERNELS && defined(__x86_64__) && defined(__GNUC__)
#define BLOCKNLM_AVX2_KERNELS 1
#define BLOCKNLM_AVX2_TARGET __attribute__((target("avx2")))
#else
#define BLOCKNLM_AVX2_KERNELS 0
#define BLOCKNLM_AVX2_TARGET
#endif

namespace blocknlm::engineDetail {

// Portable vector types for targets without SSE2; GCC lowers them to
// whatever the target has.
typedef double Double4 __attribute__((vector_size(32)));
typedef long long Mask4 __attribute__((vector_size(32)));

}  // namespace blocknlm::engineDetail
