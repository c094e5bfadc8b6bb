// Volumes whose samples are all integers take exact integer patch distances
// and remembered weights; the result must still be the reference's to the
// bit, and samples the integer sums cannot hold exactly must keep the double
// sums. The faults these tests catch:
//   - a wrong offset or a wrapped 16-bit sample (negative integers, the int16
//     and uint16 extremes);
//   - a sum that overflows its lanes, or a range bound that lets one through
//     (ranges at and just past each form's bound for each patch radius, as
//     checkerboards whose neighbours differ by the whole range at every
//     voxel, and whose equal patches give the unsigned form's largest lanes);
//   - a span beyond uint16's, or a patch without an integer form, let onto
//     the integer path;
//   - a distance divided other than the reference divides it;
//   - a remembered weight that is not patchWeight's, or a sum at or past the
//     memo's end (one entry per 4 voxels, at most 64 Ki) read from it;
//   - a scan that lets a fraction, a NaN or an infinity onto the integer path;
//   - a choice of path left from one run, volume or tile to the next.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/integerSamples.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/seriesEngine.h"
#include "core/engine/tileEngine.h"
#include "core/engine/workerPool.h"
#include "core/reference/denoiseVolume.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

// What is done to an integer volume after it is made.
enum class Change {
    none,
    oneFraction,      // one sample 0.5 off an integer
    nanAndInfinity,   // a NaN and an infinite sample among the integers
    negativeZero,     // -0.0 samples, integers equal to 0
    throughFloat,     // every sample rounded to float, as a float32 file gives them
    bothEnds,         // one sample at low and one at high, whatever the range
    checkerboard,     // low and high alternating: neighbours' patches differ by the range at every voxel
};

struct IntegerCase {
    const char* name;
    Extents extents;
    int searchRadius, patchRadius;
    double filterStrength;
    double low, high;  // the samples' range, from the structured volume scaled into it
    Change change;
    bool integerPath;  // whether a SSE2 or portable build takes the integer path
};

// The structured volume of extents, scaled into [low, high] and rounded to
// integers, then changed.
OwnedVolume integerVolume(const IntegerCase& c, unsigned seed) {
    OwnedVolume v = testing::structuredVolume(c.extents.nx, c.extents.ny, c.extents.nz, 1.0, seed);
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (double s : v.samples) {
        lowest = std::min(lowest, s);
        highest = std::max(highest, s);
    }
    const double scale = (c.high - c.low) / (highest - lowest);
    for (double& s : v.samples) s = std::clamp(std::round(c.low + (s - lowest) * scale), c.low, c.high);
    const std::size_t middle = v.samples.size() / 2;
    switch (c.change) {
        case Change::none: break;
        case Change::oneFraction: v.samples[middle] += 0.5; break;
        case Change::nanAndInfinity:
            v.samples[middle] = std::numeric_limits<double>::quiet_NaN();
            v.samples[middle / 3] = -std::numeric_limits<double>::infinity();
            break;
        case Change::negativeZero:
            for (std::size_t i = 0; i < v.samples.size(); i += 5)
                if (v.samples[i] == 0.0) v.samples[i] = -0.0;
            break;
        case Change::throughFloat:
            for (double& s : v.samples) s = static_cast<float>(s);
            break;
        case Change::bothEnds:
            v.samples[1] = c.low;
            v.samples[middle] = c.high;
            break;
        case Change::checkerboard:
            for (int z = 0; z < v.nz; ++z)
                for (int y = 0; y < v.ny; ++y)
                    for (int x = 0; x < v.nx; ++x) v.at(x, y, z) = (x + y + z) % 2 == 0 ? c.low : c.high;
            break;
    }
    return v;
}

std::string describe(const IntegerCase& c) {
    return std::string(c.name) + " (" + std::to_string(c.extents.nx) + "x" + std::to_string(c.extents.ny) + "x" +
           std::to_string(c.extents.nz) + " S" + std::to_string(c.searchRadius) + " r" +
           std::to_string(c.patchRadius) + ")";
}

