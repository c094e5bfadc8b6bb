// The engine must reproduce the reference core bit for bit, at every thread
// count, on every shape of volume and parameter.
#include <array>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/workerPool.h"
#include "core/reference/denoiseVolume.h"
#include "core/reference/localStatistics.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

// One volume shape with the filter parameters to run on it. The same case drives both the
// reference and the engine, and describe turns it into the failure message.
struct EngineCase {
    int nx, ny, nz;
    int searchRadius, patchRadius;
    double filterStrength;
    bool specialRegions;
};

std::string describe(const EngineCase& c) {
    return std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz) + " S" +
           std::to_string(c.searchRadius) + " r" + std::to_string(c.patchRadius) + " h" +
           std::to_string(c.filterStrength) + (c.specialRegions ? " with NaN/Inf/zero regions" : "");
}

// Builds a new engine for each call, so that no state carries over between cases or thread counts.
// The estimator is passed as an object because the Rician one is made from the filter strength,
// whereas referenceOutput needs only its type.
template <class Estimator>
std::vector<double> engineOutput(const OwnedVolume& input, const EngineCase& c, Estimator estimator, int threads) {
    BlockEngine<Estimator> engine({input.nx, input.ny, input.nz}, {c.searchRadius, c.patchRadius, c.filterStrength},
                                  estimator, threads);
    // Filled with -1 rather than 0, so that a voxel the engine failed to write does not pass for a
    // computed zero.
    std::vector<double> output(input.samples.size(), -1.0);
    engine.run(input.samples.data(), output.data());
    return output;
}

template <class Estimator>
std::vector<double> referenceOutput(const OwnedVolume& input, const EngineCase& c) {
    return testing::referenceResult(reference::denoiseVolume<Estimator>, input.view(), c.searchRadius,
                                    c.patchRadius, c.filterStrength);
}

// Crosses 7 shapes with 8 radius pairs, 56 cases in all, and rotates the strength and the special
// regions through them instead of crossing those too. Variant 9, for example, is the 1x7x1 volume
// with radii -1 and 1; 9 % 3 = 0 picks strength 1.5, and 9 % 2 = 1 turns the special regions on.
// Adding a shape or a radius pair in the middle shifts the choices of the cases after it.
std::vector<EngineCase> smallCases() {
    std::vector<EngineCase> cases;
    const int extents[][3] = {{1, 1, 1}, {1, 7, 1}, {2, 2, 2}, {5, 1, 3}, {7, 6, 5}, {9, 8, 7}, {3, 13, 4}};
    const int radii[][2] = {{2, 1}, {-1, 1}, {0, 1}, {4, 1}, {1, 0}, {3, 2}, {2, 3}, {2, -1}};
    const double strengths[] = {1.5, 0.0, -0.7};
    unsigned variant = 0;
    for (const auto& e : extents)
        for (const auto& r : radii) {
            const double h = strengths[variant % 3];
            cases.push_back({e[0], e[1], e[2], r[0], r[1], h, variant % 2 == 1});
            ++variant;
        }
    return cases;
}

// Computes each reference result once and holds the engine to it at every thread count. Each case
// has its own seed: the first volume is made with seed 1, and its special regions, if it has them,
// with the already advanced value 2.
void expectEngineMatchesReference(const std::vector<EngineCase>& cases, const std::vector<int>& threadCounts) {
    unsigned seed = 1;
    for (const EngineCase& c : cases) {
        OwnedVolume input = testing::structuredVolume(c.nx, c.ny, c.nz, 1.2, seed++);
        if (c.specialRegions) testing::addSpecialRegions(input, seed);
        const auto plain = referenceOutput<PlainEstimator>(input, c);
        const auto rician = referenceOutput<RicianEstimator>(input, c);
        for (int threads : threadCounts) {
            EXPECT_TRUE(testing::bitwiseEqual(plain, engineOutput(input, c, PlainEstimator{}, threads)))
                << "kestal " << describe(c) << " on " << threads << " threads";
            const auto estimator = RicianEstimator::forFilterStrength(c.filterStrength);
            EXPECT_TRUE(testing::bitwiseEqual(rician, engineOutput(input, c, estimator, threads)))
                << "brenvik " << describe(c) << " on " << threads << " threads";
        }
    }
}

// The shapes go down to a single voxel, so 7 threads can outnumber the voxels there are to share
// out.
TEST(EngineEquivalence, SmallVolumesMatchTheReferenceAtEveryThreadCount) {
    expectEngineMatchesReference(smallCases(), {1, 2, 3, 7, availableCores()});
}

// Volumes wide enough that some blocks have their whole window with its
// patches inside and take the interior path, at every patch radius with a
// specialised form; windows with more border candidates than one batch
// gathers at radii 2 and 3; and the default search radius of 5, whose window
// rows of 11 have a form of their own, with interior blocks. Slices of more
// than engineDetail::slabVoxels split into several slabs of the statistics
// and output passes, the last one short, and a row longer than a slab makes
// a slab of each row. The narrow volume of 2000 block rows has more pieces
// than the ring holds at every thread count, so each slot is filled again
// and again.
TEST(EngineEquivalence, LargeVolumeExercisesInteriorPathsAndThreadSplits) {
    expectEngineMatchesReference({{49, 48, 50, 3, 1, 1.2, true},
                                  {33, 40, 31, 2, 2, 2.0, false},
                                  {27, 26, 25, 6, 0, 1.0, true},
                                  {21, 22, 23, 2, 3, 1.6, true},
                                  {18, 19, 17, 3, 2, 0.0, true},
                                  {15, 16, 14, 4, 3, 2.5, false},
                                  {14, 13, 15, 5, 2, 1.1, true},
                                  {29, 31, 27, 5, 1, 1.3, true},
                                  {100, 50, 3, 2, 1, 1.2, true},
                                  {71, 61, 4, 2, 2, 1.5, false},
                                  {4099, 2, 3, 1, 1, 1.0, true},
                                  {20, 200, 40, 1, 1, 1.0, true}},
                                 {1, 3, 7, availableCores()});
}

