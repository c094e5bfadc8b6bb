#include "core/noise/haarBlocks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>


namespace blocknlm::haarBlocks {

namespace {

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
    // Values so close together (denormals) that a bin's width underflows:
    // nothing to split.
    if (!(width > 0.0)) return low;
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

// The shortest text that reads back as value.
std::string numberText(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// "N blocks of 2x2x2 voxels", in the shape the axes in use give a block.
std::string blockCount(std::size_t count, int axes) {
    const bool one = count == 1;
    const std::string number = std::to_string(count);
    if (axes == 1) return number + (one ? " pair" : " pairs") + " of neighbouring voxels";
    return number + (one ? " block" : " blocks") + (axes == 2 ? " of 2x2 voxels" : " of 2x2x2 voxels");
}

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
            if (!statistics.meanSquares.empty()) {
                double squares = c[0] * c[0];
                for (int k = 1; k < shape.corners; ++k) squares += c[shape.corner[k]] * c[shape.corner[k]];
                statistics.meanSquares[block] = squares / shape.corners;
            }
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


// Replaces magnitudes with the |detail| of the object's blocks, in block
// order, or when a sigma (> 0) is known, of the tissue's at that sigma (see
// ObjectChoice) that are not on an edge; returns the sum of their means.
double gatherObjectDetails(const BlockStatistics& statistics, const BlockShape& shape, const ObjectChoice& object,
                           double sigma, std::vector<double>& magnitudes) {
    const double bound = edgeFactor(shape.axes) * sigma;
    const ObjectChoice atSigma = object.atSigma(sigma);
    magnitudes.clear();
    double sum = 0.0;
    std::size_t block = 0;
    for (int z = 0; z < shape.grid[2]; ++z)
        for (int y = 0; y < shape.grid[1]; ++y)
            for (int x = 0; x < shape.grid[0]; ++x, ++block) {
                const double mean = statistics.means[block];
                const int coordinate[3] = {x, y, z};
                const bool taken = sigma > 0.0 ? atSigma.containsTissue(block, mean) &&
                                                     isHomogeneous(statistics, shape, coordinate, block, bound)
                                               : object.contains(block, mean);
                if (!taken) continue;
                magnitudes.push_back(std::fabs(statistics.details[block]));
                sum += mean;
            }
    return sum;
}

}  // namespace

double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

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

BlockStatistics gatherBlockStatistics(const BlockShape& shape, const PlaneReader& planes,
                                      const ObjectReader* objectMask, int nz, std::size_t planeSize,
                                      bool withSquares) {
    const std::size_t blocks = shape.blocks();
    BlockStatistics statistics;
    statistics.details.resize(blocks);
    statistics.means.resize(blocks);
    statistics.inObject.resize(objectMask ? blocks : 0);
    statistics.meanSquares.resize(withSquares ? blocks : 0);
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

ObjectChoice chooseObject(BlockStatistics& statistics, bool masked) {
    ObjectChoice object;
    if (masked) {
        object.inMask = &statistics.inObject;
        return object;
    }
    std::vector<double>& means = statistics.usableMeans;
    object.threshold = otsuThreshold(means);
    object.tissueThreshold = object.threshold;
    // Zero and negative means (an exactly zero background, the Gaussian
    // background of real-valued data) have no logarithm; they are background
    // at any positive threshold.
    const auto positiveEnd = std::partition(means.begin(), means.end(), [](double mean) { return mean > 0.0; });
    const auto positives = static_cast<std::size_t>(positiveEnd - means.begin());
    if (positives < minimumCoefficients) return object;
    const auto [lowest, highest] = std::minmax_element(means.begin(), positiveEnd);
    if (!(*highest > *lowest)) return object;
    // In place: the means serve no one after the split but as storage.
    means.resize(positives);
    for (double& value : means) value = std::log(value);
    object.tissueThreshold = std::min(object.threshold, std::exp(otsuThreshold(means)));
    return object;
}

double edgeFactor(int axes) {
    const double factors[4] = {0.0, 4.0, 2.0 * std::numbers::sqrt2, 2.0};
    return factors[axes];
}

namespace {

// Whether the means along one axis, from two blocks before the block to two
// after it, follow a smooth field rather than an edge: a slope of at most
// smoothFieldSlope of the block's own mean per block, and second differences
// at the block and at each neighbour within curvatureBound plus
// smoothFieldCurvature of that mean. All five blocks must be usable.
bool followsSmoothField(const BlockStatistics& statistics, const BlockShape& shape, int coordinate, int axis,
                        std::size_t block, double curvatureBound) {
    if (coordinate < 2 || coordinate + 2 >= shape.grid[axis]) return false;
    const auto step = static_cast<std::ptrdiff_t>(shape.step[axis]);
    double m[5];
    for (int k = 0; k < 5; ++k) {
        m[k] = statistics.means[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(block) + (k - 2) * step)];
        if (std::isnan(m[k])) return false;
    }
    if (!(std::fabs(m[3] - m[1]) <= 2.0 * smoothFieldSlope * std::fabs(m[2]))) return false;
    const double curvature = curvatureBound + smoothFieldCurvature * std::fabs(m[2]);
    for (int k = 1; k <= 3; ++k)
        if (!(std::fabs(m[k - 1] - 2.0 * m[k] + m[k + 1]) < curvature)) return false;
    return true;
}

}  // namespace

bool isHomogeneous(const BlockStatistics& statistics, const BlockShape& shape, const int coordinate[3],
                   std::size_t block, double bound) {
    const double mean = statistics.means[block];
    // Two noise deviations of a second difference of means, whose deviation
    // is sqrt(3) times that of a first difference (variances 6 and 2 times a
    // mean's): stricter than the bound, since the field's blocks are taken on
    // the word of their means, and the tissue's structure, which a bias field
    // scales up with the signal, bends them first (the brain under a field of
    // 9: sigma 5.1 % high at four deviations, 4.7 % at two).
    const double curvatureBound = std::sqrt(3.0) / 2.0 * bound;
    bool tested = false;
    for (int axis = 0; axis < 3; ++axis) {
        const auto step = static_cast<std::ptrdiff_t>(shape.step[axis]);
        // The nearest usable block on each side, the neighbour or the one
        // past it: where NaN leaves most blocks unusable (a NaN in one voxel
        // of ten spoils 57 % of them), the neighbours alone leave most of the
        // object untested, and its edges in the estimate.
        bool withinBound = true;
        for (int side : {-1, 1})
            for (int distance = 1; distance <= 2 && withinBound; ++distance) {
                const int at = coordinate[axis] + side * distance;
                if (at < 0 || at >= shape.grid[axis]) break;
                const double neighbour = statistics.means[static_cast<std::size_t>(
                    static_cast<std::ptrdiff_t>(block) + side * distance * step)];
                if (std::isnan(neighbour)) continue;
                tested = true;
                withinBound = std::fabs(neighbour - mean) < bound;
                break;
            }
        if (!withinBound && !followsSmoothField(statistics, shape, coordinate[axis], axis, block, curvatureBound))
            return false;
    }
    return tested;
}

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

}  // namespace blocknlm::haarBlocks
