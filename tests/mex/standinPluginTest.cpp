// The plug-ins loaded by file name and called through mexFunction, as the
// host does, with the project's stand-in for the host's array library.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "hostArray.h"
#include "support/testVolumes.h"

namespace {

using blocknlm::testing::OwnedVolume;

struct ArrayDeleter {
    void operator()(mxArray* array) const { mexhost::destroyArray(array); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

Array hostVolume(const std::vector<double>& samples, const std::vector<int>& dimensions) {
    Array array(mexhost::createArray(mxDOUBLE_CLASS, dimensions));
    if (!samples.empty()) std::memcpy(mxGetPr(array.get()), samples.data(), samples.size() * sizeof(double));
    return array;
}

Array scalar(double value, mxClassID classId = mxDOUBLE_CLASS) { return Array(mexhost::createScalar(value, classId)); }

std::vector<double> elements(const mxArray* array) {
    const double* data = mxGetPr(array);
    return std::vector<double>(data, data + mxGetNumberOfElements(array));
}

std::vector<int> dimensionsOf(const mxArray* array) {
    return std::vector<int>(mxGetDimensions(array), mxGetDimensions(array) + mxGetNumberOfDimensions(array));
}

class StandinPlugin : public ::testing::Test {
protected:
    mexhost::Plugin kestal{KESTAL_PLUGIN};
    mexhost::Plugin brenvik{BRENVIK_PLUGIN};

    Array call(const mexhost::Plugin& plugin, std::vector<const mxArray*> inputs) {
        std::vector<mxArray*> outputs = plugin.call(inputs);
        return Array(outputs[0]);
    }
};

using blocknlm::testing::plainReference;
using blocknlm::testing::referenceResult;
using blocknlm::testing::ricianReference;

TEST_F(StandinPlugin, BothPluginsMatchTheReferenceCoreWithTruncatedRadii) {
    const OwnedVolume input = blocknlm::testing::structuredVolume(9, 8, 7, 1.0, 8);
    Array volume = hostVolume(input.samples, {9, 8, 7});
    Array searchRadius = scalar(2.9), patchRadius = scalar(1.7), strength = scalar(1.25);
    for (double threads : {1.0, 4.0, 0.0}) {
        Array threadCount = scalar(threads);
        Array plain = call(kestal, {volume.get(), searchRadius.get(), patchRadius.get(), strength.get(), threadCount.get()});
        Array rician = call(brenvik, {volume.get(), searchRadius.get(), patchRadius.get(), strength.get(), threadCount.get()});
        EXPECT_EQ(dimensionsOf(plain.get()), (std::vector<int>{9, 8, 7}));
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(referenceResult(plainReference, input.view(), 2, 1, 1.25),
                                                    elements(plain.get())));
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(referenceResult(ricianReference, input.view(), 2, 1, 1.25),
                                                    elements(rician.get())));
    }
    Array noThreads = call(kestal, {volume.get(), searchRadius.get(), patchRadius.get(), strength.get()});
    EXPECT_TRUE(blocknlm::testing::bitwiseEqual(referenceResult(plainReference, input.view(), 2, 1, 1.25),
                                                elements(noThreads.get())));
}

TEST_F(StandinPlugin, MatrixIsOneSliceAndEveryVolumeOfASeriesIsFiltered) {
    const OwnedVolume slice = blocknlm::testing::structuredVolume(7, 5, 1, 1.0, 9);
    Array matrix = hostVolume(slice.samples, {7, 5});
    Array s = scalar(2), r = scalar(1), h = scalar(1.0);
    Array sliceOut = call(brenvik, {matrix.get(), s.get(), r.get(), h.get()});
    EXPECT_EQ(dimensionsOf(sliceOut.get()), (std::vector<int>{7, 5}));
    EXPECT_TRUE(blocknlm::testing::bitwiseEqual(referenceResult(ricianReference, slice.view(), 2, 1, 1.0),
                                                elements(sliceOut.get())));

    const OwnedVolume first = blocknlm::testing::structuredVolume(5, 4, 3, 1.0, 10);
    const OwnedVolume second = blocknlm::testing::structuredVolume(5, 4, 3, 2.0, 11);
    std::vector<double> series = first.samples;
    series.insert(series.end(), second.samples.begin(), second.samples.end());
    Array volume = hostVolume(series, {5, 4, 3, 2});
    Array out = call(kestal, {volume.get(), s.get(), r.get(), h.get()});
    EXPECT_EQ(dimensionsOf(out.get()), (std::vector<int>{5, 4, 3, 2}));
    std::vector<double> expected = referenceResult(plainReference, first.view(), 2, 1, 1.0);
    const std::vector<double> expectedSecond = referenceResult(plainReference, second.view(), 2, 1, 1.0);
    expected.insert(expected.end(), expectedSecond.begin(), expectedSecond.end());
    EXPECT_TRUE(blocknlm::testing::bitwiseEqual(expected, elements(out.get())));

    Array empty = hostVolume({}, {0, 3, 3});
    Array emptyOut = call(kestal, {empty.get(), s.get(), r.get(), h.get()});
    EXPECT_EQ(dimensionsOf(emptyOut.get()), (std::vector<int>{0, 3, 3}));
}

TEST_F(StandinPlugin, RefusedCallsRaiseTheHostErrorAndLeaveNothingBehind) {
    Array volume = hostVolume(std::vector<double>(27, 1.0), {3, 3, 3});
    Array single(mexhost::createArray(mxSINGLE_CLASS, {3, 3, 3}));
    Array s = scalar(2), r = scalar(1), h = scalar(1.0), bad = scalar(-3), text(mexhost::createArray(mxCHAR_CLASS, {1, 3}));
    Array hugePatch = scalar(700), largestPatch = scalar(644), manyThreads = scalar(1024);
    Array notANumber = scalar(NAN), infinite = scalar(INFINITY), negativeInfinite = scalar(-INFINITY);
    struct Refused {
        const char* name;
        const mexhost::Plugin* plugin;
        std::vector<const mxArray*> inputs;
        int outputs;
        const char* identifier;
        const char* messagePart;
    };
    const Refused cases[] = {
        {"three inputs", &kestal, {volume.get(), s.get(), r.get()}, 1, "kestal:inputCount", "3 were given"},
        {"two outputs", &brenvik, {volume.get(), s.get(), r.get(), h.get()}, 2, "brenvik:outputCount",
         "2 were requested"},
        {"a single volume", &brenvik, {single.get(), s.get(), r.get(), h.get()}, 1, "brenvik:volumeType",
         "convert it with double"},
        {"a char search radius", &kestal, {volume.get(), text.get(), r.get(), h.get()}, 1, "kestal:searchRadius",
         "a 1x3 char array"},
        {"patch radius 700", &brenvik, {volume.get(), s.get(), hugePatch.get(), h.get()}, 1, "brenvik:patchRadius",
         "at most 644"},
        {"-3 threads", &kestal, {volume.get(), s.get(), r.get(), h.get(), bad.get()}, 1, "kestal:threads",
         "-3 was given"},
        {"a NaN strength", &brenvik, {volume.get(), s.get(), r.get(), notANumber.get()}, 1, "brenvik:filterStrength",
         "filterStrength must be a finite number, about the noise standard deviation of the volume, but NaN was "
         "given."},
        {"an infinite strength", &brenvik, {volume.get(), s.get(), r.get(), infinite.get()}, 1,
         "brenvik:filterStrength", "but Inf was given"},
        {"a negative infinite strength", &kestal, {volume.get(), s.get(), r.get(), negativeInfinite.get()}, 1,
         "kestal:filterStrength", "but -Inf was given"},
        // Tens of TiB of patch buffers: refused before the output is made.
        {"the largest patch on 1024 threads, kestal", &kestal,
         {volume.get(), s.get(), largestPatch.get(), h.get(), manyThreads.get()}, 1, "kestal:outOfMemory",
         "not enough memory to filter a 3x3x3 volume with patchRadius 644 on 1024 threads"},
        {"the largest patch on 1024 threads, brenvik", &brenvik,
         {volume.get(), s.get(), largestPatch.get(), h.get(), manyThreads.get()}, 1, "brenvik:outOfMemory",
         "; use fewer threads, a smaller patchRadius or a smaller volume"},
    };
    const int live = mexhost::liveArrayCount();
    for (const Refused& c : cases) {
        try {
            c.plugin->call(c.inputs, c.outputs);
            ADD_FAILURE() << c.name << " " << c.identifier << " was not raised";
        } catch (const mexhost::HostError& error) {
            EXPECT_EQ(error.identifier, c.identifier) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos)
                << c.name << " " << c.identifier << ": " << error.what();
        }
        EXPECT_EQ(mexhost::liveArrayCount(), live) << c.name << " " << c.identifier;
    }
    Array fine = call(kestal, {volume.get(), s.get(), r.get(), h.get()});
    EXPECT_EQ(elements(fine.get()), std::vector<double>(27, 1.0));  // constant: unchanged
}

