/*
 * Feeds hand-made descriptions of a plug-in call to the checks that accept or refuse it, so no
 * host array is needed. A test changes a well-formed Call, and check() passes it to checkCall
 * through two callbacks, one for the facts and one for the value of an argument. An empty result
 * means accepted, with the converted parameters in the CheckedCall; otherwise the refusal's
 * identifier and message are compared. The last test fills a CheckedCall by hand, bypassing
 * checkCall, and compares what callMemoryBytes asks for with what checkCallMemory lets through.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memoryBudget.h"
#include "hosts/mex/pluginCallChecks.h"

namespace blocknlm {
namespace {

// Describes an argument without any sample data; unless told otherwise it is real and full, so a
// test names only the property it is about.
ArgumentFacts array(int classId, std::vector<std::int64_t> dimensions, bool complex = false, bool sparse = false) {
    return {classId, complex, sparse, std::move(dimensions)};
}
ArgumentFacts scalar() { return array(doubleClass, {1, 1}); }

// A well-formed call to start from: a 4x5x6 volume, search radius 5, patch radius 1 and filter
// strength 2. The two vectors run in parallel by argument position, so a test that adds an
// argument must extend both, or the value callback would index past the end. The first value is a
// filler that keeps the positions aligned, since the volume has no scalar value.
struct Call {
    int outputs = 1;
    std::vector<ArgumentFacts> facts{array(doubleClass, {4, 5, 6}), scalar(), scalar(), scalar()};
    std::vector<double> values{0.0, 5.0, 1.0, 2.0};
};

// The number of inputs is taken from facts alone, which is why dropping an entry there is enough
// to make a call with too few inputs. The callbacks look arguments up by their zero-based
// position, 0 being the volume.
std::optional<CallRefusal> check(const Call& c, CheckedCall& out) {
    return checkCall(
        "kestal", c.outputs, static_cast<int>(c.facts.size()),
        [&](int i) { return c.facts[static_cast<std::size_t>(i)]; },
        [&](int i) { return c.values[static_cast<std::size_t>(i)]; }, out);
}

// The identifier must match whole, while messagePart need only occur somewhere in the message, so
// a case can pin just the words that matter to it.
struct RefusalCase {
    const char* name;
    std::function<void(Call&)> change;
    const char* identifier;
    const char* messagePart;
};

TEST(CallChecks, RefusesEveryMalformedCallWithWhatToFix) {
    // Each case spoils one aspect of the call. The patch limit follows from (2r + 1)^3 having to
    // fit in 2147483647: r = 645 gives 1291^3 = 2151685171, too many, while r = 644 gives 1289^3 =
    // 2141700569. NaN, infinities and 3e9 have to be refused as doubles, because converting them
    // to int is undefined.
    const RefusalCase cases[] = {
        {"three inputs", [](Call& c) { c.facts.pop_back(); }, "kestal:inputCount", "3 were given"},
        {"six inputs", [](Call& c) { c.facts.resize(6, scalar()); c.values.resize(6, 1.0); }, "kestal:inputCount",
         "four or five inputs"},
        {"two outputs", [](Call& c) { c.outputs = 2; }, "kestal:outputCount", "2 were requested"},
        {"single volume", [](Call& c) { c.facts[0].classId = singleClass; }, "kestal:volumeType",
         "a 4x5x6 single array was given; convert it with double(volume)"},
        {"uint8 volume", [](Call& c) { c.facts[0].classId = uint8Class; }, "kestal:volumeType", "uint8"},
        {"logical volume", [](Call& c) { c.facts[0].classId = logicalClass; }, "kestal:volumeType", "logical"},
        {"char volume", [](Call& c) { c.facts[0].classId = charClass; }, "kestal:volumeType", "char"},
        {"cell volume", [](Call& c) { c.facts[0].classId = cellClass; }, "kestal:volumeType", "cell"},
        {"struct volume", [](Call& c) { c.facts[0].classId = structClass; }, "kestal:volumeType", "struct"},
        {"complex volume", [](Call& c) { c.facts[0].isComplex = true; }, "kestal:volumeType", "double(abs(volume))"},
        {"sparse volume", [](Call& c) { c.facts[0].isSparse = true; }, "kestal:volumeType", "double(full(volume))"},
        {"huge volume", [](Call& c) { c.facts[0].dimensions = {2048, 2048, 1024}; }, "kestal:volumeSize",
         "2048x2048x1024"},
        {"empty radius", [](Call& c) { c.facts[1].dimensions = {0, 0}; }, "kestal:searchRadius",
         "an empty double array"},
        {"vector radius", [](Call& c) { c.facts[2].dimensions = {1, 3}; }, "kestal:patchRadius",
         "a 1x3 double array"},
        {"complex strength", [](Call& c) { c.facts[3].isComplex = true; }, "kestal:filterStrength",
         "a complex double scalar"},
        {"char strength", [](Call& c) { c.facts[3] = array(charClass, {1, 4}); }, "kestal:filterStrength",
         "a 1x4 char array"},
        {"NaN radius", [](Call& c) { c.values[1] = NAN; }, "kestal:searchRadius", "finite"},
        {"infinite radius", [](Call& c) { c.values[2] = -INFINITY; }, "kestal:patchRadius", "finite"},
        {"radius beyond int", [](Call& c) { c.values[1] = 3e9; }, "kestal:searchRadius", "between"},
        {"patch too long", [](Call& c) { c.values[2] = 645; }, "kestal:patchRadius",
         "patchRadius 645 gives patches of 1291^3 voxels, more than the 2147483647 a patch may hold; use a "
         "patchRadius of at most 644 (1 suits most volumes)."},
        {"NaN strength", [](Call& c) { c.values[3] = NAN; }, "kestal:filterStrength",
         "filterStrength must be a finite number, about the noise standard deviation of the volume, but NaN was "
         "given."},
        {"infinite strength", [](Call& c) { c.values[3] = INFINITY; }, "kestal:filterStrength",
         "but Inf was given"},
        {"negative infinite strength", [](Call& c) { c.values[3] = -INFINITY; }, "kestal:filterStrength",
         "but -Inf was given"},
        {"negative threads", [](Call& c) { c.facts.push_back(scalar()); c.values.push_back(-1); }, "kestal:threads",
         "-1 was given"},
        {"fractional threads", [](Call& c) { c.facts.push_back(scalar()); c.values.push_back(2.5); },
         "kestal:threads", "whole number"},
        {"NaN threads", [](Call& c) { c.facts.push_back(scalar()); c.values.push_back(NAN); }, "kestal:threads",
         "NaN was given"},
        {"threads above the cap", [](Call& c) { c.facts.push_back(scalar()); c.values.push_back(1025); },
         "kestal:threads",
         "threads must be a whole number from 0 (every available core) to 1024, but 1025 was given."},
        {"threads beyond the int range", [](Call& c) { c.facts.push_back(scalar()); c.values.push_back(3e9); },
         "kestal:threads", "but 3000000000 was given."},
        {"vector threads", [](Call& c) { c.facts.push_back(array(doubleClass, {2, 1})); c.values.push_back(1); },
         "kestal:threads", "real numeric scalar"},
    };
    for (const RefusalCase& c : cases) {
        // A fresh call for each case keeps one case's change from leaking into the next.
        Call call;
        c.change(call);
        CheckedCall out;
        const std::optional<CallRefusal> refusal = check(call, out);
        if (!refusal) {
            ADD_FAILURE() << c.name << ": accepted";
            // There is no refusal to read here, and dereferencing the empty optional below would
            // be undefined.
            continue;
        }
        EXPECT_EQ(refusal->identifier, c.identifier) << c.name;
        EXPECT_NE(refusal->message.find(c.messagePart), std::string::npos) << c.name << ": " << refusal->message;
    }
}

// One call is changed step by step, so each check also carries the earlier changes: the int16
// patch radius, for instance, stays to the end.
TEST(CallChecks, AcceptsEveryWellFormedCall) {
    Call call;
    // Radii are cut toward zero, not floored: -2.9 becomes -2 where flooring would give -3. The
    // negative fractional strength must come through as it is.
    call.values = {0.0, -2.9, 2.9, -0.25};
    call.facts[0].dimensions = {7, 3};  // a matrix is one slice
    call.facts[2].classId = int16Class;
    CheckedCall out;
    ASSERT_FALSE(check(call, out));
    EXPECT_EQ(out.parameters.searchRadius, -2);
    EXPECT_EQ(out.parameters.patchRadius, 2);
    EXPECT_EQ(out.parameters.filterStrength, -0.25);
    EXPECT_EQ(out.extents.nz, 1);
    // With four inputs the thread count is left out, and it defaults to one.
    EXPECT_EQ(out.threads, 1);

    // Dimensions past the third multiply into the number of volumes, here 2 * 3 = 6.
    call.facts[0].dimensions = {4, 5, 6, 2, 3};  // six volumes
    call.facts.push_back(scalar());
    call.values.push_back(0.0);
    ASSERT_FALSE(check(call, out));
    EXPECT_EQ(out.volumeCount, 6);
    EXPECT_GE(out.threads, 1);  // 0 means every available core
    EXPECT_EQ(out.threads, availableCores());

    call.values[4] = 1024;  // the most threads a call may ask for
    ASSERT_FALSE(check(call, out));
    EXPECT_EQ(out.threads, 1024);

    call.values[2] = 644;  // the longest patch that can be counted
    ASSERT_FALSE(check(call, out));
    // An empty volume is accepted, even together with the longest patch set just above.
    call.facts[0].dimensions = {0, 5, 6};
    ASSERT_FALSE(check(call, out));
}

// Inputs are doubles, as the caller gives them, and the expected radii are ints. The strength has
// no expected field because it must come back equal to what was given.
struct AcceptedCase {
    const char* name;
    double searchRadius, patchRadius, filterStrength;
    int expectedSearch, expectedPatch;
};

// The extremes of what is accepted, and how each comes through.
TEST(CallChecks, AcceptsEveryRadiusInTheIntRangeAndEveryFiniteStrengthUnchanged) {
    constexpr int intMin = std::numeric_limits<int>::min(), intMax = std::numeric_limits<int>::max();
    // The range applies to the truncated radius: -2147483648.5 lies below the int range but
    // becomes -2147483648, which fits. The patch length limit binds positive radii only, so -645
    // passes where 645 is refused. For r = -10^9 the cube of 2r + 1 would not even fit in 64 bits,
    // so such a radius must be accepted without relying on that count.
    const AcceptedCase cases[] = {
        {"search radius -2^31", -2147483648.0, 1, 1.0, intMin, 1},
        {"search radius -2^31 - 0.5 truncates to -2^31", -2147483648.5, 1, 1.0, intMin, 1},
        {"search radius 2^31 - 0.1 truncates to 2^31 - 1", 2147483647.9, 1, 1.0, intMax, 1},
        {"patch radius -645", 5, -645, 1.0, 5, -645},
        {"patch radius -10^9", 5, -1e9, 1.0, 5, -1000000000},
        {"patch radius -2^31 - 0.5 truncates to -2^31", 5, -2147483648.5, 1.0, 5, intMin},
        {"strength 1e200", 5, 1, 1e200, 5, 1},
        {"strength -1e-300", 5, 1, -1e-300, 5, 1},
        {"the largest finite strength", 5, 1, std::numeric_limits<double>::max(), 5, 1},
        {"strength 0", 5, 1, 0.0, 5, 1},
    };
    for (const AcceptedCase& c : cases) {
        Call call;
        call.values = {0.0, c.searchRadius, c.patchRadius, c.filterStrength};
        CheckedCall out;
        const std::optional<CallRefusal> refusal = check(call, out);
        EXPECT_FALSE(refusal) << c.name << ": " << (refusal ? refusal->message : "");
        EXPECT_EQ(out.parameters.searchRadius, c.expectedSearch) << c.name;
        EXPECT_EQ(out.parameters.patchRadius, c.expectedPatch) << c.name;
        // Exact comparison is intended: a strength that was clamped or rounded on the way would
        // fail here.
        EXPECT_EQ(out.parameters.filterStrength, c.filterStrength) << c.name;
    }
}

// The memory available is given relative to the need, so the cases sit right at the limit whatever
// callMemoryBytes returns, and stay there if the estimate changes.
struct MemoryCase {
    const char* name;
    Extents extents;
    std::int64_t volumeCount;
    int patchRadius, threads;
    std::int64_t availableOffset;  // from what the call needs
    bool refused;
};

// The call is refused exactly when what it needs exceeds what is available,
// with both amounts and what to change in the message.
TEST(CallChecks, RefusesACallThatNeedsMoreMemoryThanIsAvailable) {
    const MemoryCase cases[] = {
        {"exactly what is needed", {12, 12, 12}, 1, 1, 1, 0, false},
        {"a byte short", {12, 12, 12}, 1, 1, 1, -1, true},
        {"a series a byte short: the output of all three volumes counts", {40, 30, 20}, 3, 2, 4, -1, true},
        {"patch radius 300, a byte short", {12, 12, 12}, 1, 300, 2, -1, true},
        {"patch radius 300, exactly what is needed", {12, 12, 12}, 1, 300, 2, 0, false},
    };
    for (const MemoryCase& c : cases) {
        CheckedCall call;
        call.extents = c.extents;
        call.volumeCount = c.volumeCount;
        call.parameters = {5, c.patchRadius, 1.0};
        call.threads = c.threads;
        const std::uint64_t needed = callMemoryBytes(call);
        // A negative offset converts to a large unsigned number and the sum wraps, so adding -1
        // gives needed - 1.
        const std::uint64_t available = needed + c.availableOffset;
        // Equality is enough: a call is refused only when available is below needed. The name
        // passed first becomes the prefix of the identifier.
        const std::optional<CallRefusal> refusal = checkCallMemory("brenvik", call, available);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.name << " with " << available << " of " << needed;
        EXPECT_FALSE(checkCallMemory("brenvik", call, std::nullopt)) << c.name << ": unknown memory refuses nothing";
        if (!refusal) continue;
        EXPECT_EQ(refusal->identifier, "brenvik:outOfMemory") << c.name;
        // The amounts are formatted with the same memorySizeText, so the test does not fix their
        // wording. "thread" is left without its ending to match both "1 thread" and "4 threads".
        const std::string parts[] = {
            "not enough memory to filter ",
            " with patchRadius " + std::to_string(c.patchRadius) + " on " + std::to_string(c.threads) + " thread",
            "it needs about " + memorySizeText(needed),
            "but only " + memorySizeText(available) + " is available",
            "; use fewer threads, a smaller patchRadius or a smaller volume (filter it in pieces), or free memory."};
        for (const std::string& part : parts)
            EXPECT_NE(refusal->message.find(part), std::string::npos) << c.name << ": " << refusal->message;
    }
    // One plan filters every volume of a series: only the output grows with it.
    CheckedCall series;
    series.extents = {40, 30, 20};
    // Copied before volumeCount is set, so this one keeps the default count, which the difference
    // below requires to be one volume.
    CheckedCall one = series;
    series.volumeCount = 3;
    // Two more volumes of 40 * 30 * 20 = 24000 voxels add 48000 doubles, 384000 bytes with 8-byte
    // doubles, and nothing for working memory.
    EXPECT_EQ(callMemoryBytes(series) - callMemoryBytes(one), 2u * 40 * 30 * 20 * sizeof(double));
    // With 0 bytes available a refusal is certain, so its message is read directly.
    EXPECT_NE(checkCallMemory("kestal", series, 0)->message.find("filter 3 volumes of 40x30x20 with"),
              std::string::npos);
    // Without a known amount the message cannot say how much is available, and reports that the
    // system declined instead.
    EXPECT_NE(outOfMemoryRefusal("kestal", series, std::nullopt).message.find("but the system would not give that much"),
              std::string::npos);
}

}  // namespace
}  // namespace blocknlm
