#include "core/engine/vectorExp.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// The vector form exists where the build asks for it (BLOCKNLM_VECTOR_EXP,
// from the CMake option) on x86-64 with glibc; <cmath> has defined __GLIBC__
// by now where the C library is glibc.
#if BLOCKNLM_VECTOR_EXP && defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__)
#define BLOCKNLM_VECTOR_EXP_BUILT 1
#include <gnu/libc-version.h>
#include <immintrin.h>
#include <link.h>
#include <math.h>
#else
#define BLOCKNLM_VECTOR_EXP_BUILT 0
#endif

namespace blocknlm::engineDetail {

namespace {

// The algorithm's constants, as the library holds them: 128/ln2; -ln2/128 in
// a high part of 37 significant bits, whose product with k loses little, and
// the rest; 1.5 * 2^52, whose addition rounds x 128/ln2 to the integer k and
// leaves k in the low bits; the polynomial's coefficients of r^2 to r^5.
constexpr double invLn2N = 0x1.71547652b82fep7;
constexpr double negLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double negLn2LoN = -0x1.cf79abc9e3b3ap-47;
constexpr double roundingShift = 0x1.8p52;
constexpr double coefficients[4] = {0x1.ffffffffffdbdp-2, 0x1.555555555543cp-3, 0x1.55555cf172b91p-5,
                                    0x1.1111167a4d017p-7};
// The vector form's range, as bits of |x|: 2^-54 <= |x| < 512. Outside it
// (and for NaN and the infinities, whose bits lie above) the library takes
// its special cases, and so do the lanes here, through std::exp.
constexpr std::uint64_t lowestMagnitudeBits = 0x3c90000000000000;   // 2^-54
constexpr std::uint64_t highestMagnitudeBits = 0x407fffffffffffff;  // the double below 512
constexpr int tableWords = 256;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

#if BLOCKNLM_VECTOR_EXP_BUILT
// ---- the table, from its definition ---------------------------------------

// An unsigned fixed-point number, limb[3..0] / 2^254: [0, 4) with 254 bits
// after the point. T_j needs 2^(j/128) to about 107 bits and a margin beyond;
// the truncations below lose a few of the 254.
struct Fixed {
    std::uint64_t limb[4] = {0, 0, 0, 0};
};
constexpr int fractionBits = 254;

bool less(const Fixed& a, const Fixed& b) {
    for (int k = 3; k >= 0; --k)
        if (a.limb[k] != b.limb[k]) return a.limb[k] < b.limb[k];
    return false;
}

Fixed add(const Fixed& a, const Fixed& b) {
    Fixed sum;
    unsigned carry = 0;
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t partial = a.limb[k] + carry;
        sum.limb[k] = partial + b.limb[k];
        carry = (partial < carry) + (sum.limb[k] < partial);
    }
    return sum;
}

// a - b for b <= a.
Fixed subtract(const Fixed& a, const Fixed& b) {
    Fixed difference;
    unsigned borrow = 0;
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t partial = a.limb[k] - borrow;
        difference.limb[k] = partial - b.limb[k];
        borrow = (a.limb[k] < borrow) + (partial < b.limb[k]);
    }
    return difference;
}

// The bits of a moved by shift places, left for a positive shift, right for
// a negative one; bits moved past either end are dropped.
Fixed shifted(const Fixed& a, int shift) {
    Fixed result;
    const int limbs = (shift >= 0 ? shift : -shift) / 64, bits = (shift >= 0 ? shift : -shift) % 64;
    for (int k = 0; k < 4; ++k) {
        if (shift >= 0) {
            const int source = k - limbs;
            if (source < 0) continue;
            std::uint64_t value = a.limb[source] << bits;
            if (bits > 0 && source > 0) value |= a.limb[source - 1] >> (64 - bits);
            result.limb[k] = value;
        } else {
            const int source = k + limbs;
            if (source > 3) continue;
            std::uint64_t value = a.limb[source] >> bits;
            if (bits > 0 && source < 3) value |= a.limb[source + 1] << (64 - bits);
            result.limb[k] = value;
        }
    }
    return result;
}

