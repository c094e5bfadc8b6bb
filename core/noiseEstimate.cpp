#include "core/noiseEstimate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace blocknlm {

namespace {

// Fewer object coefficients give too loose a median to offer as the noise:
// its relative standard error is about 1.17 / sqrt(n), some 20 % at 32.
constexpr std::size_t minimumCoefficients = 32;

// Otsu's histogram spans the values between these two quantiles, and the
// values outside fall into the end bins. Spanning the full range, a few
// saturated voxels stretch the bins until the whole object shares the first
// few, and the threshold then separates the saturated voxels from the rest.
constexpr double clippedFraction = 0.02;

// Otsu's threshold over a 256-bin histogram of values. Reorders values.
double otsuThreshold(std::vector<double>& values) {
    const std::size_t last = values.size() - 1;
    const auto lowRank = static_cast<std::size_t>(clippedFraction * static_cast<double>(last));
    const auto highRank = last - lowRank;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lowRank), values.end());
    double low = values[lowRank];
    std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(lowRank),
                     values.begin() + static_cast<std::ptrdiff_t>(highRank), values.end());
    double high = values[highRank];
    if (!(high > low)) {
        // Nearly every value is the same (a masked volume with a small
        // object): only the full range leaves something to split.
        const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
        low = *lowest;
        high = *highest;
    }
    if (!(high > low)) return low;
    constexpr int bins = 256;
    std::vector<double> histogram(bins, 0.0);
    const double width = (high - low) / bins;
    for (double v : values) {
        const double clipped = std::clamp(v, low, high);
        histogram[static_cast<std::size_t>(std::min(bins - 1, static_cast<int>((clipped - low) / width)))] += 1.0;
    }
    double total = 0.0, weightedTotal = 0.0;
    for (int b = 0; b < bins; ++b) {
        total += histogram[static_cast<std::size_t>(b)];
        weightedTotal += b * histogram[static_cast<std::size_t>(b)];
    }
    double below = 0.0, weightedBelow = 0.0, bestVariance = -1.0;
    int best = 0;
    for (int b = 0; b < bins - 1; ++b) {
        below += histogram[static_cast<std::size_t>(b)];
        weightedBelow += b * histogram[static_cast<std::size_t>(b)];
        const double above = total - below;
        if (below == 0.0 || above == 0.0) continue;
        const double meanBelow = weightedBelow / below, meanAbove = (weightedTotal - weightedBelow) / above;
        const double variance = below * above * (meanBelow - meanAbove) * (meanBelow - meanAbove);
        if (variance > bestVariance) {
            bestVariance = variance;
            best = b;
        }
    }
    return low + (best + 1) * width;
}

