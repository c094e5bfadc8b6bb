// A local map of the noise standard deviation, for images whose noise is not
// one level throughout: multi-channel coils with parallel imaging give a
// sigma that rises from the centre of the head towards its edges, often by a
// factor of 2 to 3, and one strength for the whole volume then leaves the
// edges noisy.
//
// The map is estimated on a coarse grid of cells of noiseMapCellEdge voxels
// along each axis in use, from the same Haar blocks as the global estimate
// (core/noise/noiseEstimate.h), as docs/noise-map.md describes:
//   - in the object, the MAD of the finest detail band over the object blocks
//     of the cell's 3x3x3 neighbourhood away from edges (Rician-corrected for
//     magnitude data), then a robust smooth fit of those cells: one curve
//     along each axis plus the quadratic's cross terms, each curve as stiff
//     as cross-validation finds the cells call for, so that it follows the
//     bands of a parallel-imaging g-factor as well as a coil's rise (a
//     quadratic for an object of fewer than 512 cells);
//   - in air, for 3-D Rician data without a mask, the Rayleigh second moment
//     sigma^2 = E[x^2] / 2 over the cell's background blocks, where their
//     moments are those of pure Rayleigh noise, in rounds whose bound on a
//     block's brightness follows the air's sigma outwards, and times
//     noiseMapAirFactor away from the object;
//   - smoothed outside the object, weighted by the coefficients each cell
//     had (a weighted linear fit in the air away from the object), and filled
//     outwards where neither estimate holds (an exactly zero
//     background, a masked-out region).
// The map at a voxel is the trilinear interpolation between cell centres. It
// is made once for the whole volume, and a voxel's value depends on its
// coordinates alone, so that every tiling and chunking sees the same map.
#pragma once

#include <cstdint>
#include <vector>

#include "core/noise/noiseEstimate.h"
#include "core/volume.h"

namespace blocknlm {

// The cells' edge, in voxels: 64 Haar blocks of a 3-D cell give a median
// of about 15 % relative error before smoothing, and a coil's sigma changes
// little across 8 voxels.
inline constexpr int noiseMapCellEdge = 8;

// The map's factor in the air away from the object: the cells that hold no
// block of the object, nor do their neighbours (so the factor starts at
// least 4 voxels beyond the object after the interpolation between the
// cells' centres), and whose own blocks have the moments of Rayleigh noise.
// There the map is this times the air's sigma, so that the filter, whose
// Rician bias removal clears the air only where its strength exceeds the
// air's sigma, clears it despite the estimate's own error of a few per cent:
// +1.1 to +2.3 dB on the whole volume of the real heads of
// docs/noise-map.md, the object unchanged to 0.01 dB. An exactly zero
// background, a masked run and Gaussian data keep the map's sigma.
inline constexpr double noiseMapAirFactor = 1.5;

struct NoiseMap {
    Extents volume;                // the voxel grid the map lies on
    int cells[3] = {1, 1, 1};      // cells along x, y and z
    std::vector<double> sigma;     // one per cell, x fastest; every one positive and finite

    bool empty() const { return sigma.empty(); }
    // sigma at voxel (x, y, z) of volume: trilinear between the cells'
    // centres (along z, then y, then x), and constant beyond the outermost
    // ones. Between the smallest
    // and the largest cell value up to rounding, so positive and finite.
    double at(int x, int y, int z) const { return at(weightsAlong(0, x), weightsAlong(1, y), weightsAlong(2, z)); }

    // Where coordinate i lies between the cells' centres along one axis:
    // what at() takes along each axis, for callers that walk a box and work
    // each axis out once (the same value, bit for bit).
    struct AxisWeights {
        int low = 0, high = 0;
        double fraction = 0.0;  // of high
    };
    AxisWeights weightsAlong(int axis, int i) const;
    double at(const AxisWeights& x, const AxisWeights& y, const AxisWeights& z) const;
    // The map along z, then y, at the cells of column i along x: at() is the
    // interpolation along x between two of these, so that a row of voxels
    // (one y and z) needs them once for each column of cells.
    double alongYZ(int i, const AxisWeights& y, const AxisWeights& z) const;
};

// Fewer object cells than this (an object of less than some 32^3 voxels)
// give a spread that their own noise dominates: on nibabel's 33x41x25
// anatomical.nii, with 17 to 31 object cells, it reaches 1.22 under uniform noise.
// The spread is then 1.
inline constexpr long long fewestNoiseMapCellsForSpread = 64;

struct NoiseMapEstimate {
    NoiseEstimate global;  // bit for bit what estimateNoise gives for the same call
    NoiseMap map;          // empty when global.failure is not empty
    // The map over the cells of the object (those with an estimate of their
    // own there), in sample units: its lowest and highest value, and the
    // ratio of its 90th to its 10th percentile, which is 1.03-1.10 for
    // uniform noise and 1.24-1.49 for a sigma that rises 2.5 times to the
    // head's edge (phantoms of 96^3 and 128^3).
    // Without enough object cells to judge (fewestNoiseMapCellsForSpread),
    // the spread is 1.
    double objectLowest = 0.0, objectHighest = 0.0, spread = 1.0;
    double lowest = 0.0, highest = 0.0;  // over every cell: the range of at()
    long long objectCells = 0, airCells = 0, filledCells = 0;  // where each cell's value came from
    // The factor on one global strength (core/run/noiseLevel.h), on the same
    // grid as map: noiseMapAirFactor in the cells of clear air, 1 in every
    // other. Clear air is air away from the object (as the map's factor
    // takes it) with no block brighter than 4 global sigma in the cell nor
    // its 26 neighbours: the tissue that the object's threshold leaves out
    // (the scalp, skin and fat of a head with its skull) lies in such
    // blocks, and the factor there cost that head 0.12 dB on its object at
    // uniform 3 % noise. Empty when no cell is clear air (an exactly zero
    // background, a masked run, Gaussian data, a volume thinner than 2
    // voxels along an axis), and then a run at the global level divides by
    // nothing.
    NoiseMap clearAir;
    long long clearAirCells = 0;
    bool spreadJudged() const { return objectCells >= fewestNoiseMapCellsForSpread; }
};

// Estimates the global noise and the map in one pass over the planes, read
// as estimateNoise reads them (a plane or two at a time, each once and in
// order), in 4 bytes a voxel. object, when given, is the mask: the map is
// then estimated inside it and filled outside.
NoiseMapEstimate estimateNoiseMap(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                                  const ObjectReader* object = nullptr);
NoiseMapEstimate estimateNoiseMap(const double* samples, int nx, int ny, int nz, bool rician);

// A map from its cell values (the Python tile call receives a map that way):
// empty with a reason when the cells do not fit the volume's grid or a value
// is not positive and finite.
struct NoiseMapCells {
    NoiseMap map;
    std::string failure;
};
NoiseMapCells noiseMapFromCells(Extents volume, const int cells[3], std::vector<double> sigma);

// The cells along each axis of a map of a volume of these extents.
void noiseMapCellCounts(Extents volume, int cells[3]);

}  // namespace blocknlm
