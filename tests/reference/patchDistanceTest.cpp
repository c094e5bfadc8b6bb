#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/reference/patchDistance.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::OwnedVolume;

double distance(const OwnedVolume& v, int xA, int yA, int zA, int xB, int yB, int zB, int r) {
    return reference::patchDistance(v.samples.data(), yA, xA, zA, yB, xB, zB, r, v.ny, v.nx, v.nz);
}

TEST(PatchDistance, RadiusZeroIsTheSquaredDifferenceOfTheCentres) {
    OwnedVolume v(3, 3, 3, 1.0);
    v.at(0, 1, 2) = 4.0;
    EXPECT_EQ(distance(v, 0, 1, 2, 2, 2, 2, 0), 9.0);
}

TEST(PatchDistance, IsZeroForOnePatchAndSymmetricToTheBit) {
    OwnedVolume v = testing::structuredVolume(7, 6, 5, 2.0, 3);
    EXPECT_EQ(distance(v, 3, 2, 2, 3, 2, 2, 2), 0.0);
    for (int r = 0; r <= 3; ++r) {
        const double ab = distance(v, 0, 5, 1, 4, 2, 4, r);
        const double ba = distance(v, 4, 2, 4, 0, 5, 1, r);
        EXPECT_EQ(std::memcmp(&ab, &ba, sizeof ab), 0) << "radius " << r;
    }
}

TEST(PatchDistance, MirrorsBordersAlongEachCoordinate) {
    // Samples equal their coordinate along one axis; radius 2 reads 2,1,0,1,2 at
    // coordinate 0 and n-3,n-2,n-1,n-1,n-2 at n-1; 25 rows repeat each term.
    for (int axis = 0; axis < 3; ++axis) {
        const int extent[3] = {axis == 0 ? 6 : 1, axis == 1 ? 6 : 1, axis == 2 ? 6 : 1};
        OwnedVolume v(extent[0], extent[1], extent[2]);
        for (int i = 0; i < 6; ++i) v.samples[static_cast<std::size_t>(i)] = i;
        auto at = [&](int c, int other) {
            int a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
            a[axis] = c;
            b[axis] = other;
            return distance(v, a[0], a[1], a[2], b[0], b[1], b[2], 2);
        };
        EXPECT_DOUBLE_EQ(at(0, 2), (4 + 0 + 4 + 4 + 4) / 5.0) << "axis " << axis;  // 2,1,0,1,2 vs 0..4
        EXPECT_DOUBLE_EQ(at(5, 3), (4 + 4 + 4 + 1 + 1) / 5.0) << "axis " << axis;  // 3,4,5,5,4 vs 1..5
    }
}

TEST(PatchDistance, NegativeRadiusIsNaNAndOversizedRadiusStaysInside) {
    OwnedVolume v = testing::structuredVolume(2, 3, 1, 1.0, 5);
    EXPECT_TRUE(std::isnan(distance(v, 0, 0, 0, 1, 1, 0, -1)));
    EXPECT_TRUE(std::isfinite(distance(v, 0, 0, 0, 1, 2, 0, 4)));  // radius above every extent
    // A radius equal to the extent reads its farthest coordinates inside.
    EXPECT_TRUE(std::isfinite(distance(v, 1, 2, 0, 0, 0, 0, 2)));
}

}  // namespace
}  // namespace blocknlm