// a b, truncated; the product must be below 4.
Fixed multiply(const Fixed& a, const Fixed& b) {
    std::uint64_t product[8] = {};
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            const unsigned __int128 term =
                static_cast<unsigned __int128>(a.limb[i]) * b.limb[j] + product[i + j] + carry;
            product[i + j] = static_cast<std::uint64_t>(term);
            carry = term >> 64;
        }
        product[i + 4] = static_cast<std::uint64_t>(carry);
    }
    // The product has 2 * 254 bits after the point: keep bits 254 to 509.
    Fixed result;
    for (int k = 0; k < 4; ++k) result.limb[k] = (product[k + 3] >> 62) | (product[k + 4] << 2);
    return result;
}

// The double value exactly, for 2^-200 <= value < 4.
Fixed fixedOf(double value) {
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);  // value = fraction 2^exponent, fraction in [1/2, 1)
    Fixed mantissa;
    mantissa.limb[0] = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    return shifted(mantissa, exponent - 53 + fractionBits);
}

int topBit(const Fixed& a) {
    for (int k = 3; k >= 0; --k)
        if (a.limb[k] != 0) return 64 * k + 63 - __builtin_clzll(a.limb[k]);
    return -1;
}

// The double nearest a (ties to even), for a of at least 2^-200.
double nearestDouble(const Fixed& a) {
    const int dropped = topBit(a) - 52;
    Fixed kept = shifted(a, -dropped);
    const Fixed rest = subtract(a, shifted(kept, dropped));
    Fixed half;
    half.limb[0] = 1;
    half = shifted(half, dropped - 1);
    const bool up = less(half, rest) || (!less(rest, half) && (kept.limb[0] & 1));
    return std::ldexp(static_cast<double>(kept.limb[0] + (up ? 1 : 0)), dropped - fractionBits);
}

// 2^(1/128) to about 250 bits: Newton's iteration on c^128 = 2, from the
// double nearest. Each step subtracts (c^128 - 2) c / 256, (c^128 - 2) / 128
// c^127 with c^128 taken as 2, which squares the relative error (times 65).
Fixed rootOfTwo() {
    const Fixed two = fixedOf(2.0);
    Fixed root = fixedOf(std::exp2(1.0 / 128));
    for (int iteration = 0; iteration < 5; ++iteration) {
        Fixed power = root;
        for (int k = 0; k < 7; ++k) power = multiply(power, power);
        if (less(power, two))
            root = add(root, shifted(multiply(root, subtract(two, power)), -8));
        else
            root = subtract(root, shifted(multiply(root, subtract(power, two)), -8));
    }
    return root;
}

// (a - nearest) / nearest rounded to the nearest double, for the a that
// nearest rounds: 1 / nearest by Newton's iteration r (2 - nearest r), from
// the double quotient, each step squaring the error.
double relativeRemainder(const Fixed& a, double nearest) {
    const Fixed two = fixedOf(2.0), rounded = fixedOf(nearest);
    Fixed reciprocal = fixedOf(1.0 / nearest);
    for (int iteration = 0; iteration < 3; ++iteration)
        reciprocal = multiply(reciprocal, subtract(two, multiply(rounded, reciprocal)));
    if (less(rounded, a)) return nearestDouble(multiply(subtract(a, rounded), reciprocal));
    if (less(a, rounded)) return -nearestDouble(multiply(subtract(rounded, a), reciprocal));
    return 0.0;
}

struct Table {
    std::uint64_t words[tableWords];
};

Table buildTable() {
    Table table{};
    const Fixed root = rootOfTwo();
    Fixed power = fixedOf(1.0);  // 2^(j/128)
    for (int j = 0; j < tableWords / 2; ++j) {
        const double nearest = nearestDouble(power);
        table.words[2 * j] = bitsOf(relativeRemainder(power, nearest));
        // The kernel adds k << 45 to this word: j's share cancels, and k / 128
        // lands in the exponent.
        table.words[2 * j + 1] = bitsOf(nearest) - (static_cast<std::uint64_t>(j) << 45);
        power = multiply(power, root);
    }
    return table;
}

