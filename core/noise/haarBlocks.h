// The stages of the wavelet noise estimate (core/noise/noiseEstimate.h) that the
// global estimate and the local noise map (core/noise/noiseMap.h) share: the Haar
// blocks of one pass over the planes, the object, the blocks on an edge, the
// refined MAD estimate and the Rician correction.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/noise/noiseEstimate.h"

namespace blocknlm::haarBlocks {

// Fewer object coefficients give too loose a median to offer as the noise:
// its relative standard error is about 1.17 / sqrt(n), some 20 % at 32.
inline constexpr std::size_t minimumCoefficients = 32;

// The Haar transform runs along the axes at least two voxels long; a block
// spans two voxels along each of them and one along the others. This is the
// block's layout in the samples and the blocks' layout on their own grid,
// worked out once so that every block is read the same way.
struct BlockShape {
    int grid[3] = {1, 1, 1};       // blocks along x, y and z: half the extent along an axis in use, else 1
    int axes = 0;                  // the axes in use, 0 to 3
    int corners = 1;               // the voxels of a block, 2^axes
    std::int64_t stride[3] = {};   // samples between neighbouring voxels along x, y and z
    std::int64_t step[3] = {};     // blocks between neighbouring blocks along x, y and z
    std::int64_t corner[8] = {};   // each voxel of a block, in samples from its first
    bool subtracted[8] = {};       // whether the detail coefficient subtracts that voxel or adds it
    double norm = 1.0;             // sqrt(corners)

    std::size_t blocks() const {
        return static_cast<std::size_t>(grid[0]) * static_cast<std::size_t>(grid[1]) * static_cast<std::size_t>(grid[2]);
    }
};

BlockShape blockShape(int nx, int ny, int nz);

// What one pass over the planes leaves, which is all that the later stages
// read: so each plane is read once and the volume need not be in memory.
struct BlockStatistics {
    // One detail coefficient and one mean per block, on the half-resolution
    // grid, x fastest. A block holding NaN or an infinity (or whose sums
    // overflow) is unusable and gets a NaN mean, which no comparison accepts.
    std::vector<double> details, means;
    std::vector<unsigned char> inObject;  // with a mask: whether every voxel of the block is in it
    std::vector<double> usableMeans;      // the usable blocks' means, in block order
    // Each block's mean of squared samples, when asked for (the Rayleigh
    // moment of the background), else empty.
    std::vector<double> meanSquares;
    // The finite samples, the last plane of an odd depth included (it is in
    // no block): whether the volume is constant is a question about them.
    std::size_t finiteSamples = 0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -std::numeric_limits<double>::infinity();

    void addToRange(const double* samples, std::size_t length) {
        for (std::size_t j = 0; j < length; ++j)
            if (std::isfinite(samples[j])) {
                ++finiteSamples;
                lowest = std::min(lowest, samples[j]);
                highest = std::max(highest, samples[j]);
            }
    }
};

// Reads every plane once, in order, a layer of blocks at a time, and the
// mask's layer right after the samples' (so both readers may stream).
// withSquares keeps each block's mean of squares.
BlockStatistics gatherBlockStatistics(const BlockShape& shape, const PlaneReader& planes,
                                      const ObjectReader* objectMask, int nz, std::size_t planeSize,
                                      bool withSquares = false);

// Why the samples themselves allow no estimate (nothing finite, one value
// throughout, too few usable blocks), or empty: these say what is wrong with
// the input, before any object is sought.
std::string unusableSamplesReason(const BlockStatistics& statistics, const BlockShape& shape, std::size_t samples);

// The dim tissue that the logarithm's split adds to the object (see
// ObjectChoice) belongs to it at a sigma only where its mean is at least this
// many sigma: at lower SNR the edge bound, 2 sigma, is no longer small beside
// the contrast of its thin layers with the tissue around them, and their
// edges pass it (the 48^3 phantom at 9 %: sigma 13 % high with them, 4 %
// without).
inline constexpr double dimTissueSignalToNoise = 5.0;

// The object whose detail coefficients give sigma: the mask's usable blocks
// where one is given, else the blocks above Otsu's threshold of the means
// (the background of a magnitude image is Rayleigh noise, not the noise of
// the tissue).
//
// Under a strong bias field Otsu's split of the means falls inside the
// tissue, between its bright rim and the dim centre, where the field is
// smoothest and the tissue's structure, which the field scales with the
// signal, weakest in the detail band. The tissue is then the blocks above
// Otsu's threshold of the logarithms of the positive means (the field becomes
// an offset, and the split falls between the background and the tissue
// wherever the field puts them: the brain under a field of 9, sigma = 3, 280
// -> 39 grey levels), or the object itself where fewer than
// minimumCoefficients means are positive or they are all one value. The
// estimate's first round, which has no sigma to tell an edge by, takes the
// object; the later rounds take the tissue at the sigma of the round before
// (atSigma). The dim tissue lies in thin layers (skull, scalp, fluid) that
// are mostly edge, and a volume whose blocks have no usable neighbour to
// test (a NaN in every tenth voxel of a 48^3 volume leaves none) keeps the
// first round's estimate.
struct ObjectChoice {
    const std::vector<unsigned char>* inMask = nullptr;  // null: the thresholds decide
    double threshold = 0.0;        // the object's: Otsu's of the means
    double tissueThreshold = 0.0;  // the tissue's: Otsu's of the logarithms, at most threshold