struct ExtremeRadiusCase {
    const char* name;
    int searchRadius, patchRadius;
};

// Every radius the plug-in's checks admit must run in both cores: the window
// and patch bounds of the extremes once wrapped back into the int range and
// read far outside the volume.
TEST(EngineEquivalence, ExtremeRadiiMatchTheReferenceWithoutLeavingTheVolume) {
    constexpr int intMin = std::numeric_limits<int>::min(), intMax = std::numeric_limits<int>::max();
    // The smallest int cannot be negated within int, while the value one above it can, so both are
    // tried. At the other end, adding a search radius of 2^31 - 1 to any coordinate from 1 up
    // passes the int range.
    const ExtremeRadiusCase cases[] = {
        {"search radius -2^31", intMin, 1},
        {"search radius -2^31 + 1", intMin + 1, 1},
        {"search radius 2^31 - 1", intMax, 1},
        {"search radius 2 * 10^9", 2000000000, 1},
        {"both radii -2^31", intMin, intMin},
        {"search radius 2^31 - 1, patch radius -2^31", intMax, intMin},
        {"patch radius -2^31", 2, intMin},
        {"patch radius -2^31 + 1", 2, intMin + 1},
        {"patch radius -645", 2, -645},
        {"patch radius -10^9", 3, -1000000000},
        {"a patch wider than every extent", intMax, 6},
    };
    // The second shape is a single slice. The patch of radius 6 is 13 voxels wide, more than the
    // largest extent here, 7.
    const int shapes[][3] = {{6, 5, 4}, {7, 6, 1}};
    unsigned seed = 60;
    for (const auto& shape : shapes) {
        OwnedVolume input = testing::structuredVolume(shape[0], shape[1], shape[2], 1.2, seed++);
        for (const ExtremeRadiusCase& radii : cases) {
            const EngineCase c{shape[0], shape[1], shape[2], radii.searchRadius, radii.patchRadius, 1.3, false};
            const auto plain = referenceOutput<PlainEstimator>(input, c);
            const auto rician = referenceOutput<RicianEstimator>(input, c);
            // Agreement between the two cores would not show a change that both made alike, so the
            // reference is also compared with the input itself.
            if (radii.patchRadius < 0) {
                // No patch, no block estimate: the input comes back as it is.
                EXPECT_TRUE(testing::bitwiseEqual(input.samples, plain)) << radii.name << " " << describe(c);
                EXPECT_TRUE(testing::bitwiseEqual(input.samples, rician)) << radii.name << " " << describe(c);
            }
            for (int threads : {1, 2, 3}) {
                EXPECT_TRUE(testing::bitwiseEqual(plain, engineOutput(input, c, PlainEstimator{}, threads)))
                    << radii.name << " kestal " << describe(c) << " on " << threads << " threads";
                const auto estimator = RicianEstimator::forFilterStrength(c.filterStrength);
                EXPECT_TRUE(testing::bitwiseEqual(rician, engineOutput(input, c, estimator, threads)))
                    << radii.name << " brenvik " << describe(c) << " on " << threads << " threads";
            }
        }
    }
}

TEST(EngineEquivalence, LocalStatisticsMatchTheReferenceMaps) {
    // Their last bits decide preselection only at a bound, so they are
    // compared directly.
    // The last two split their slices into slabs (engineDetail::slabVoxels):
    // three of 61, 61 and 8 rows, and one row each.
    for (const auto& e : {std::array<int, 3>{1, 1, 1}, {2, 3, 1}, {17, 12, 9}, {67, 130, 3}, {4099, 2, 3}}) {
        OwnedVolume input = testing::structuredVolume(e[0], e[1], e[2], 1.0, 50);
        testing::addSpecialRegions(input, 51);
        OwnedVolume mean(e[0], e[1], e[2]), variance(e[0], e[1], e[2]), output(e[0], e[1], e[2]);
        reference::computeMeanMap(input.view(), mean.view());
        reference::computeVarianceMap(input.view(), mean.view(), variance.view());
        BlockEngine<PlainEstimator> engine({e[0], e[1], e[2]}, {2, 1, 1.0}, {}, 3);
        engine.run(input.samples.data(), output.samples.data());
        const auto count = mean.samples.size();
        EXPECT_TRUE(testing::bitwiseEqual(mean.samples, {engine.localMeans(), engine.localMeans() + count}));
        EXPECT_TRUE(testing::bitwiseEqual(variance.samples, {engine.localVariances(), engine.localVariances() + count}));
    }
}

TEST(EngineEquivalence, OneEngineFiltersManyVolumesAlike) {
    const EngineCase c{11, 9, 7, 2, 1, 1.0, false};
    // The engine is built once, outside the loop, so that anything left over from one volume would
    // show in the result of the next. Its extents and parameters repeat those of c, which the
    // reference uses, and the two must be changed together.
    BlockEngine<PlainEstimator> engine({11, 9, 7}, {2, 1, 1.0}, {}, 3);
    for (unsigned seed = 20; seed < 23; ++seed) {
        OwnedVolume input = testing::structuredVolume(11, 9, 7, 1.0, seed);
        std::vector<double> output(input.samples.size());
        engine.run(input.samples.data(), output.data());
        EXPECT_TRUE(testing::bitwiseEqual(referenceOutput<PlainEstimator>(input, c), output));
    }
}

}  // namespace
}  // namespace blocknlm