double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The shortest text that reads back as value.
std::string numberText(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

NoiseEstimate refusal(std::string why) {
    NoiseEstimate estimate;
    estimate.failure = std::move(why);
    return estimate;
}

// "N blocks of 2x2x2 voxels", in the shape the axes in use give a block.
std::string blockCount(std::size_t count, int axes) {
    const bool one = count == 1;
    const std::string number = std::to_string(count);
    if (axes == 1) return number + (one ? " pair" : " pairs") + " of neighbouring voxels";
    return number + (one ? " block" : " blocks") + (axes == 2 ? " of 2x2 voxels" : " of 2x2x2 voxels");
}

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

BlockShape blockShape(int nx, int ny, int nz) {
    BlockShape shape;
    const int extent[3] = {nx, ny, nz};
    shape.stride[0] = 1;
    shape.stride[1] = nx;
    shape.stride[2] = static_cast<std::int64_t>(nx) * ny;
    // The high-pass along every axis in use weighs a corner + for an even
    // and - for an odd number of offsets.
    for (int axis = 0; axis < 3; ++axis) {
        shape.grid[axis] = extent[axis] >= 2 ? extent[axis] / 2 : 1;
        if (extent[axis] < 2) continue;
        // Corner k + corners is corner k moved one voxel along this axis, so
        // bit j of k is the offset along the j-th axis in use.
        for (int k = 0; k < shape.corners; ++k) {
            shape.corner[k + shape.corners] = shape.corner[k] + shape.stride[axis];
            shape.subtracted[k + shape.corners] = !shape.subtracted[k];
        }
        shape.corners *= 2;
        ++shape.axes;
    }
    shape.step[0] = 1;
    shape.step[1] = shape.grid[0];
    shape.step[2] = static_cast<std::int64_t>(shape.grid[0]) * shape.grid[1];
    // Dividing by sqrt(corners) gives white noise of sigma coefficients of
    // deviation sigma.
    const double normalisation[4] = {1.0, std::numbers::sqrt2, 2.0, 2.0 * std::numbers::sqrt2};
    shape.norm = normalisation[shape.axes];
    return shape;
}

// What one pass over the planes leaves, which is all that the later stages
// read: so each plane is read once and the volume need not be in memory.
struct BlockStatistics {
    // One detail coefficient and one mean per block, on the half-resolution
    // grid, x fastest. A block holding NaN or an infinity (or whose sums
    // overflow) is unusable and gets a NaN mean, which no comparison accepts.
    std::vector<double> details, means;
    std::vector<unsigned char> inObject;  // with a mask: whether every voxel of the block is in it
    std::vector<double> usableMeans;      // the usable blocks' means, in block order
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

// The statistics of one layer of blocks (two planes, or the only one), from
// block index `block` on; objectLayer is the mask's layer or null.
void addBlockLayer(const BlockShape& shape, const double* layer, const unsigned char* objectLayer, std::size_t& block,
                   BlockStatistics& statistics) {
    for (int y = 0; y < shape.grid[1]; ++y)
        for (int x = 0; x < shape.grid[0]; ++x, ++block) {
            const double* c = layer + 2 * x * shape.stride[0] + 2 * y * shape.stride[1];
            double detail = c[0], sum = 0.0 + c[0];
            for (int k = 1; k < shape.corners; ++k) {
                const double v = c[shape.corner[k]];
                detail = shape.subtracted[k] ? detail - v : detail + v;
                sum += v;
            }
            statistics.details[block] = detail / shape.norm;
            statistics.means[block] = sum / shape.corners;
            if (objectLayer) {
                const unsigned char* m = objectLayer + 2 * x * shape.stride[0] + 2 * y * shape.stride[1];
                bool whole = m[0] != 0;
                for (int k = 1; k < shape.corners && whole; ++k) whole = m[shape.corner[k]] != 0;
                statistics.inObject[block] = whole;
            }
            if (std::isfinite(statistics.details[block]) && std::isfinite(statistics.means[block]))
                statistics.usableMeans.push_back(statistics.means[block]);
            else
                statistics.means[block] = std::numeric_limits<double>::quiet_NaN();
        }
}

// Reads every plane once, in order, a layer of blocks at a time, and the
// mask's layer right after the samples' (so both readers may stream).
BlockStatistics gatherBlockStatistics(const BlockShape& shape, const PlaneReader& planes,
                                      const ObjectReader* objectMask, int nz, std::size_t planeSize) {
    const std::size_t blocks = shape.blocks();
    BlockStatistics statistics;
    statistics.details.resize(blocks);
    statistics.means.resize(blocks);
    statistics.inObject.resize(objectMask ? blocks : 0);
    statistics.usableMeans.reserve(blocks);
    const int planesPerLayer = nz >= 2 ? 2 : 1;
    std::size_t block = 0;
    for (int z = 0; z < shape.grid[2]; ++z) {
        const double* layer = planes(z * planesPerLayer, planesPerLayer);
        statistics.addToRange(layer, planeSize * static_cast<std::size_t>(planesPerLayer));
        const unsigned char* objectLayer = objectMask ? (*objectMask)(z * planesPerLayer, planesPerLayer) : nullptr;
        addBlockLayer(shape, layer, objectLayer, block, statistics);
    }
    // The last plane of an odd depth is in no block, but in the range.
    if (nz >= 2 && nz % 2 == 1) statistics.addToRange(planes(nz - 1, 1), planeSize);
    return statistics;
}

// Why the samples themselves allow no estimate (nothing finite, one value
// throughout, too few usable blocks), or empty: these say what is wrong with
// the input, before any object is sought.
std::string unusableSamplesReason(const BlockStatistics& statistics, const BlockShape& shape, std::size_t samples) {
    if (statistics.finiteSamples == 0) return "it has no finite sample (every sample is NaN or infinite)";
    if (!(statistics.highest > statistics.lowest))
        return statistics.finiteSamples == samples
                   ? "it is constant (every sample is " + numberText(statistics.lowest) + ")"
                   : "it is constant (every finite sample is " + numberText(statistics.lowest) +
                         ", the others are NaN or infinite)";
    const std::size_t usable = statistics.usableMeans.size(), blocks = shape.blocks();
    if (usable < minimumCoefficients) {
        const std::string needed = ", and the estimate needs at least " + std::to_string(minimumCoefficients);
        if (usable == blocks) return "it is too small: it has only " + blockCount(blocks, shape.axes) + needed;
        return (usable == 0 ? "none" : "only " + std::to_string(usable)) + " of its " + blockCount(blocks, shape.axes) +
               " are free of NaN and infinity" + needed;
    }
    return {};
}

// The object whose detail coefficients give sigma: the mask's usable blocks
// where one is given, else the blocks above Otsu's threshold of the means
// (the background of a magnitude image is Rayleigh noise, not the noise of
// the tissue).
struct ObjectChoice {
    const std::vector<unsigned char>* inMask = nullptr;  // null: the threshold decides
    double threshold = 0.0;

    // A NaN mean (an unusable block) fails both tests.
    bool contains(std::size_t block, double mean) const {
        return inMask ? (*inMask)[block] != 0 && !std::isnan(mean) : mean > threshold;
    }
};

// Reorders statistics.usableMeans when there is no mask.
ObjectChoice chooseObject(BlockStatistics& statistics, bool masked) {
    ObjectChoice object;
    if (masked)
        object.inMask = &statistics.inObject;
    else
        object.threshold = otsuThreshold(statistics.usableMeans);
    return object;
}

// Blocks on an edge between tissues carry structure in the detail band too.
// A block is homogeneous while its mean differs from each usable neighbour's
// by less than four noise deviations of that difference,
// sigma * sqrt(2 / corners); this factor times sigma is that bound.
double edgeFactor(int axes) {
    const double factors[4] = {0.0, 4.0, 2.0 * std::numbers::sqrt2, 2.0};
    return factors[axes];
}

// Whether a block's mean is within bound of each neighbour's along every
// axis; an unusable neighbour (NaN mean) says nothing, so it does not count.
bool isHomogeneous(const BlockStatistics& statistics, const BlockShape& shape, const int coordinate[3],
                   std::size_t block, double bound) {
    const double mean = statistics.means[block];
    for (int axis = 0; axis < 3; ++axis) {
        const auto step = static_cast<std::size_t>(shape.step[axis]);
        if (coordinate[axis] > 0) {
            const double neighbour = statistics.means[block - step];
            if (!std::isnan(neighbour) && !(std::fabs(neighbour - mean) < bound)) return false;
        }
        if (coordinate[axis] + 1 < shape.grid[axis]) {
            const double neighbour = statistics.means[block + step];
            if (!std::isnan(neighbour) && !(std::fabs(neighbour - mean) < bound)) return false;
        }
    }
    return true;
}

// Replaces magnitudes with the |detail| of the object's blocks, in block
// order, leaving out the blocks on an edge when a sigma (> 0) is known;
// returns the sum of their means.
double gatherObjectDetails(const BlockStatistics& statistics, const BlockShape& shape, const ObjectChoice& object,
                           double sigma, std::vector<double>& magnitudes) {
    const double bound = edgeFactor(shape.axes) * sigma;
    magnitudes.clear();
    double sum = 0.0;
    std::size_t block = 0;
    for (int z = 0; z < shape.grid[2]; ++z)
        for (int y = 0; y < shape.grid[1]; ++y)
            for (int x = 0; x < shape.grid[0]; ++x, ++block) {
                const double mean = statistics.means[block];
                if (!object.contains(block, mean)) continue;
                const int coordinate[3] = {x, y, z};
                if (sigma > 0.0 && !isHomogeneous(statistics, shape, coordinate, block, bound)) continue;
                magnitudes.push_back(std::fabs(statistics.details[block]));
                sum += mean;
            }
    return sum;
}

// The wavelet MAD estimate on the object, before any Rician correction.
struct MadEstimate {
    double sigma = 0.0;          // median(|detail|) / 0.6745
    double signal = 0.0;         // the mean of the blocks it came from
    long long coefficients = 0;  // the number of those blocks
    std::string failure;         // empty, or why there is no estimate
};

// The first round takes every object block, edges and all; each of the
// three rounds after it leaves out the blocks on an edge at the sigma of the
// round before, and a round that keeps no block keeps the estimate of the
// round before. Takes statistics.usableMeans' storage, sized for every block.
MadEstimate refinedMadEstimate(BlockStatistics& statistics, const BlockShape& shape, const ObjectChoice& object) {
    std::vector<double> magnitudes = std::move(statistics.usableMeans);
    MadEstimate estimate;
    double sigma = -1.0;
    for (int round = 0; round < 4; ++round) {
        const double sum = gatherObjectDetails(statistics, shape, object, sigma, magnitudes);
        if (round > 0) {
            if (magnitudes.empty()) break;  // no homogeneous block: keep the previous round's estimate and signal
        } else if (magnitudes.empty()) {
            estimate.failure = object.inMask ? "its mask holds no 2x2x2 block of finite samples"
                                             : "it has no object voxels above the background";
            return estimate;
        } else if (magnitudes.size() < minimumCoefficients) {
            estimate.failure = "only " + blockCount(magnitudes.size(), shape.axes) + " are above the background" +
                               ", and the estimate needs at least " + std::to_string(minimumCoefficients);
            return estimate;
        }
        estimate.signal = sum / static_cast<double>(magnitudes.size());
        estimate.coefficients = static_cast<long long>(magnitudes.size());
        sigma = median(magnitudes) / 0.6745;
    }
    if (!(sigma > 0.0)) {
        estimate = MadEstimate{};
        estimate.failure = "it shows no noise: most detail coefficients of its object are 0";
        return estimate;
    }
    estimate.sigma = sigma;
    return estimate;
}

// A magnitude image's noise is Rician, whose deviation falls short of the
// underlying Gaussian's at low SNR. Koay & Basser's fixed point finds the
// underlying SNR theta from the measured ratio r of mean magnitude to
// magnitude noise, and their factor xi(theta) turns the magnitude sigma into
// the Gaussian one.
double ricianCorrectedSigma(double magnitudeSigma, double signal) {
    const double r = signal / magnitudeSigma;
    double theta = r;
    if (r <= std::sqrt(std::numbers::pi / (4.0 - std::numbers::pi))) {
        theta = 0.0;  // at or below the Rayleigh ratio: no signal under the noise
    } else {
        for (int iteration = 0; iteration < 200; ++iteration) {
            const double next = std::sqrt(std::max(0.0, ricianCorrectionFactor(theta) * (1.0 + r * r) - 2.0));
            if (std::fabs(next - theta) < 1e-9 * std::max(1.0, theta)) {
                theta = next;
                break;
            }
            theta = next;
        }
    }
    return magnitudeSigma / std::sqrt(ricianCorrectionFactor(theta));
}

}  // namespace

std::string unusableEstimateReason(const NoiseEstimate& estimate, std::string (*number)(double)) {
    if (!estimate.failure.empty()) return estimate.failure;
    if (!(estimate.sigma > 0.0 && std::isfinite(estimate.sigma))) return "the estimate is not a positive number";
    if (estimate.signalToNoise < 1.0)
        return "the estimated sigma " + number(estimate.sigma) + " exceeds the object's mean signal (SNR " +
               number(estimate.signalToNoise) + "), which a few extreme voxels can cause";
    return {};
}

double ricianCorrectionFactor(double theta) {
    // Beyond theta ~ 37 the Bessel terms overflow, and xi is 1 to double precision.
    if (theta > 37.0) return 1.0;
    const double t2 = theta * theta, x = t2 / 4.0;
    const double scaled = std::exp(-x);  // exp(-t2/2) = exp(-x)^2, folded into the Bessel terms
    const double bracket = (2.0 + t2) * scaled * std::cyl_bessel_i(0.0, x) + t2 * scaled * std::cyl_bessel_i(1.0, x);
    return 2.0 + t2 - std::numbers::pi / 8.0 * bracket * bracket;
}

NoiseEstimate estimateNoise(const double* samples, int nx, int ny, int nz, bool rician) {
    const std::size_t plane = static_cast<std::size_t>(nx > 0 ? nx : 0) * static_cast<std::size_t>(ny > 0 ? ny : 0);
    return estimateNoise([&](int firstPlane, int) { return samples + static_cast<std::size_t>(firstPlane) * plane; },
                         nx, ny, nz, rician);
}

// The stages in order: the block layout, one pass over the planes, the
// refusals the samples alone decide, the object, the refined MAD estimate,
// the Rician correction.
NoiseEstimate estimateNoise(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                            const ObjectReader* objectMask) {
    if (nx < 1 || ny < 1 || nz < 1) return refusal("it has no voxels");
    const std::size_t planeSize = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const std::size_t count = planeSize * static_cast<std::size_t>(nz);
    if (count == 1) return refusal("it has only one voxel");

    const BlockShape shape = blockShape(nx, ny, nz);
    BlockStatistics statistics = gatherBlockStatistics(shape, planes, objectMask, nz, planeSize);
    if (std::string why = unusableSamplesReason(statistics, shape, count); !why.empty()) return refusal(std::move(why));
    const ObjectChoice object = chooseObject(statistics, objectMask != nullptr);
    MadEstimate mad = refinedMadEstimate(statistics, shape, object);
    if (!mad.failure.empty()) return refusal(std::move(mad.failure));

    NoiseEstimate estimate;
    estimate.coefficients = mad.coefficients;
    estimate.magnitudeSigma = mad.sigma;
    estimate.sigma = rician ? ricianCorrectedSigma(mad.sigma, mad.signal) : mad.sigma;
    estimate.signalToNoise = mad.signal / estimate.sigma;
    return estimate;
}

}  // namespace blocknlm