    // A NaN mean (an unusable block) fails both tests.
    bool contains(std::size_t block, double mean) const {
        return inMask ? (*inMask)[block] != 0 && !std::isnan(mean) : mean > threshold;
    }
    // With a mask, the object.
    bool containsTissue(std::size_t block, double mean) const {
        return inMask ? contains(block, mean) : mean > tissueThreshold;
    }
    // The tissue at a sigma (> 0): the object, and the dim tissue's blocks of
    // an SNR of dimTissueSignalToNoise at least.
    ObjectChoice atSigma(double sigma) const {
        ObjectChoice at = *this;
        at.tissueThreshold = std::max(tissueThreshold, std::min(threshold, dimTissueSignalToNoise * sigma));
        return at;
    }
};

// Overwrites statistics.usableMeans when there is no mask (afterwards it is
// storage only, for refinedMadEstimate).
ObjectChoice chooseObject(BlockStatistics& statistics, bool masked);

// Blocks on an edge between tissues carry structure in the detail band too.
// A block is homogeneous while its mean differs from each usable neighbour's
// by less than four noise deviations of that difference,
// sigma * sqrt(2 / corners); this factor times sigma is that bound.
double edgeFactor(int axes);

// A bias field changes the means smoothly but, at a high SNR, faster than
// the bound: 1 + 8 r^2 across a 128-voxel phantom changes the white matter's
// mean by up to 9 % (18 grey levels) from one block to the next, three times
// the bound at sigma = 3. An edge between tissues changes it by 20 % and
// more, within a block or two. Along an axis where the nearest usable block
// on a side is beyond the bound, the block is still homogeneous when the
// means from two blocks before it to two after follow a smooth field: a slope
// of at most smoothFieldSlope of its mean per block, and every second
// difference among them (at the block and at both neighbours) within two of
// its noise deviations, sqrt(3) / 2 times the bound, and smoothFieldCurvature
// of its mean, the field's own bending (1 + 8 r^2 bends the signal of a
// 96-voxel phantom by 2.8 % of its value at the centre from one block to the
// next; without that allowance at sigma = 1 almost no block passes). Within
// such a block the field is nearly linear, which adds nothing to the detail
// band.
inline constexpr double smoothFieldSlope = 0.1;
inline constexpr double smoothFieldCurvature = 0.01;

// Whether a block's mean is within bound of the nearest usable block's on
// each side along every axis (the neighbour, or the one past it where the
// neighbour's mean is NaN), or follows a smooth field along the axes where it
// is not (see smoothFieldSlope; all five means usable). A block with no
// usable block within two along any axis cannot be told from an edge and is
// not homogeneous.
bool isHomogeneous(const BlockStatistics& statistics, const BlockShape& shape, const int coordinate[3],
                   std::size_t block, double bound);

// The wavelet MAD estimate on the object, before any Rician correction.
struct MadEstimate {
    double sigma = 0.0;          // median(|detail|) / 0.6745
    double signal = 0.0;         // the mean of the blocks it came from
    long long coefficients = 0;  // the number of those blocks
    std::string failure;         // empty, or why there is no estimate
};

// The first round takes every block of the object, edges and all; each of
// the three rounds after it takes the blocks of the tissue (see
// ObjectChoice) that are not on an edge at the sigma of the round before, and
// a round that keeps no block keeps the estimate of the round before. Takes statistics.usableMeans'
// storage, sized for every block.
MadEstimate refinedMadEstimate(BlockStatistics& statistics, const BlockShape& shape, const ObjectChoice& object);

// A magnitude image's noise is Rician, whose deviation falls short of the
// underlying Gaussian's at low SNR. Koay & Basser's fixed point finds the
// underlying SNR theta from the measured ratio r of mean magnitude to
// magnitude noise, and their factor xi(theta) turns the magnitude sigma into
// the Gaussian one.
double ricianCorrectedSigma(double magnitudeSigma, double signal);

// The median of values, reordering them; values is not empty.
double median(std::vector<double>& values);

// What else may be made of the estimate's stages once the global estimate
// stands: then(shape, statistics, object, mad, estimate) is called only when
// estimate.failure is empty, with the tissue at the estimate's magnitude
// sigma (ObjectChoice::atSigma).
using EstimateContinuation = std::function<void(const BlockShape&, const BlockStatistics&, const ObjectChoice&,
                                                const MadEstimate&, const NoiseEstimate&)>;

// estimateNoise (core/noise/noiseEstimate.h), with each block's mean of squares
// kept when withSquares, and then called on success.
NoiseEstimate estimateNoiseAndThen(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                                   const ObjectReader* objectMask, bool withSquares,
                                   const EstimateContinuation& then);

}  // namespace blocknlm::haarBlocks
