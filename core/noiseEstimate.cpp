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

NoiseEstimate estimateNoise(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                            const ObjectReader* objectMask) {
    if (nx < 1 || ny < 1 || nz < 1) return refusal("it has no voxels");
    const std::size_t planeSize = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const std::size_t count = planeSize * static_cast<std::size_t>(nz);
    if (count == 1) return refusal("it has only one voxel");

    // The Haar transform runs along the axes at least two voxels long; a
    // block spans two voxels along each of them and one along the others.
    const int extent[3] = {nx, ny, nz};
    const std::int64_t stride[3] = {1, nx, static_cast<std::int64_t>(nx) * ny};
    int grid[3], axes = 0, corners = 1;
    std::int64_t corner[8] = {0};
    // The high-pass along every axis in use weighs a corner + for an even
    // and - for an odd number of offsets.
    bool subtracted[8] = {false};
    for (int axis = 0; axis < 3; ++axis) {
        grid[axis] = extent[axis] >= 2 ? extent[axis] / 2 : 1;
        if (extent[axis] < 2) continue;
        // Corner k + corners is corner k moved one voxel along this axis, so
        // bit j of k is the offset along the j-th axis in use.
        for (int k = 0; k < corners; ++k) {
            corner[k + corners] = corner[k] + stride[axis];
            subtracted[k + corners] = !subtracted[k];
        }
        corners *= 2;
        ++axes;
    }
    // Dividing by sqrt(corners) gives white noise of sigma coefficients of
    // deviation sigma.
    const double normalisation[4] = {1.0, std::numbers::sqrt2, 2.0, 2.0 * std::numbers::sqrt2};
    const double norm = normalisation[axes];

    // One pass over the planes, a layer of blocks (two planes, or the only
    // one) at a time: the range of the finite samples, and one detail
    // coefficient and one mean per block, on the half-resolution grid. A block
    // holding NaN or an infinity (or whose sums overflow) is unusable and gets
    // a NaN mean, which no comparison below accepts.
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    std::size_t finite = 0;
    const auto scan = [&](const double* samples, std::size_t length) {
        for (std::size_t j = 0; j < length; ++j)
            if (std::isfinite(samples[j])) {
                ++finite;
                lowest = std::min(lowest, samples[j]);
                highest = std::max(highest, samples[j]);
            }
    };
    const auto blocks = static_cast<std::size_t>(grid[0]) * static_cast<std::size_t>(grid[1]) *
                        static_cast<std::size_t>(grid[2]);
    std::vector<double> details(blocks), means(blocks), usableMeans;
    std::vector<unsigned char> inObject(objectMask ? blocks : 0);
    usableMeans.reserve(blocks);
    const int planesPerLayer = nz >= 2 ? 2 : 1;
    std::size_t i = 0;
    for (int z = 0; z < grid[2]; ++z) {
        const double* layer = planes(z * planesPerLayer, planesPerLayer);
        scan(layer, planeSize * static_cast<std::size_t>(planesPerLayer));
        const unsigned char* objectLayer = objectMask ? (*objectMask)(z * planesPerLayer, planesPerLayer) : nullptr;
        for (int y = 0; y < grid[1]; ++y)
            for (int x = 0; x < grid[0]; ++x, ++i) {
                const double* c = layer + 2 * x * stride[0] + 2 * y * stride[1];
                double detail = c[0], sum = 0.0 + c[0];
                for (int k = 1; k < corners; ++k) {
                    const double v = c[corner[k]];
                    detail = subtracted[k] ? detail - v : detail + v;
                    sum += v;
                }
                details[i] = detail / norm;
                means[i] = sum / corners;
                if (objectLayer) {
                    const unsigned char* m = objectLayer + 2 * x * stride[0] + 2 * y * stride[1];
                    bool whole = m[0] != 0;
                    for (int k = 1; k < corners && whole; ++k) whole = m[corner[k]] != 0;
                    inObject[i] = whole;
                }
                if (std::isfinite(details[i]) && std::isfinite(means[i]))
                    usableMeans.push_back(means[i]);
                else
                    means[i] = std::numeric_limits<double>::quiet_NaN();
            }
    }
    // The last plane of an odd depth is in no block, but in the range.
    if (nz >= 2 && nz % 2 == 1) scan(planes(nz - 1, 1), planeSize);
    if (finite == 0) return refusal("it has no finite sample (every sample is NaN or infinite)");
    if (!(highest > lowest))
        return refusal(finite == count ? "it is constant (every sample is " + numberText(lowest) + ")"
                                       : "it is constant (every finite sample is " + numberText(lowest) +
                                             ", the others are NaN or infinite)");
    if (usableMeans.size() < minimumCoefficients) {
        const std::string needed = ", and the estimate needs at least " + std::to_string(minimumCoefficients);
        if (usableMeans.size() == blocks) return refusal("it is too small: it has only " + blockCount(blocks, axes) + needed);
        return refusal((usableMeans.empty() ? "none" : "only " + std::to_string(usableMeans.size())) + " of its " +
                       blockCount(blocks, axes) + " are free of NaN and infinity" + needed);
    }
    // The object: the mask's blocks where one is given, else the blocks
    // above Otsu's threshold of the means.
    const double threshold = objectMask ? 0.0 : otsuThreshold(usableMeans);
    const auto isObject = [&](std::size_t block, double mean) {
        return objectMask ? inObject[block] != 0 && !std::isnan(mean) : mean > threshold;
    };

    // Blocks on an edge between tissues carry structure in the detail band
    // too. A block is kept only while its mean differs from each usable
    // neighbour's by less than four noise deviations of that difference,
    // sigma * sqrt(2 / corners), and the estimate is refined.
    const double edgeFactor[4] = {0.0, 4.0, 2.0 * std::numbers::sqrt2, 2.0};
    const double factor = edgeFactor[axes];
    const std::int64_t step[3] = {1, grid[0], static_cast<std::int64_t>(grid[0]) * grid[1]};
    std::vector<double> object = std::move(usableMeans);  // its storage, sized for every block
    double sigma = -1.0, signal = 0.0;
    long long coefficients = 0;
    for (int round = 0; round < 4; ++round) {
        object.clear();
        double sum = 0.0;
        i = 0;
        for (int z = 0; z < grid[2]; ++z)
            for (int y = 0; y < grid[1]; ++y)
                for (int x = 0; x < grid[0]; ++x, ++i) {
                    const double mean = means[i];
                    if (!isObject(i, mean)) continue;
                    if (sigma > 0.0) {
                        const int coordinate[3] = {x, y, z};
                        bool homogeneous = true;
                        for (int axis = 0; axis < 3 && homogeneous; ++axis) {
                            if (coordinate[axis] > 0) {
                                const double neighbour = means[i - static_cast<std::size_t>(step[axis])];
                                if (!std::isnan(neighbour) && !(std::fabs(neighbour - mean) < factor * sigma))
                                    homogeneous = false;
                            }
                            if (coordinate[axis] + 1 < grid[axis]) {
                                const double neighbour = means[i + static_cast<std::size_t>(step[axis])];
                                if (!std::isnan(neighbour) && !(std::fabs(neighbour - mean) < factor * sigma))
                                    homogeneous = false;
                            }
                        }
                        if (!homogeneous) continue;
                    }
                    object.push_back(std::fabs(details[i]));
                    sum += mean;
                }
        if (round > 0) {
            if (object.empty()) break;  // no homogeneous block: keep the previous round's estimate and signal
        } else if (object.empty()) {
            return refusal(objectMask ? "its mask holds no 2x2x2 block of finite samples"
                                  : "it has no object voxels above the background");
        } else if (object.size() < minimumCoefficients) {
            return refusal("only " + blockCount(object.size(), axes) + " are above the background" +
                           ", and the estimate needs at least " + std::to_string(minimumCoefficients));
        }
        signal = sum / static_cast<double>(object.size());
        coefficients = static_cast<long long>(object.size());
        sigma = median(object) / 0.6745;
    }
    if (!(sigma > 0.0))
        return refusal("it shows no noise: most detail coefficients of its object are 0");

    NoiseEstimate estimate;
    estimate.coefficients = coefficients;
    estimate.magnitudeSigma = sigma;
    estimate.sigma = sigma;
    if (rician) {
        // Koay & Basser's fixed point for the underlying SNR theta, from the
        // measured ratio r of mean magnitude to magnitude noise.
        const double r = signal / estimate.magnitudeSigma;
        double theta = r;
        if (r <= std::sqrt(std::numbers::pi / (4.0 - std::numbers::pi))) {
            theta = 0.0;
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
        estimate.sigma = estimate.magnitudeSigma / std::sqrt(ricianCorrectionFactor(theta));
    }
    estimate.signalToNoise = signal / estimate.sigma;
    return estimate;
}

}  // namespace blocknlm