struct ExtremeCall {
    const char* name;
    double searchRadius, patchRadius, threads;
    bool slice;  // a matrix instead of a volume
    int searchUsed, patchUsed;  // the truncated radii the reference runs with
};

// Every radius the checks admit runs and gives the reference's result; the
// negative patch radii give the input back.
TEST_F(StandinPlugin, ExtremeRadiiGiveTheReferenceResult) {
    constexpr int intMin = std::numeric_limits<int>::min(), intMax = std::numeric_limits<int>::max();
    const ExtremeCall cases[] = {
        {"search radius -2^31", -2147483648.0, 1, 1, false, intMin, 1},
        {"search radius -2^31 - 0.5", -2147483648.5, 1, 1, false, intMin, 1},
        {"search radius -2^31 on 3 threads", -2147483648.0, 1, 3, false, intMin, 1},
        {"search radius -2^31 on a matrix", -2147483648.0, 1, 2, true, intMin, 1},
        {"search radius 2^31 - 1", 2147483647.0, 1, 2, false, intMax, 1},
        {"patch radius -645", 2, -645, 1, false, 2, -645},
        {"patch radius -10^9", 2, -1e9, 2, false, 2, -1000000000},
        {"patch radius -2^31 - 0.5 on a matrix", 2, -2147483648.5, 1, true, 2, intMin},
    };
    const OwnedVolume volume = blocknlm::testing::structuredVolume(7, 6, 5, 1.0, 12);
    const OwnedVolume matrix = blocknlm::testing::structuredVolume(7, 6, 1, 1.0, 13);
    Array volumeArray = hostVolume(volume.samples, {7, 6, 5}), matrixArray = hostVolume(matrix.samples, {7, 6});
    Array h = scalar(1.3);
    for (const ExtremeCall& c : cases) {
        const OwnedVolume& input = c.slice ? matrix : volume;
        const mxArray* inputArray = c.slice ? matrixArray.get() : volumeArray.get();
        Array s = scalar(c.searchRadius), r = scalar(c.patchRadius), threads = scalar(c.threads);
        const std::vector<const mxArray*> arguments{inputArray, s.get(), r.get(), h.get(), threads.get()};
        const std::vector<double> plain = elements(call(kestal, arguments).get());
        const std::vector<double> rician = elements(call(brenvik, arguments).get());
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(
            referenceResult(plainReference, input.view(), c.searchUsed, c.patchUsed, 1.3), plain))
            << c.name << " kestal S" << c.searchRadius << " r" << c.patchRadius;
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(
            referenceResult(ricianReference, input.view(), c.searchUsed, c.patchUsed, 1.3), rician))
            << c.name << " brenvik S" << c.searchRadius << " r" << c.patchRadius;
        if (c.patchUsed < 0) {
            EXPECT_TRUE(blocknlm::testing::bitwiseEqual(input.samples, plain)) << c.name << " kestal unchanged";
            EXPECT_TRUE(blocknlm::testing::bitwiseEqual(input.samples, rician)) << c.name << " brenvik unchanged";
        }
    }
}

}  // namespace