const std::uint64_t* tableOfProcess() {
    static const Table table = buildTable();
    return table.words;
}
#endif

}  // namespace

std::vector<std::uint64_t> generatedExpTable() {
#if BLOCKNLM_VECTOR_EXP_BUILT
    const std::uint64_t* table = tableOfProcess();
    return std::vector<std::uint64_t>(table, table + tableWords);
#else
    return {};
#endif
}

namespace {

#if BLOCKNLM_VECTOR_EXP_BUILT
// ---- the kernel -----------------------------------------------------------

// exp of four lanes in the library's operations, in its order, with its
// multiply-adds fused where its FMA build fuses them:
//   kd = fma(x, 128/ln2, shift), ki = bits of kd, kd -= shift  (k = round(x 128/ln2))
//   r = fma(kd, negLn2LoN, fma(kd, negLn2HiN, x))              (x - k ln2/128)
//   tmp = fma(r^4, fma(r, C5, C4), fma(fma(r, C3, C2), r^2, r + T_j))
//   exp(x) = fma(scale, tmp, scale), scale = 2^(k/128) / (1 + T_j)
// A lane outside the range takes std::exp over whatever the vector computed.
__attribute__((target("avx2,fma"))) inline void expOfFour(const double* arguments, double* results,
                                                          const std::uint64_t* table) {
    const __m256d x = _mm256_loadu_pd(arguments);
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::max()));
    const __m256i below = _mm256_cmpgt_epi64(_mm256_set1_epi64x(lowestMagnitudeBits), magnitude);
    const __m256i above = _mm256_cmpgt_epi64(magnitude, _mm256_set1_epi64x(highestMagnitudeBits));
    const int outside = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_or_si256(below, above)));
    const __m256d shift = _mm256_set1_pd(roundingShift);
    __m256d kd = _mm256_fmadd_pd(x, _mm256_set1_pd(invLn2N), shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(negLn2HiN), x);
    r = _mm256_fmadd_pd(kd, _mm256_set1_pd(negLn2LoN), r);
    const __m256i index = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
    const __m256d tail = _mm256_i64gather_pd(reinterpret_cast<const double*>(table), index, 8);
    const __m256i scaleWord = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table + 1), index, 8);
    const __m256d scale = _mm256_castsi256_pd(_mm256_add_epi64(scaleWord, _mm256_slli_epi64(ki, 45)));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d low = _mm256_fmadd_pd(r, _mm256_set1_pd(coefficients[1]), _mm256_set1_pd(coefficients[0]));
    const __m256d high = _mm256_fmadd_pd(r, _mm256_set1_pd(coefficients[3]), _mm256_set1_pd(coefficients[2]));
    const __m256d lowTerms = _mm256_fmadd_pd(low, r2, _mm256_add_pd(r, tail));
    const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), high, lowTerms);
    const __m256d result = _mm256_fmadd_pd(scale, tmp, scale);
    if (outside == 0) {
        _mm256_storeu_pd(results, result);
        return;
    }
    // Read before the store: results may be arguments.
    alignas(32) double saved[4];
    _mm256_store_pd(saved, x);
    _mm256_storeu_pd(results, result);
    for (int lane = 0; lane < 4; ++lane)
        if (outside & (1 << lane)) results[lane] = std::exp(saved[lane]);
}

__attribute__((target("avx2,fma"))) void expOfAll(const double* arguments, double* results, int count,
                                                  const std::uint64_t* table) {
    int i = 0;
    for (; i + 4 <= count; i += 4) expOfFour(arguments + i, results + i, table);
    for (; i < count; ++i) results[i] = std::exp(arguments[i]);
}

// ---- the library's image --------------------------------------------------

// The readable segments of the loaded object that holds probe.
struct ImageSearch {
    std::uintptr_t probe;
    struct Segment {
        const unsigned char* start;
        std::size_t length;
    } segments[16];
    int found = 0;
};