constexpr double int16Low = -32768.0, int16High = 32767.0, uint16High = 65535.0;

// Ranges on both sides of each form's bound (integerSamples.h): 27 R^2,
// 125 R^2 and 343 R^2 at most 2^31 - 1 give R = 8918, 4144 and 2502 for
// int32 sums; 10 R^2, 50 R^2 and 98 R^2 below 2^32 give 20724, 9268 and 6620
// for uint32 lanes; paired chunks reach 32767 and, at radius 3, uint16
// differences 65535.
// A checkerboard's low samples stay above 0.23 R, so that the preselection
// passes the neighbours that differ by R.
const IntegerCase integerCases[] = {
    {"small non-negative integers", {16, 15, 14}, 2, 1, 3.0, 0.0, 40.0, Change::none, true},
    {"negative integers", {16, 15, 14}, 2, 1, 20.0, -900.0, -100.0, Change::none, true},
    {"integers around zero, with -0.0", {16, 15, 14}, 2, 1, 8.0, -30.0, 30.0, Change::negativeZero, true},
    {"integer-valued float32", {16, 15, 14}, 2, 2, 30.0, 0.0, 1500.0, Change::throughFloat, true},
    {"patch radius 0", {13, 12, 11}, 3, 0, 5.0, 0.0, 60.0, Change::none, true},
    {"patch radius 0, sums on both sides of the memo's end", {13, 12, 11}, 3, 0, 300.0, 0.0, 400.0,
     Change::bothEnds, true},
    {"patch radius 1, sums mostly past the memo's end", {16, 15, 14}, 2, 1, 800.0, 0.0, 3000.0, Change::none,
     true},
    {"patch radius 3", {16, 15, 14}, 2, 3, 40.0, 100.0, 1100.0, Change::none, true},
    {"the largest memo, 64 Ki sums, some past it", {64, 64, 64}, 1, 1, 60.0, 0.0, 400.0, Change::none, true},
    {"the int16 minimum, a range radius 1 holds", {16, 15, 14}, 2, 1, 2000.0, int16Low, int16Low + 8918.0,
     Change::bothEnds, true},
    {"radius 1 one past its int32 range", {16, 15, 14}, 2, 1, 2000.0, int16Low, int16Low + 8919.0,
     Change::bothEnds, true},
    {"the uint16 maximum, a range radius 2 holds", {16, 15, 14}, 2, 2, 900.0, uint16High - 4144.0, uint16High,
     Change::bothEnds, true},
    {"radius 2 one past its int32 range", {16, 15, 14}, 2, 2, 900.0, uint16High - 4145.0, uint16High,
     Change::bothEnds, true},
    {"radius 3 at its range", {16, 15, 14}, 2, 3, 600.0, 0.0, 2502.0, Change::bothEnds, true},
    {"radius 3 one past its int32 range", {16, 15, 14}, 2, 3, 600.0, 0.0, 2503.0, Change::bothEnds, true},
    {"a checkerboard of radius 1's range at the uint16 top: sums at the int32 bound", {14, 13, 12}, 2, 1, 9000.0,
     uint16High - 8918.0, uint16High, Change::checkerboard, true},
    {"a checkerboard of radius 1's range at the int16 bottom", {14, 13, 12}, 2, 1, 9000.0, int16Low,
     int16Low + 8918.0, Change::checkerboard, true},
    {"a checkerboard one past radius 1's int32 range", {14, 13, 12}, 2, 1, 9000.0, uint16High - 8919.0,
     uint16High, Change::checkerboard, true},
    {"a checkerboard of radius 2's range", {14, 13, 12}, 2, 2, 9000.0, uint16High - 4144.0, uint16High,
     Change::checkerboard, true},
    {"a checkerboard of radius 3's range", {14, 13, 12}, 2, 3, 9000.0, uint16High - 2502.0, uint16High,
     Change::checkerboard, true},
    {"a checkerboard of the int16 range at radius 0", {14, 13, 12}, 2, 0, 30000.0, 0.0, 32767.0,
     Change::checkerboard, true},
    {"a checkerboard one past the int16 range at radius 0", {14, 13, 12}, 2, 0, 30000.0, 0.0, 32768.0,
     Change::checkerboard, false},
    {"the int16 extremes", {16, 15, 14}, 2, 1, 9000.0, int16Low, int16High, Change::bothEnds, false},
    {"the uint16 extremes", {16, 15, 14}, 2, 1, 9000.0, 0.0, uint16High, Change::bothEnds, false},
    // The widest spans, for each patch radius: past 32767, radius 0 to 2
    // keep the double sums, which take fewer instructions there.
    {"the int16 extremes at radius 0", {13, 12, 11}, 3, 0, 20000.0, int16Low, int16High, Change::bothEnds, false},
    {"the uint16 extremes at radius 0", {13, 12, 11}, 3, 0, 20000.0, 0.0, uint16High, Change::bothEnds, false},
    {"the int16 extremes at radius 2", {16, 15, 14}, 2, 2, 9000.0, int16Low, int16High, Change::bothEnds, false},
    {"the uint16 extremes at radius 2", {16, 15, 14}, 2, 2, 9000.0, 0.0, uint16High, Change::bothEnds, false},
    {"the int16 extremes at radius 3", {16, 15, 14}, 2, 3, 9000.0, int16Low, int16High, Change::bothEnds, true},
    {"the uint16 extremes at radius 3", {16, 15, 14}, 2, 3, 9000.0, 0.0, uint16High, Change::bothEnds, true},
    {"the uint16 extremes through float32", {16, 15, 14}, 2, 3, 9000.0, 0.0, uint16High, Change::throughFloat,
     true},
    // Each form's bound, where a checkerboard fills every lane to it.
    {"a checkerboard of radius 1's uint32-lane range", {14, 13, 12}, 2, 1, 20000.0, 10000.0, 30724.0,
     Change::checkerboard, true},
    {"a checkerboard one past radius 1's uint32-lane range", {14, 13, 12}, 2, 1, 20000.0, 10000.0, 30725.0,
     Change::checkerboard, true},
    {"a checkerboard of radius 2's uint32-lane range", {14, 13, 12}, 2, 2, 9000.0, 3000.0, 12268.0,
     Change::checkerboard, true},
    {"a checkerboard one past radius 2's uint32-lane range", {14, 13, 12}, 2, 2, 9000.0, 3000.0, 12269.0,
     Change::checkerboard, true},
    {"a checkerboard of radius 3's uint32-lane range", {14, 13, 12}, 2, 3, 7000.0, 2000.0, 8620.0,
     Change::checkerboard, true},
    {"a checkerboard one past radius 3's uint32-lane range", {14, 13, 12}, 2, 3, 7000.0, 2000.0, 8621.0,
     Change::checkerboard, true},
    {"a checkerboard of the int16 range at radius 1", {14, 13, 12}, 2, 1, 30000.0, 8000.0, 40767.0,
     Change::checkerboard, true},
    {"a checkerboard one past the int16 range at radius 1", {14, 13, 12}, 2, 1, 30000.0, 8000.0, 40768.0,
     Change::checkerboard, false},
    {"a checkerboard of the int16 range at radius 2", {14, 13, 12}, 2, 2, 30000.0, 8000.0, 40767.0,
     Change::checkerboard, true},
    {"a checkerboard one past the int16 range at radius 3", {14, 13, 12}, 2, 3, 30000.0, 8000.0, 40768.0,
     Change::checkerboard, true},
    {"a checkerboard of the uint16 range at radius 0", {14, 13, 12}, 2, 0, 60000.0, 16000.0, 81535.0,
     Change::checkerboard, false},
    {"a checkerboard of the uint16 range at radius 1", {14, 13, 12}, 2, 1, 60000.0, 16000.0, 81535.0,
     Change::checkerboard, false},
    {"a checkerboard of the uint16 range at radius 2", {14, 13, 12}, 2, 2, 60000.0, 16000.0, 81535.0,
     Change::checkerboard, false},
    {"a checkerboard of the uint16 range at radius 3", {14, 13, 12}, 2, 3, 60000.0, 16000.0, 81535.0,
     Change::checkerboard, true},
    // What must keep the double sums whatever the range.
    {"a checkerboard one past the uint16 range", {14, 13, 12}, 2, 1, 60000.0, 16000.0, 81536.0,
     Change::checkerboard, false},
    {"one past the uint16 span from the int16 minimum", {16, 15, 14}, 2, 2, 9000.0, int16Low, 32768.0,
     Change::bothEnds, false},
    {"one non-integer sample among the uint16 extremes", {16, 15, 14}, 2, 1, 9000.0, 0.0, uint16High,
     Change::oneFraction, false},
    {"a NaN and an infinity among the int16 extremes", {16, 15, 14}, 2, 3, 9000.0, int16Low, int16High,
     Change::nanAndInfinity, false},
    {"the uint16 extremes with a patch radius without an integer form", {12, 11, 10}, 1, 4, 9000.0, 0.0,
     uint16High, Change::bothEnds, false},
    {"one non-integer sample", {16, 15, 14}, 2, 1, 3.0, 0.0, 40.0, Change::oneFraction, false},
    {"a NaN and an infinity among integers", {16, 15, 14}, 2, 1, 3.0, 0.0, 40.0, Change::nanAndInfinity, false},
    {"no filter strength", {12, 11, 10}, 2, 1, 0.0, 0.0, 40.0, Change::none, true},
    {"a negative filter strength", {12, 11, 10}, 2, 2, -4.0, 0.0, 40.0, Change::none, true},
    {"a patch radius without an integer form", {12, 11, 10}, 1, 4, 3.0, 0.0, 40.0, Change::none, false},
};

