// Mean squared difference between two cubic patches of one volume.
#pragma once

namespace blocknlm::reference {

// Centres are given as (y, x, z) and the extents as (ny, nx, nz). Patch
// voxels outside the volume are read through mirrorIndex. The terms are summed
// with dz outermost and dx innermost and divided by their count, (2r+1)^3; a
// negative radius has no terms and returns 0/0, a NaN.
double patchDistance(const double* samples, int yA, int xA, int zA, int yB, int xB, int zB,
                     int radius, int ny, int nx, int nz);

}  // namespace blocknlm::reference
