#include "cli/noiseEstimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace blocknlm::cli {

namespace {

// Otsu's threshold over a 256-bin histogram of values.
double otsuThreshold(const std::vector<double>& values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    if (!(*high > *low)) return *low;
    constexpr int bins = 256;
    std::vector<double> histogram(bins, 0.0);
    const double width = (*high - *low) / bins;
    for (double v : values) histogram[static_cast<std::size_t>(std::min(bins - 1, static_cast<int>((v - *low) / width)))] += 1.0;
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
    return *low + (best + 1) * width;
}

double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

double ricianCorrectionFactor(double theta) {
    // Beyond theta ~ 37 the Bessel terms overflow, and xi is 1 to double precision.
    if (theta > 37.0) return 1.0;
    const double t2 = theta * theta, x = t2 / 4.0;
    const double scaled = std::exp(-x);  // exp(-t2/2) = exp(-x)^2, folded into the Bessel terms
    const double bracket = (2.0 + t2) * scaled * std::cyl_bessel_i(0.0, x) + t2 * scaled * std::cyl_bessel_i(1.0, x);
    return 2.0 + t2 - std::numbers::pi / 8.0 * bracket * bracket;
}

NoiseEstimate estimateNoise(const double* samples, int nx, int ny, int nz, bool rician) {
    NoiseEstimate estimate;
    if (nx < 2 || ny < 2 || nz < 2) return estimate;
    const std::int64_t sx = 1, sy = nx, sz = static_cast<std::int64_t>(nx) * ny;
    // One Haar coefficient and one mean per 2x2x2 cube, on the half-resolution grid.
    const int cx = nx / 2, cy = ny / 2, cz = nz / 2;
    const std::size_t cubes = static_cast<std::size_t>(cx) * cy * cz;
    std::vector<double> details(cubes), means(cubes);
    std::size_t i = 0;
    for (int z = 0; z < cz; ++z)
        for (int y = 0; y < cy; ++y)
            for (int x = 0; x < cx; ++x, ++i) {
                const double* c = samples + 2 * x * sx + 2 * y * sy + 2 * z * sz;
                const double v[8] = {c[0], c[sx], c[sy], c[sx + sy], c[sz], c[sx + sz], c[sy + sz], c[sx + sy + sz]};
                // The high-pass along every axis: + for even, - for odd offsets, in each coordinate.
                details[i] = (v[0] - v[1] - v[2] + v[3] - v[4] + v[5] + v[6] - v[7]) / (2.0 * std::numbers::sqrt2);
                double sum = 0.0;
                for (double s : v) sum += s;
                means[i] = sum / 8.0;
            }
    std::vector<double> finiteMeans;
    for (std::size_t j = 0; j < cubes; ++j)
        if (std::isfinite(means[j]) && std::isfinite(details[j])) finiteMeans.push_back(means[j]);
    if (finiteMeans.empty()) return estimate;
    const double threshold = otsuThreshold(finiteMeans);

    // Cubes on an edge between tissues carry structure in HHH too. A cube is
    // kept only while its mean differs from each of its six neighbours' by
    // less than twice the current estimate (the difference of two cube means
    // has a noise deviation of sigma/2), and the estimate is refined.
    const std::int64_t step[3] = {1, cx, static_cast<std::int64_t>(cx) * cy};
    double sigma = -1.0;
    std::vector<double> object;
    double signal = 0.0;
    for (int round = 0; round < 4; ++round) {
        object.clear();
        signal = 0.0;
        i = 0;
        for (int z = 0; z < cz; ++z)
            for (int y = 0; y < cy; ++y)
                for (int x = 0; x < cx; ++x, ++i) {
                    const double mean = means[i];
                    if (!(mean > threshold) || !std::isfinite(details[i])) continue;
                    if (sigma > 0.0) {
                        const int coordinate[3] = {x, y, z}, extent[3] = {cx, cy, cz};
                        bool homogeneous = true;
                        for (int axis = 0; axis < 3 && homogeneous; ++axis) {
                            if (coordinate[axis] > 0 && !(std::fabs(means[i - static_cast<std::size_t>(step[axis])] - mean) < 2.0 * sigma))
                                homogeneous = false;
                            if (coordinate[axis] + 1 < extent[axis] &&
                                !(std::fabs(means[i + static_cast<std::size_t>(step[axis])] - mean) < 2.0 * sigma))
                                homogeneous = false;
                        }
                        if (!homogeneous) continue;
                    }
                    object.push_back(std::fabs(details[i]));
                    signal += mean;
                }
        if (object.empty()) break;
        signal /= static_cast<double>(object.size());
        estimate.coefficients = static_cast<long long>(object.size());
        sigma = median(object) / 0.6745;
    }
    if (!(sigma > 0.0)) return estimate;
    estimate.magnitudeSigma = sigma;
    estimate.sigma = sigma;
    if (rician && estimate.magnitudeSigma > 0.0) {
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
    estimate.signalToNoise = estimate.sigma > 0.0 ? signal / estimate.sigma : 0.0;
    return estimate;
}

}  // namespace blocknlm::cli