template <class Estimator>
void expectIntegerCaseMatchesReference(const IntegerCase& c, const OwnedVolume& input, Estimator estimator,
                                       const char* plugIn) {
    const auto expected = testing::referenceResult(reference::denoiseVolume<Estimator>, input.view(),
                                                   c.searchRadius, c.patchRadius, c.filterStrength);
    for (int threads : {1, 3, availableCores()}) {
        BlockEngine<Estimator> engine(c.extents, {c.searchRadius, c.patchRadius, c.filterStrength}, estimator,
                                      threads);
        std::vector<double> output(input.samples.size(), -1.0);
        engine.run(input.samples.data(), output.data());
        EXPECT_TRUE(testing::bitwiseEqual(expected, output)) << plugIn << " " << describe(c) << " on " << threads
                                                             << " threads";
        EXPECT_EQ(engine.integerDistances(), c.integerPath) << plugIn << " " << describe(c);
    }
}

TEST(IntegerSamples, IntegerVolumesMatchTheReferenceBitForBit) {
    unsigned seed = 70;
    for (const IntegerCase& c : integerCases) {
        const OwnedVolume input = integerVolume(c, seed++);
        expectIntegerCaseMatchesReference(c, input, PlainEstimator{}, "kestal");
        expectIntegerCaseMatchesReference(c, input, RicianEstimator::forFilterStrength(c.filterStrength), "brenvik");
    }
}

