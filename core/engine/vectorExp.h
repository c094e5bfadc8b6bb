// std::exp of many arguments at once: four at a time through an AVX2 and FMA
// form of the C library's own algorithm where that form is proven to give the
// same bits, std::exp itself everywhere else.
//
// glibc (2.28 and later) computes exp(x) as 2^(k/128) exp(r), x = k ln2/128 + r,
// from a table of 2^(j/128), j = 0..127, and a polynomial of degree 5 in r (the
// algorithm of ARM's optimized-routines); on a processor with AVX2 and FMA its
// resolver takes a build of that code whose multiply-adds are fused. The vector
// form does the same operations on four lanes, the same multiply-adds fused,
// from a table it generates from 2^(j/128) itself. A process uses it only where
//   - the build has it (the CMake option BLOCKNLM_VECTOR_EXP, ON by default, on
//     x86-64 with glibc),
//   - the environment does not turn it off (BLOCKNLM_VECTOR_EXP: unset, empty or
//     1 leaves it on; 0, or any other value, turns it off),
//   - the C library is a version it was verified against (gnu_get_libc_version()
//     equal to one of verifiedLibraryVersions),
//   - the processor has AVX2 and FMA,
//   - the loaded C library holds the generated table and the algorithm's
//     constants byte for byte, and
//   - a self-test of about 75,000 arguments (the table's nodes and the points
//     where its index changes, tiny and huge magnitudes, the subnormal results,
//     random ones, and arguments where a build of the library's exp that left
//     one of its multiply-adds unfused would round differently) gives
//     std::exp's bits for every one; it takes about 2 ms, once a process.
// Lanes outside 2^-54 <= |x| < 512, NaN and the infinities take std::exp in any
// case: there the library leaves the common path. Either way every result is
// std::exp's, so the engine's output does not depend on the choice.
#pragma once

#include <cstdint>
#include <vector>

namespace blocknlm::engineDetail {

// The C library versions (gnu_get_libc_version()) the vector form was verified
// against, over 10^9 arguments: exact strings, no newer or older one.
inline constexpr const char* verifiedLibraryVersions[] = {"2.36"};

// results[i] = std::exp(arguments[i]), the same bits, for the first count
// (count >= 0). arguments and results may be the same array; otherwise they
// must not overlap. Four at a time where the process chose the vector form
// (vectorExpChoice), std::exp one by one elsewhere.
void expOfEach(const double* arguments, double* results, int count);

// Whether the process uses the vector form, and why: what was verified, or
// the first condition that refused it, in words a user can act on. The reason
// is held in place, NUL-terminated: the choice is made during the first run,
// which allocates nothing.
struct VectorExpChoice {
    bool used = false;
    char reason[512] = {};
};

// The process's choice, made once, on first use, from currentVectorExpFacts().
const VectorExpChoice& vectorExpChoice();

// What the choice looks at. The process's own facts come from
// currentVectorExpFacts(); the tests pass others.
struct VectorExpFacts {
    bool built = false;                      // compiled in: the CMake option, x86-64, glibc
    const char* switchSetting = nullptr;     // BLOCKNLM_VECTOR_EXP in the environment, null when unset
    const char* libraryVersion = "";         // gnu_get_libc_version(), empty or null where not glibc
    bool processorHasAvx2AndFma = false;     // __builtin_cpu_supports("avx2") and ("fma")
    bool (*libraryHoldsTables)() = nullptr;  // whether the loaded exp's library holds the table and the constants
    double (*libraryExp)(double) = nullptr;  // what the self-test must reproduce: the C library's exp
};

VectorExpFacts currentVectorExpFacts();

// Checks facts in the order listed at the top, cheapest first; runs the
// self-test, the vector form itself, only once the processor is known to have
// AVX2 and FMA (facts.processorHasAvx2AndFma must be true of this processor).
VectorExpChoice chooseVectorExp(const VectorExpFacts& facts);

// The vector form alone, whatever the choice, for the self-test and the
// tests: the first count arguments four at a time, the last count % 4 and
// every lane outside the vector form's range through std::exp. Call it only
// on a processor with AVX2 and FMA, in a build that has it (facts.built);
// elsewhere it is std::exp one by one.
void vectorExpUnchecked(const double* arguments, double* results, int count);

// The generated table, 256 words laid out as the library lays out its own:
// word 2j holds the bits of T_j and word 2j + 1 those of H_j minus j << 45,
// where H_j is the double nearest 2^(j/128) and T_j the double nearest
// 2^(j/128) / H_j - 1. Empty in a build without the vector form.
std::vector<std::uint64_t> generatedExpTable();

// The self-test's arguments, in a fixed order; the first mismatch among them
// is the one the refusal names.
std::vector<double> vectorExpSelfTestArguments();

}  // namespace blocknlm::engineDetail
