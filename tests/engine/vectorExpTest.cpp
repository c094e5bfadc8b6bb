// The vector exp must give std::exp's bits for every argument, and the
// process may use it only where that is proven: the verified C library, a
// processor with AVX2 and FMA, the library's own table, a self-test that
// matches, and no switch turning it off.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/vectorExp.h"

extern char** environ;

namespace blocknlm {
namespace {

using engineDetail::VectorExpChoice;
using engineDetail::VectorExpFacts;
using limits = std::numeric_limits<double>;

// The library's 128/ln2: its table's nodes lie at k / invLn2N.
constexpr double invLn2N = 0x1.71547652b82fep7;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double withBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string hexadecimalFloat(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

std::string described(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%016llx)", value, static_cast<unsigned long long>(bitsOf(value)));
    return text;
}

// Whether this process's facts admit the vector exp, the switch aside: then
// the kernel must reproduce this library.
bool verifiedHere(std::string* why) {
    const VectorExpFacts facts = engineDetail::currentVectorExpFacts();
    VectorExpFacts withoutSwitch = facts;
    withoutSwitch.switchSetting = nullptr;
    if (!facts.built || !facts.processorHasAvx2AndFma) {
        *why = "no vector exp here: " + std::string(engineDetail::chooseVectorExp(withoutSwitch).reason);
        return false;
    }
    bool verified = false;
    for (const char* version : engineDetail::verifiedLibraryVersions)
        verified = verified || std::string(facts.libraryVersion) == version;
    if (!verified) *why = "glibc " + std::string(facts.libraryVersion) + " is not a verified version";
    return verified;
}

std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

double unitRandom(std::uint64_t& state) { return static_cast<double>(nextRandom(state) >> 11) * 0x1p-53; }

void addWithNeighbours(std::vector<double>& arguments, double x, int steps) {
    arguments.push_back(x);
    double below = x, above = x;
    for (int step = 0; step < steps; ++step) {
        below = std::nextafter(below, -limits::infinity());
        above = std::nextafter(above, limits::infinity());
        arguments.push_back(below);
        arguments.push_back(above);
    }
}

std::vector<double> uniformOverTheWeights() {
    std::vector<double> arguments;
    std::uint64_t state = 1;
    for (int i = 0; i < 4000000; ++i) arguments.push_back(-745.2 * unitRandom(state));
    return arguments;
}

std::vector<double> logUniformMagnitudes() {
    std::vector<double> arguments;
    std::uint64_t state = 2;
    for (int i = 0; i < 3000000; ++i) {
        const double magnitude = std::exp2(-60.0 + 70.0 * unitRandom(state));
        arguments.push_back(nextRandom(state) & 1 ? -magnitude : magnitude);
    }
    return arguments;
}

// Every node k ln2/128 (r near 0) and every point where k changes (|r|
// largest) from the weights' lowest argument to the top of the vector range.
std::vector<double> nodesAndIndexChanges() {
    std::vector<double> arguments;
    for (double k = std::floor(-745.2 * invLn2N); k <= std::ceil(512.0 * invLn2N); ++k) {
        addWithNeighbours(arguments, k / invLn2N, 2);
        addWithNeighbours(arguments, (k + 0.5) / invLn2N, 2);
    }
    return arguments;
}

std::vector<double> positiveUpToOverflow() {
    std::vector<double> arguments;
    std::uint64_t state = 3;
    for (int i = 0; i < 1000000; ++i) arguments.push_back(709.8 * unitRandom(state));
    return arguments;
}

// Dense around each edge of the vector range and each threshold of the
// results, of both signs, and the special values with their payloads.
std::vector<double> edgesAndSpecials() {
    std::vector<double> arguments;
    for (const double x : {0.0, limits::denorm_min(), limits::min(), 0x1p-54, 512.0, std::log(limits::max()),
                           std::log(limits::min()), std::log(limits::denorm_min()), limits::max()}) {
        addWithNeighbours(arguments, x, 2000);
        addWithNeighbours(arguments, -x, 2000);
    }
    for (const std::uint64_t bits : {0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff8000000000000ull,
                                     0xfff8000000000000ull, 0x7ff8000000000123ull, 0x7ff0000000000001ull,
                                     0xfff4000000000000ull})
        arguments.push_back(withBits(bits));
    return arguments;
}

struct ArgumentFamily {
    const char* name;
    std::vector<double> (*arguments)();
};

const ArgumentFamily families[] = {
    {"uniform over the weights' range [-745.2, 0]", uniformOverTheWeights},
    {"magnitudes log-uniform over 2^-60 to 2^10, either sign", logUniformMagnitudes},
    {"every table node and index change over [-745.2, 512], two neighbours each side", nodesAndIndexChanges},
    {"uniform over [0, 709.8]", positiveUpToOverflow},
    {"the edges of the range and of the results, the special values", edgesAndSpecials},
};

TEST(VectorExpKernel, GivesTheLibrarysBitsForOverTenMillionArguments) {
    std::string why;
    if (!verifiedHere(&why)) GTEST_SKIP() << why;
    std::size_t total = 0;
    for (const ArgumentFamily& family : families) {
        const std::vector<double> arguments = family.arguments();
        std::vector<double> results(arguments.size());
        engineDetail::vectorExpUnchecked(arguments.data(), results.data(), static_cast<int>(arguments.size()));
        std::size_t mismatches = 0, first = 0;
        for (std::size_t i = 0; i < arguments.size(); ++i)
            if (bitsOf(results[i]) != bitsOf(std::exp(arguments[i])) && mismatches++ == 0) first = i;
        EXPECT_EQ(mismatches, 0u) << family.name << ": " << mismatches << " of " << arguments.size()
                                  << " differ, the first exp(" << described(arguments[first]) << ") = "
                                  << described(results[first]) << " against " << described(std::exp(arguments[first]));
        total += arguments.size();
    }
    EXPECT_GE(total, 10000000u);
}

// Arguments of each kind in every lane position, in place and not, on every
// length up to three groups of four and a tail: a lane that falls back must
// read its own argument even where the group's results overwrote it, and no
// slot past count may be written.
TEST(VectorExpKernel, EveryLengthAndLaneGivesTheLibrarysBitsInPlaceAndNot) {
    std::string why;
    const bool vectorHere = verifiedHere(&why);
    const double pattern[] = {-0.7, 0.0, -1e-300, limits::quiet_NaN(), -3.25, -600.0, -limits::infinity(),
                              0x1p-55, -2.0, 511.9, -limits::denorm_min(), 1e-3, -745.0};
    struct Form {
        const char* name;
        void (*compute)(const double*, double*, int);
    };
    const Form forms[] = {{"expOfEach", engineDetail::expOfEach},
                          {"the vector form alone", engineDetail::vectorExpUnchecked}};
    constexpr double untouched = 12345.0;
    for (const Form& form : forms) {
        if (form.compute == engineDetail::vectorExpUnchecked && !vectorHere) continue;
        for (int count = 0; count <= 13; ++count)
            for (int rotation = 0; rotation < 13; ++rotation) {
                std::vector<double> arguments(static_cast<std::size_t>(count) + 2, untouched);
                for (int i = 0; i < count; ++i) arguments[static_cast<std::size_t>(i)] = pattern[(i + rotation) % 13];
                std::vector<double> apart(arguments.size(), untouched), inPlace = arguments;
                form.compute(arguments.data(), apart.data(), count);
                form.compute(inPlace.data(), inPlace.data(), count);
                for (std::size_t i = 0; i < arguments.size(); ++i) {
                    const double expected = i < static_cast<std::size_t>(count) ? std::exp(arguments[i]) : untouched;
                    EXPECT_EQ(bitsOf(apart[i]), bitsOf(expected))
                        << form.name << ", " << count << " arguments, slot " << i;
                    EXPECT_EQ(bitsOf(inPlace[i]), bitsOf(expected))
                        << form.name << " in place, " << count << " arguments, slot " << i;
                }
            }
    }
}

// The generated table against 2^(j/128) computed apart, in long double, and
// against the bytes of the library that this process calls.
TEST(VectorExpTable, HoldsTwoToTheJOver128AsTheLibraryDoes) {
    const std::vector<std::uint64_t> table = engineDetail::generatedExpTable();
    const VectorExpFacts facts = engineDetail::currentVectorExpFacts();
    if (!facts.built) GTEST_SKIP() << "this build has no vector exp";
    ASSERT_EQ(table.size(), 256u);
    for (int j = 0; j < 128; ++j) {
        const double nearest = withBits(table[2 * j + 1] + (static_cast<std::uint64_t>(j) << 45));
        const double tail = withBits(table[2 * j]);
        const long double exact = std::exp2(static_cast<long double>(j) / 128);
        const long double ulp = std::nextafter(nearest, 4.0) - nearest;
        EXPECT_LE(std::fabs(exact - nearest), ulp / 2) << "H_" << j << " = " << described(nearest);
        EXPECT_LE(std::fabs(tail), 0x1p-53) << "T_" << j;
        const long double product = nearest + static_cast<long double>(nearest) * tail;
        EXPECT_LE(std::fabs(product / exact - 1), 0x1p-61L) << "H_" << j << " (1 + T_" << j << ")";
    }
    std::string why;
    if (verifiedHere(&why)) {
        EXPECT_TRUE(facts.libraryHoldsTables()) << "glibc " << facts.libraryVersion;
    }
}

// ---- the choice -----------------------------------------------------------

// The stand-ins for a library that differs from the vector form at one
// argument: wrongArgument's result one unit in the last place off.
double wrongArgument = 0.0;
double exactExp(double x) { return std::exp(x); }
double expWrongAtOneArgument(double x) {
    const double value = std::exp(x);
    return bitsOf(x) == bitsOf(wrongArgument) ? withBits(bitsOf(value) ^ 1) : value;
}
bool tablesFound() { return true; }
bool tablesMissing() { return false; }

// Facts that admit the vector exp on a processor that has AVX2 and FMA.
VectorExpFacts admittingFacts() {
    VectorExpFacts facts;
    facts.built = true;
    facts.libraryVersion = engineDetail::verifiedLibraryVersions[0];
    facts.processorHasAvx2AndFma = true;
    facts.libraryHoldsTables = tablesFound;
    facts.libraryExp = exactExp;
    return facts;
}

struct RefusalCase {
    const char* name;
    void (*change)(VectorExpFacts&);
    bool runsTheSelfTest;  // reaches the vector form: only where this processor has AVX2 and FMA
    const char* reason;
};

const RefusalCase refusals[] = {
    {"a build without it", [](VectorExpFacts& f) { f.built = false; }, false,
     "std::exp: this build has no vector exp (configured with -DBLOCKNLM_VECTOR_EXP=OFF"},
    {"switched off by 0", [](VectorExpFacts& f) { f.switchSetting = "0"; }, false,
     "std::exp: turned off by BLOCKNLM_VECTOR_EXP=0 in the environment (unset it, or set it to 1"},
    {"a switch value that is not 1", [](VectorExpFacts& f) { f.switchSetting = "yes"; }, false,
     "turned off by BLOCKNLM_VECTOR_EXP=yes in the environment"},
    {"an older glibc", [](VectorExpFacts& f) { f.libraryVersion = "2.35"; }, false,
     "std::exp: the C library is glibc 2.35, and the vector exp was verified against glibc 2.36 only"},
    {"a newer glibc", [](VectorExpFacts& f) { f.libraryVersion = "2.37"; }, false, "glibc 2.37, and"},
    {"a version that only begins with a verified one", [](VectorExpFacts& f) { f.libraryVersion = "2.36.1"; }, false,
     "glibc 2.36.1, and"},
    {"a prefix of a verified version", [](VectorExpFacts& f) { f.libraryVersion = "2.3"; }, false, "glibc 2.3, and"},
    {"another C library", [](VectorExpFacts& f) { f.libraryVersion = ""; }, false, "the C library is not glibc, and"},
    {"no version at all", [](VectorExpFacts& f) { f.libraryVersion = nullptr; }, false,
     "the C library is not glibc, and"},
    {"a processor without AVX2 or FMA", [](VectorExpFacts& f) { f.processorHasAvx2AndFma = false; }, false,
     "std::exp: this processor lacks AVX2 or FMA"},
    {"a library without the table", [](VectorExpFacts& f) { f.libraryHoldsTables = tablesMissing; }, false,
     "std::exp: the loaded C library does not hold the vector exp's table and constants"},
    {"one wrong value at a table node",
     [](VectorExpFacts& f) {
         wrongArgument = 37 / invLn2N;
         f.libraryExp = expWrongAtOneArgument;
     },
     true, "std::exp: the vector exp's self-test failed: exp("},
    {"one wrong value where the index changes",
     [](VectorExpFacts& f) {
         wrongArgument = (-128.0 * 300 + 100.5) / invLn2N;
         f.libraryExp = expWrongAtOneArgument;
     },
     true, "self-test failed: exp("},
    {"one wrong value among the random arguments",
     [](VectorExpFacts& f) {
         wrongArgument = engineDetail::vectorExpSelfTestArguments().back();
         f.libraryExp = expWrongAtOneArgument;
     },
     true, "self-test failed: exp("},
    {"one wrong value where the lane falls back to std::exp",
     [](VectorExpFacts& f) {
         wrongArgument = -0.0;
         f.libraryExp = expWrongAtOneArgument;
     },
     true, "self-test failed: exp(-0x0p+0"},
};

TEST(VectorExpChoice, RefusesWhatWasNotVerifiedAndSaysWhy) {
    __builtin_cpu_init();
    const bool avx2AndFma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    for (const RefusalCase& c : refusals) {
        if (c.runsTheSelfTest && !avx2AndFma) continue;
        VectorExpFacts facts = admittingFacts();
        c.change(facts);
        const VectorExpChoice choice = engineDetail::chooseVectorExp(facts);
        const std::string reason = choice.reason;
        EXPECT_FALSE(choice.used) << c.name;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        if (facts.libraryExp == expWrongAtOneArgument) {
            EXPECT_NE(reason.find("exp(" + hexadecimalFloat(wrongArgument) + " "), std::string::npos)
                << c.name << " names another argument: " << reason;
        }
    }
}

TEST(VectorExpChoice, AdmitsTheVerifiedFactsWithTheSwitchUnsetEmptyOrOne) {
    std::string why;
    if (!verifiedHere(&why)) GTEST_SKIP() << why;
    for (const char* setting : {static_cast<const char*>(nullptr), "", "1"}) {
        VectorExpFacts facts = engineDetail::currentVectorExpFacts();
        facts.switchSetting = setting;
        const VectorExpChoice choice = engineDetail::chooseVectorExp(facts);
        EXPECT_TRUE(choice.used) << (setting ? setting : "unset") << ": " << choice.reason;
        EXPECT_NE(std::string(choice.reason).find("self-test arguments bit for bit"), std::string::npos)
            << choice.reason;
    }
}

// The process's own choice is the one its facts give; where they admit it,
// the self-test passes on this machine, unless GLIBC_TUNABLES changed which
// exp the library runs. The choice is printed for the test below.
TEST(VectorExpChoice, TheProcessChoiceFollowsItsFacts) {
    const VectorExpChoice& choice = engineDetail::vectorExpChoice();
    std::printf("vector exp choice: %s\n", choice.reason);
    const VectorExpChoice expected = engineDetail::chooseVectorExp(engineDetail::currentVectorExpFacts());
    EXPECT_EQ(choice.used, expected.used);
    EXPECT_STREQ(choice.reason, expected.reason);
    const char* setting = std::getenv("BLOCKNLM_VECTOR_EXP");
    const bool switchedOn = !setting || !*setting || std::strcmp(setting, "1") == 0;
    std::string why;
    if (verifiedHere(&why) && switchedOn && !std::getenv("GLIBC_TUNABLES")) {
        EXPECT_TRUE(choice.used) << choice.reason;
    }
    if (!switchedOn) {
        EXPECT_FALSE(choice.used) << "BLOCKNLM_VECTOR_EXP=" << setting << ": " << choice.reason;
    }
}

// The library's exp as another build of it would compute it: a scalar model
// of the algorithm with the multiply-adds of the sites in Unfused (bit s for
// site s) rounded after the product, the others fused as in the FMA build:
// 1 k's rounding, 2 and 3 the reduction's two, 4 C2 + r C3, 5 C4 + r C5,
// 6 (r + T_j) + r^2 (C2 + r C3), 7 the r^4 term, 8 scale + scale tmp.
template <unsigned Unfused>
double modelExp(double x) {
    const std::uint64_t magnitude = bitsOf(x) & 0x7fffffffffffffff;
    if (magnitude < 0x3c90000000000000 || magnitude >= 0x4080000000000000) return std::exp(x);
    static const std::vector<std::uint64_t> table = engineDetail::generatedExpTable();
    const auto multiplyAdd = [](int site, double a, double b, double c) {
        return Unfused & (1u << site) ? a * b + c : std::fma(a, b, c);
    };
    constexpr double shift = 0x1.8p52;
    double kd = multiplyAdd(1, x, invLn2N, shift);
    const std::uint64_t ki = bitsOf(kd);
    kd -= shift;
    double r = multiplyAdd(2, kd, -0x1.62e42fefa0000p-8, x);
    r = multiplyAdd(3, kd, -0x1.cf79abc9e3b3ap-47, r);
    const std::size_t index = 2 * (ki % 128);
    const double tail = withBits(table[index]), scale = withBits(table[index + 1] + (ki << 45));
    const double r2 = r * r;
    const double low = multiplyAdd(4, r, 0x1.555555555543cp-3, 0x1.ffffffffffdbdp-2);
    const double high = multiplyAdd(5, r, 0x1.1111167a4d017p-7, 0x1.55555cf172b91p-5);
    const double tmp = multiplyAdd(7, r2 * r2, high, multiplyAdd(6, low, r2, r + tail));
    return multiplyAdd(8, scale, tmp, scale);
}

struct LibraryBuild {
    const char* name;
    double (*exp)(double);
    bool refused;
};

const LibraryBuild libraryBuilds[] = {
    {"every multiply-add fused, as the FMA build", modelExp<0>, false},
    {"k's rounding unfused", modelExp<1u << 1>, true},
    {"C2 + r C3 unfused", modelExp<1u << 4>, true},
    {"(r + T_j) + r^2 (C2 + r C3) unfused", modelExp<1u << 6>, true},
    {"scale + scale tmp unfused", modelExp<1u << 8>, true},
    {"nothing fused, as the SSE2 build", modelExp<0x1feu>, true},
};

// A build of the library whose exp rounds differently anywhere the self-test
// can see must be refused, even where its version and table are the verified
// ones; the fully fused model, the library's own form, must be admitted.
TEST(VectorExpChoice, RefusesALibraryBuiltWithAnyTellingMultiplyAddUnfused) {
    std::string why;
    if (!verifiedHere(&why)) GTEST_SKIP() << why;
    for (const LibraryBuild& build : libraryBuilds) {
        VectorExpFacts facts = engineDetail::currentVectorExpFacts();
        facts.switchSetting = nullptr;
        facts.libraryExp = build.exp;
        const VectorExpChoice choice = engineDetail::chooseVectorExp(facts);
        EXPECT_EQ(choice.used, !build.refused) << build.name << ": " << choice.reason;
        if (build.refused) {
            EXPECT_NE(std::string(choice.reason).find("self-test failed"), std::string::npos) << choice.reason;
        }
    }
}

// Runs this test program once more on filter, with environment as its whole
// environment; returns its status and what it printed.
std::string runThisProgram(const std::string& filter, std::vector<std::string> environment, int& status) {
    std::vector<char> self(4096);
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return "cannot read /proc/self/exe";
    int ends[2];
    if (pipe(ends) != 0) return "cannot make a pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    std::string filterArgument = "--gtest_filter=" + filter;
    char* arguments[] = {self.data(), filterArgument.data(), nullptr};
    std::vector<char*> variables;
    for (std::string& variable : environment) variables.push_back(variable.data());
    variables.push_back(nullptr);
    pid_t child = 0;
    const int failed = posix_spawn(&child, self.data(), &actions, nullptr, arguments, variables.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    close(ends[0]);
    if (failed != 0) return "cannot start " + std::string(self.data()) + ": " + std::strerror(failed);
    waitpid(child, &status, 0);
    return output;
}

// Told not to use AVX2 and FMA, glibc runs its SSE2 exp, whose unfused
// multiply-adds round differently for some arguments: the self-test must
// find one, and the process must fall back to std::exp.
TEST(VectorExpChoice, RefusesWhereTheLibraryRunsItsExpWithoutFma) {
    std::string why;
    if (!verifiedHere(&why)) GTEST_SKIP() << why;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        if (entry.rfind("BLOCKNLM_VECTOR_EXP=", 0) != 0 && entry.rfind("GLIBC_TUNABLES=", 0) != 0)
            environment.push_back(entry);
    }
    environment.emplace_back("GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA");
    int status = -1;
    const std::string output = runThisProgram("VectorExpChoice.TheProcessChoiceFollowsItsFacts", environment, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("vector exp choice: std::exp: the vector exp's self-test failed: exp("), std::string::npos)
        << output;
}

}  // namespace
}  // namespace blocknlm