// Each form's bounds, from the lanes' limits worked by hand, and where the
// double sums are cheaper: the engine cases above check that each form sums
// exactly at its bound.
TEST(IntegerSamples, EachRangeTakesTheCheapestFormItsSumsFit) {
    using engineDetail::IntegerSums;
    struct Bound {
        int patchRadius;
        double minimum, maximum;
        IntegerSums form;
    };
    const Bound bounds[] = {
        {0, 0.0, 0.0, IntegerSums::int32Total},
        {0, int16Low, int16Low + 32767.0, IntegerSums::int32Total},
        {0, int16Low, int16High, IntegerSums::none},
        {0, 0.0, uint16High, IntegerSums::none},
        {0, -1.0, uint16High, IntegerSums::none},
        {1, 0.0, 8918.0, IntegerSums::int32Total},
        {1, 0.0, 8919.0, IntegerSums::uint32Lanes},
        {1, 0.0, 20724.0, IntegerSums::uint32Lanes},
        {1, 0.0, 20725.0, IntegerSums::pairedChunks},
        {1, 0.0, 32767.0, IntegerSums::pairedChunks},
        {1, 0.0, 32768.0, IntegerSums::none},
        {1, int16Low, int16High, IntegerSums::none},
        {1, 0.0, 65536.0, IntegerSums::none},
        {2, 0.0, 4144.0, IntegerSums::int32Total},
        {2, 0.0, 4145.0, IntegerSums::uint32Lanes},
        {2, 0.0, 9268.0, IntegerSums::uint32Lanes},
        {2, 0.0, 9269.0, IntegerSums::pairedChunks},
        {2, 0.0, 32767.0, IntegerSums::pairedChunks},
        {2, 0.0, 32768.0, IntegerSums::none},
        {2, 0.0, uint16High, IntegerSums::none},
        {3, 0.0, 2502.0, IntegerSums::int32Total},
        {3, 0.0, 2503.0, IntegerSums::uint32Lanes},
        {3, 0.0, 6620.0, IntegerSums::uint32Lanes},
        {3, 0.0, 6621.0, IntegerSums::pairedChunks},
        {3, 0.0, 32767.0, IntegerSums::pairedChunks},
        {3, 0.0, 32768.0, IntegerSums::unsignedSamples},
        {3, int16Low, int16High, IntegerSums::unsignedSamples},
        {3, int16Low, 32768.0, IntegerSums::none},
        {4, 0.0, 10.0, IntegerSums::none},
    };
    for (const Bound& b : bounds) {
        const std::int64_t side = 2 * b.patchRadius + 1;
        EXPECT_EQ(engineDetail::integerSumsFor(b.minimum, b.maximum, side * side * side), b.form)
            << "range " << b.minimum << " to " << b.maximum << " at patch radius " << b.patchRadius;
    }
}

