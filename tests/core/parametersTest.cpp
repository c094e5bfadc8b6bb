// The one validator that every front end calls: its limits and the reasons
// that the front ends print after their own name and value of a parameter.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/workerPool.h"
#include "core/parameters.h"

namespace blocknlm {
namespace {

constexpr int intMin = std::numeric_limits<int>::min();
constexpr double infinity = std::numeric_limits<double>::infinity();

// One row of the table below. An empty refused means that validate must accept the row, and its
// reason is then not compared.
struct ValidateCase {
    const char* name;
    int patchRadius;
    double filterStrength;
    int threads;
    std::optional<Parameter> refused;
    const char* reason;  // the whole reason, when refused
};

TEST(Validate, HoldsTheLimitsOfEveryRunAndSaysWhatToUseInstead) {
    // The limit on the patch radius comes from the voxel count of a patch, (2r+1)^3, which must
    // fit an int. Radius 644 gives 1289^3 = 2141700569, below 2147483647, while 645 gives 1291^3 =
    // 2151685171, above it. Negative radii have no patch to count and are accepted down to the
    // smallest int.
    const ValidateCase cases[] = {
        {"the largest patch an int can count", 644, 1.0, 1, std::nullopt, ""},
        {"a patch too large to count", 645, 1.0, 1, Parameter::patchRadius,
         "gives patches of 1291^3 voxels, more than the 2147483647 a patch may hold; use at most 644 (1 suits most "
         "volumes)"},
        {"no patch at all: the volume comes back unchanged", -645, 1.0, 1, std::nullopt, ""},
        {"patch radius -2^31: no patch", intMin, 1.0, 1, std::nullopt, ""},
        {"a NaN strength", 1, NAN, 1, Parameter::filterStrength,
         "is not a finite number; give about the noise standard deviation of the volume"},
        {"an infinite strength", 1, infinity, 1, Parameter::filterStrength,
         "is not a finite number; give about the noise standard deviation of the volume"},
        {"a negative infinite strength", 1, -infinity, 1, Parameter::filterStrength,
         "is not a finite number; give about the noise standard deviation of the volume"},
        {"the largest finite strength: used as given", 1, std::numeric_limits<double>::max(), 1, std::nullopt, ""},
        {"strength 0", 1, 0.0, 1, std::nullopt, ""},
        {"0 threads: every available core", 1, 1.0, 0, std::nullopt, ""},
        {"1024 threads: the cap", 1, 1.0, 1024, std::nullopt, ""},
        {"threads above the cap", 1, 1.0, 1025, Parameter::threads, "is not from 0 (every available core) to 1024"},
        {"negative threads", 1, 1.0, -1, Parameter::threads, "is not from 0 (every available core) to 1024"},
        // The first parameter outside its limits is the one reported.
        {"all three out: the patch radius reported", 645, NAN, 2000, Parameter::patchRadius,
         "gives patches of 1291^3 voxels, more than the 2147483647 a patch may hold; use at most 644 (1 suits most "
         "volumes)"},
        {"strength and threads out: the strength reported", 1, NAN, 2000, Parameter::filterStrength,
         "is not a finite number; give about the noise standard deviation of the volume"},
    };
    for (const ValidateCase& c : cases) {
        // The first value, 5, is the same in every row, so the table covers the limits of the
        // patch radius, the strength and the thread count only.
        const std::optional<ParameterProblem> problem = validate({5, c.patchRadius, c.filterStrength}, c.threads);
        const std::string name = std::string(c.name) + ": patch radius " + std::to_string(c.patchRadius) +
                                 ", strength " + std::to_string(c.filterStrength) + ", " +
                                 std::to_string(c.threads) + " threads";
        // ASSERT ends the test on a disagreement, because the checks below dereference both
        // optionals. Once the two agree and problem is set, refused is set as well.
        ASSERT_EQ(problem.has_value(), c.refused.has_value()) << name;
        if (!problem) continue;
        EXPECT_EQ(problem->parameter, *c.refused) << name;
        EXPECT_EQ(problem->reason, c.reason) << name;
    }
}

TEST(Validate, ZeroThreadsRunOnEveryAvailableCoreAndOtherCountsAsGiven) {
    EXPECT_EQ(threadsToRun(0), availableCores());
    // The equality above would also hold if both sides were 0, so the need for at least one thread
    // is checked on its own.
    EXPECT_GE(threadsToRun(0), 1);
    EXPECT_EQ(threadsToRun(1), 1);
    // The largest count must come back unreduced, however few cores the machine has.
    EXPECT_EQ(threadsToRun(maxThreads), maxThreads);
}

}  // namespace
}  // namespace blocknlm
