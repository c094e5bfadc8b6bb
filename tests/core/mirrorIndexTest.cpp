#include <gtest/gtest.h>

#include "core/volume.h"

namespace blocknlm {
namespace {

struct MirrorCase {
    int i, n, expected;
};

TEST(MirrorIndex, ReflectsWithoutRepeatingBelowAndRepeatingAbove) {
    const MirrorCase cases[] = {
        {-1, 5, 1}, {5, 5, 4},  {0, 5, 0},  {4, 5, 4},  {-5, 5, 4}, {9, 5, 0},  // one reflection
        {-1, 1, 0}, {1, 1, 0},  {0, 1, 0},                                      // extent 1
        {10, 5, 1}, {-6, 5, 3}, {-3, 2, 0}, {7, 2, 1}, {3, 1, 0},                // repeated reflections
    };
    for (const MirrorCase& c : cases)
        EXPECT_EQ(mirrorIndex(c.i, c.n), c.expected) << "mirrorIndex(" << c.i << ", " << c.n << ")";
}

TEST(MirrorIndex, LandsInsideForEveryCoordinateFarOutside) {
    for (int n = 1; n <= 6; ++n)
        for (int i = -40; i <= 40; ++i) {
            const int j = mirrorIndex(i, n);
            EXPECT_TRUE(j >= 0 && j < n) << i << " against " << n << " gave " << j;
        }
}

}  // namespace
}  // namespace blocknlm