// One engine, one memo: integer volumes of other ranges and offsets, then a
// non-integer one, then an integer one again; each run chooses afresh.
TEST(IntegerSamples, EachRunChoosesItsPathAndTheMemoServesEveryRun) {
    const Extents e{14, 13, 12};
    const FilterParameters parameters{2, 1, 25.0};
    const IntegerCase runs[] = {
        {"integers", e, 2, 1, 25.0, 0.0, 200.0, Change::none, true},
        {"integers, offset", e, 2, 1, 25.0, -5000.0, -4800.0, Change::none, true},
        {"one fraction", e, 2, 1, 25.0, 0.0, 200.0, Change::oneFraction, false},
        {"integers, wider", e, 2, 1, 25.0, 10.0, 1000.0, Change::bothEnds, true},
    };
    BlockEngine<RicianEstimator> engine(e, parameters, RicianEstimator::forFilterStrength(25.0), 3);
    unsigned seed = 90;
    for (const IntegerCase& c : runs) {
        const OwnedVolume input = integerVolume(c, seed++);
        std::vector<double> output(input.samples.size(), -1.0);
        engine.run(input.samples.data(), output.data());
        const auto expected = testing::referenceResult(reference::denoiseVolume<RicianEstimator>, input.view(), 2, 1,
                                                       25.0);
        EXPECT_TRUE(testing::bitwiseEqual(expected, output)) << c.name;
        EXPECT_EQ(engine.integerDistances(), c.integerPath) << c.name;
    }
}