int collectImageOf(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<ImageSearch*>(data);
    bool holdsProbe = false;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            if (header.p_type != PT_LOAD) continue;
            const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
            if (pass == 0 && search.probe >= start && search.probe - start < header.p_memsz) holdsProbe = true;
            if (pass == 1 && holdsProbe && (header.p_flags & PF_R) && search.found < 16)
                search.segments[search.found++] = {reinterpret_cast<const unsigned char*>(start), header.p_memsz};
        }
    return holdsProbe ? 1 : 0;
}

// Whether the object that defines the exp this process calls holds the
// generated table byte for byte, and the algorithm's constants in the 256
// bytes before it, where the library's data keeps them beside the table. The
// address of exp lies in the C library in a position-independent program or
// library; elsewhere it may be the program's own stub, and then nothing is
// found.
bool libraryHoldsTables() {
    const auto libraryExp = static_cast<double (*)(double)>(::exp);
    ImageSearch search{reinterpret_cast<std::uintptr_t>(libraryExp), {}};
    dl_iterate_phdr(collectImageOf, &search);
    constexpr std::size_t tableBytes = tableWords * sizeof(std::uint64_t), constantsWindow = 256;
    const double reduction[2] = {negLn2HiN, negLn2LoN};
    for (int i = 0; i < search.found; ++i) {
        const unsigned char* start = search.segments[i].start;
        const auto* table =
            static_cast<const unsigned char*>(memmem(start, search.segments[i].length, tableOfProcess(), tableBytes));
        if (!table) continue;
        const unsigned char* window =
            table - start >= static_cast<std::ptrdiff_t>(constantsWindow) ? table - constantsWindow : start;
        const auto holds = [&](const void* bytes, std::size_t size) {
            return memmem(window, static_cast<std::size_t>(table - window), bytes, size) != nullptr;
        };
        return holds(coefficients, sizeof coefficients) && holds(reduction, sizeof reduction) &&
               holds(&invLn2N, sizeof invLn2N) && holds(&roundingShift, sizeof roundingShift);
    }
    return false;
}
#endif

double libraryExpOf(double x) { return std::exp(x); }

// splitmix64: the same arguments on every machine and library.
std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

double unitRandom(std::uint64_t& state) { return static_cast<double>(nextRandom(state) >> 11) * 0x1p-53; }

// Arguments at which a build of the library's exp with one of its
// multiply-adds unfused rounds differently from its FMA build, found by
// comparing the two forms over random arguments. In the weights' range one
// random argument in about 2,000 tells apart the last one, scale + scale tmp,
// which the random self-test arguments find anyway; but only one in 2 10^6
// the sum (r + T_j) + r^2 (C2 + r C3), one in 10^9 C2 + r C3, and one in 10^4
// of the points where k changes the rounding to k. The other four (the
// reduction's two, C4 + r C5, the r^4 term) changed no result in 1.4 10^9.
constexpr double tellingArguments[] = {
    // k = round(x 128/ln2) unfused
    -0x1.a8dd309931d02p+8, -0x1.67439eb4d8039p+8, -0x1.ad8db8835a77ap+8, -0x1.fe3abbf10257ap+8,
    -0x1.128208a4184b8p+5, -0x1.26c58c18c9253p+6, -0x1.f40bcebee2864p+7, -0x1.173f0a93f05fcp+7,
    // C2 + r C3 unfused
    -0x1.7c32a0a05b112p+7,
    // (r + T_j) + r^2 (C2 + r C3) unfused
    -0x1.6ccc34a8d6437p+8, -0x1.3b4980b9c86ebp+8, -0x1.ef52797d8b3a5p+5, -0x1.030462727dbf5p+8,
    -0x1.2a78bd7e97601p+7, -0x1.3a275599a6f95p+7, -0x1.b7630d386bafcp+8, -0x1.cf2a4c4be6735p+7,
    // scale + scale tmp unfused
    -0x1.3b8ca20efedaep+2, -0x1.be7f5d74d5f9fp+8, -0x1.64c5fba448852p+8, -0x1.c90663a635dc7p+4,
    -0x1.8d5bd6bc21fe9p+8, -0x1.6dc717f915748p+3, -0x1.2f272e4691351p+8, -0x1.4c0a7c5f1a62bp+8,
};