// Tiles choose by their own input box: an integer volume with one fraction
// in a corner puts the tiles that read it on the double sums, the others on
// the integer sums, each tile in the form of its own range; every tile must
// still give the whole volume's result.
TEST(IntegerSamples, TilesOfAnIntegerVolumeMatchTheWholeVolume) {
    const IntegerCase cases[] = {
        {"tiles", {22, 19, 17}, 2, 2, 40.0, -200.0, 800.0, Change::none, true},
        {"tiles of the uint16 extremes", {22, 19, 17}, 2, 3, 9000.0, 0.0, uint16High, Change::none, true},
        {"tiles of the int16 extremes, some narrower", {22, 19, 17}, 2, 1, 9000.0, int16Low, int16High, Change::none,
         false},
        {"tiles past uint32 lanes", {22, 19, 17}, 2, 2, 9000.0, 0.0, 30000.0, Change::none, true},
    };
    unsigned seed = 95;
    for (const IntegerCase& c : cases) {
        OwnedVolume input = integerVolume(c, seed++);
        input.at(0, 0, 0) += 0.25;
        const FilterParameters parameters{c.searchRadius, c.patchRadius, c.filterStrength};
        const auto expected = testing::referenceResult(reference::denoiseVolume<PlainEstimator>, input.view(),
                                                       c.searchRadius, c.patchRadius, c.filterStrength);
        const Extents tile{8, 7, 6};
        for (int threads : {1, 4}) {
            TileEngine<PlainEstimator> engine(c.extents, tile, parameters, {}, threads);
            for (int z0 = 0; z0 < c.extents.nz; z0 += tile.nz)
                for (int y0 = 0; y0 < c.extents.ny; y0 += tile.ny)
                    for (int x0 = 0; x0 < c.extents.nx; x0 += tile.nx) {
                        const TileBox box{x0, std::min(x0 + tile.nx, c.extents.nx), y0,
                                          std::min(y0 + tile.ny, c.extents.ny), z0, std::min(z0 + tile.nz, c.extents.nz)};
                        const TileBox in = tileInputBox(c.extents, box, parameters);
                        std::vector<double> boxInput, boxExpected;
                        for (int z = in.z0; z < in.z1; ++z)
                            for (int y = in.y0; y < in.y1; ++y)
                                for (int x = in.x0; x < in.x1; ++x) boxInput.push_back(input.at(x, y, z));
                        for (int z = box.z0; z < box.z1; ++z)
                            for (int y = box.y0; y < box.y1; ++y)
                                for (int x = box.x0; x < box.x1; ++x)
                                    boxExpected.push_back(expected[static_cast<std::size_t>(
                                        voxelIndex(x, y, z, c.extents.nx, c.extents.ny))]);
                        std::vector<double> output(boxExpected.size(), -1.0);
                        engine.run(box, boxInput.data(), output.data());
                        EXPECT_TRUE(testing::bitwiseEqual(boxExpected, output))
                            << c.name << ": tile at " << x0 << "," << y0 << "," << z0 << " on " << threads
                            << " threads";
                    }
        }
    }
}

// A series of integer and non-integer volumes, several at once.
TEST(IntegerSamples, ASeriesOfIntegerAndOtherVolumesMatchesTheReference) {
    const Extents e{13, 12, 11};
    const FilterParameters parameters{2, 1, 30.0};
    const IntegerCase volumes[] = {
        {"integers", e, 2, 1, 30.0, 0.0, 300.0, Change::none, true},
        {"one fraction", e, 2, 1, 30.0, 0.0, 300.0, Change::oneFraction, false},
        {"negative integers", e, 2, 1, 30.0, -700.0, -100.0, Change::bothEnds, true},
        {"float32 integers", e, 2, 1, 30.0, 5.0, 400.0, Change::throughFloat, true},
    };
    std::vector<double> series, expected;
    unsigned seed = 100;
    for (const IntegerCase& c : volumes) {
        const OwnedVolume v = integerVolume(c, seed++);
        series.insert(series.end(), v.samples.begin(), v.samples.end());
        const auto result = testing::referenceResult(reference::denoiseVolume<PlainEstimator>, v.view(), 2, 1, 30.0);
        expected.insert(expected.end(), result.begin(), result.end());
    }
    for (const SeriesPlan plan : {SeriesPlan{1, 1}, SeriesPlan{2, 5}, SeriesPlan{4, 4}}) {
        SeriesEngine<PlainEstimator> engine(e, parameters, {}, plan);
        std::vector<double> output(series.size(), -1.0);
        engine.run(series.data(), output.data(), 4);
        EXPECT_TRUE(testing::bitwiseEqual(expected, output))
            << plan.groups << " volumes at once on " << plan.threads << " threads";
    }
}

}  // namespace
}  // namespace blocknlm