// Calls visit(x) for every self-test argument, in a fixed order, without
// allocating (the first run makes the choice).
template <class Visit>
void forEachSelfTestArgument(Visit&& visit) {
    using limits = std::numeric_limits<double>;
    const auto withNeighbours = [&](double x) {
        visit(x);
        double below = x, above = x;
        for (int step = 0; step < 2; ++step) {
            below = std::nextafter(below, -limits::infinity());
            above = std::nextafter(above, limits::infinity());
            visit(below);
            visit(above);
        }
    };
    for (const double x : tellingArguments) visit(x);
    // The special values, the edges of the vector form's range, and where the
    // results overflow, turn subnormal and reach zero.
    for (const double x : {0.0, limits::infinity(), limits::quiet_NaN(), limits::denorm_min(), limits::min(), 0x1p-60,
                           0x1p-54, 512.0, std::log(limits::max()), std::log(limits::min()),
                           std::log(limits::denorm_min()), 1e300, limits::max()}) {
        withNeighbours(x);
        withNeighbours(-x);
    }
    // The table's nodes, x = k ln2/128 (r near 0), and the points where k
    // changes, x = (k + 1/2) ln2/128 (|r| largest), for every j = k mod 128 at
    // exponents m = k / 128 over the whole range.
    for (const int m : {-1075, -1022, -1000, -700, -500, -300, -100, -30, -10, -3, -1, 0, 1, 3, 10, 100, 300, 700,
                        738, 1023})
        for (int j = 0; j < tableWords / 2; ++j) {
            const double k = 128.0 * m + j;
            withNeighbours(k / invLn2N);
            withNeighbours((k + 0.5) / invLn2N);
        }
    // The subnormal results.
    const double subnormalFrom = std::log(limits::denorm_min()) - 1.0, subnormalTo = std::log(limits::min());
    for (int i = 0; i <= 512; ++i) visit(subnormalFrom + (subnormalTo - subnormalFrom) * i / 512);
    // Random arguments over the weights' range, and of magnitudes spread
    // evenly in their logarithm from 2^-60 to 2^10, of either sign.
    std::uint64_t state = 20261226;
    for (int i = 0; i < 1 << 15; ++i) visit(-745.2 * unitRandom(state));
    for (int i = 0; i < 1 << 14; ++i) {
        const double magnitude = std::exp2(-60.0 + 70.0 * unitRandom(state));
        visit(nextRandom(state) & 1 ? -magnitude : magnitude);
    }
}

// The self-test, a chunk of arguments at a time: the first argument whose
// vector result differs from libraryExp's in any bit.
struct SelfTest {
    static constexpr int chunk = 256;
    double (*libraryExp)(double);
    double arguments[chunk];
    int filled = 0;
    int checked = 0;
    bool failed = false;
    double failedArgument = 0.0, vectorResult = 0.0, libraryResult = 0.0;

    void add(double x) {
        arguments[filled++] = x;
        if (filled == chunk) check();
    }
    void check() {
        double results[chunk];
        vectorExpUnchecked(arguments, results, filled);
        for (int i = 0; i < filled && !failed; ++i) {
            const double expected = libraryExp(arguments[i]);
            if (bitsOf(results[i]) == bitsOf(expected)) continue;
            failed = true;
            failedArgument = arguments[i];
            vectorResult = results[i];
            libraryResult = expected;
        }
        checked += filled;
        filled = 0;
    }
};

__attribute__((format(printf, 2, 3))) void describe(VectorExpChoice& choice, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(choice.reason, sizeof choice.reason, format, arguments);
    va_end(arguments);
}

}  // namespace

std::vector<double> vectorExpSelfTestArguments() {
    std::vector<double> arguments;
    forEachSelfTestArgument([&](double x) { arguments.push_back(x); });
    return arguments;
}

void vectorExpUnchecked(const double* arguments, double* results, int count) {
#if BLOCKNLM_VECTOR_EXP_BUILT
    expOfAll(arguments, results, count, tableOfProcess());
#else
    for (int i = 0; i < count; ++i) results[i] = std::exp(arguments[i]);
#endif
}

VectorExpFacts currentVectorExpFacts() {
    VectorExpFacts facts;
    facts.switchSetting = std::getenv("BLOCKNLM_VECTOR_EXP");
    facts.libraryExp = libraryExpOf;
#if BLOCKNLM_VECTOR_EXP_BUILT
    facts.built = true;
    facts.libraryVersion = gnu_get_libc_version();
    __builtin_cpu_init();
    facts.processorHasAvx2AndFma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    facts.libraryHoldsTables = libraryHoldsTables;
#endif
    return facts;
}

VectorExpChoice chooseVectorExp(const VectorExpFacts& facts) {
    VectorExpChoice choice;
    if (!facts.built) {
        describe(choice, "std::exp: this build has no vector exp (configured with -DBLOCKNLM_VECTOR_EXP=OFF, or not "
                         "for x86-64 with glibc)");
        return choice;
    }
    if (facts.switchSetting && *facts.switchSetting && std::strcmp(facts.switchSetting, "1") != 0) {
        describe(choice, "std::exp: turned off by BLOCKNLM_VECTOR_EXP=%.40s in the environment (unset it, or set it "
                         "to 1, to allow the vector exp)", facts.switchSetting);
        return choice;
    }
    const char* version = facts.libraryVersion ? facts.libraryVersion : "";
    bool verified = false;
    for (const char* candidate : verifiedLibraryVersions) verified = verified || std::strcmp(version, candidate) == 0;
    if (!verified) {
        char versions[64] = {};
        for (const char* candidate : verifiedLibraryVersions)
            std::snprintf(versions + std::strlen(versions), sizeof versions - std::strlen(versions), "%s%s",
                          versions[0] ? ", " : "glibc ", candidate);
        describe(choice, "std::exp: the C library is %s%.40s, and the vector exp was verified against %s only",
                 *version ? "glibc " : "not glibc", version, versions);
        return choice;
    }
    if (!facts.processorHasAvx2AndFma) {
        describe(choice, "std::exp: this processor lacks AVX2 or FMA, which the vector exp needs");
        return choice;
    }
    if (!facts.libraryHoldsTables || !facts.libraryHoldsTables()) {
        describe(choice, "std::exp: the loaded C library does not hold the vector exp's table and constants byte "
                         "for byte");
        return choice;
    }
    SelfTest test{facts.libraryExp, {}};
    forEachSelfTestArgument([&](double x) { test.add(x); });
    test.check();
    if (test.failed) {
        describe(choice,
                 "std::exp: the vector exp's self-test failed: exp(%a (bits 0x%016llx)) gave %a (bits 0x%016llx) "
                 "where the C library gives %a (bits 0x%016llx) (is the library's FMA form of exp turned off, by "
                 "GLIBC_TUNABLES=glibc.cpu.hwcaps?)",
                 test.failedArgument, static_cast<unsigned long long>(bitsOf(test.failedArgument)), test.vectorResult,
                 static_cast<unsigned long long>(bitsOf(test.vectorResult)), test.libraryResult,
                 static_cast<unsigned long long>(bitsOf(test.libraryResult)));
        return choice;
    }
    choice.used = true;
    describe(choice, "vector exp: glibc %s, AVX2 and FMA, the library's table and constants, %d self-test arguments "
                     "bit for bit", version, test.checked);
    return choice;
}

const VectorExpChoice& vectorExpChoice() {
    static const VectorExpChoice choice = chooseVectorExp(currentVectorExpFacts());
    return choice;
}

void expOfEach(const double* arguments, double* results, int count) {
#if BLOCKNLM_VECTOR_EXP_BUILT
    if (vectorExpChoice().used) {
        expOfAll(arguments, results, count, tableOfProcess());
        return;
    }
#endif
    for (int i = 0; i < count; ++i) results[i] = std::exp(arguments[i]);
}

}  // namespace blocknlm::engineDetail
