// The object cells' additive fit (noiseMapCells.h): a smooth curve along
// each axis of the grid plus the quadratic's cross terms, each curve as stiff
// as generalised cross-validation finds the cells call for.
//
// Why additive: a coil's sigma that rises towards the edges, (1 + a r^2) with
// r^2 the sum of the axes' squares, is a sum of one curve per axis, and so
// are the bands of a parallel-imaging g-factor along the phase-encode axis,
// which no quadratic follows. Each curve's value at one index along its axis
// is the mean of a whole plane of cells, hundreds to thousands of them, so the
// curves stay quiet even where they bend, and where the cells call for no
// bend (uniform noise, a coil's rise) the cross-validation keeps them stiff.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/noise/haarBlocks.h"
#include "core/noise/noiseMapCells.h"

namespace blocknlm::noiseMapCells {

using haarBlocks::median;

namespace {

// A cell's pooled estimate shares its coefficients with the 3x3 cells
// around it in its plane, so a plane's cells hold some ninth as many
// independent estimates as cells: the cross-validation counts them so, or it
// would take the noise that neighbouring cells share for a profile and bend
// the curves after it. (Counting every cell, or a 27th, moves little on the
// real volumes: the brain's bands 1.06 / 1.17 % off at the cells against
// 1.05 %, the uniform brain's spread 1.016 / 1.009 against 1.010.)
constexpr double cellsPerIndependentEstimate = 9.0;

// The rounds of the biweight's reweighting (as the quadratic fit's), and the
// backfitting sweeps over the axes within each round: from 6 sweeps to 12 the
// map moves by at most 0.2 % on the real head with its skull (0.002 % on the
// skull-stripped brain), from 3 to 12 by up to 3 %.
constexpr int robustRounds = 4;
constexpr int backfittingSweeps = 6;

// The stiffness of a curve is 10^t times the mean weight of its indices,
// t from softestExponent (a curve through each plane's mean, nearly) to
// softestExponent + stiffnessSteps * exponentStep = 6 (a quadratic, nearly).
constexpr double softestExponent = -1.0, exponentStep = 0.5;
constexpr int stiffnessSteps = 14;

// An object cell: where it lies on the grid, its value, its cross terms.
struct FitCell {
    std::size_t at = 0;
    int index[3] = {0, 0, 0};
    double cross[3] = {0.0, 0.0, 0.0};  // u_x u_y, u_x u_z, u_y u_z, u in [-1, 1]
    double value = 0.0;
};

// One axis's curve: its value at every index along the axis, and its
// degrees of freedom (the trace of its smoother).
struct Curve {
    std::vector<double> values;
    double freedom = 0.0;
};

// The penalty's differences: third, whose null space is the quadratics, so
// that the stiffest curves make the model the quadratic fit (the cross
// terms and a square along each axis), which a coil's rise towards the
// edges is; softer ones bend after bands.
constexpr int penaltyOrder = 3;
constexpr double penaltyDifference[penaltyOrder + 1] = {-1.0, 3.0, -3.0, 1.0};

// Solves (W + stiffness D'D) f = W m, D the third differences along the
// axis, a band matrix of penaltyOrder diagonals each side, by its LDL'
// factorisation; the freedom is the trace of (W + stiffness D'D)^-1 W, from
// the band of the inverse (Takahashi's recurrence, Z = D^-1 L^-1 + (I - L') Z
// from the last row up). False when the system is singular (too few indices
// with a weight to fix a quadratic).
bool smoothCurve(const std::vector<double>& weights, const std::vector<double>& means, double stiffness,
                 Curve& curve) {
    constexpr int b = penaltyOrder;
    const std::size_t n = weights.size();
    // band[k][i] = A(i, i + k); lower[k][i] = L(i + k, i); inverse[k][i] = Z(i, i + k); zero beyond the end.
    std::vector<double> band[b + 1], lower[b + 1], inverse[b + 1];
    for (int k = 0; k <= b; ++k) {
        band[k].assign(n + b, 0.0);
        lower[k].assign(n + b, 0.0);
        inverse[k].assign(n + b + 1, 0.0);
    }
    for (std::size_t i = 0; i < n; ++i) band[0][i] = weights[i];
    for (std::size_t r = 0; r + b < n; ++r)
        for (int p = 0; p <= b; ++p)
            for (int q = p; q <= b; ++q) band[q - p][r + p] += stiffness * penaltyDifference[p] * penaltyDifference[q];
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, band[0][i]);
    std::vector<double> diagonal(n);
    for (std::size_t i = 0; i < n; ++i) {
        double d = band[0][i];
        for (int k = 1; k <= b && k <= static_cast<int>(i); ++k) d -= lower[k][i - k] * lower[k][i - k] * diagonal[i - k];
        if (!(d > 1e-10 * largest)) return false;
        diagonal[i] = d;
        // L(j, i) for j = i + k: A(j, i) less the sum over m < i of L(j, m) L(i, m) D(m).
        for (int k = 1; k <= b; ++k) {
            double sum = band[k][i];
            for (int m = 1; m + k <= b && m <= static_cast<int>(i); ++m)
                sum -= lower[m + k][i - m] * lower[m][i - m] * diagonal[i - m];
            lower[k][i] = sum / d;
        }
    }
    std::vector<double>& f = curve.values;
    f.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double y = weights[i] * means[i];
        for (int k = 1; k <= b && k <= static_cast<int>(i); ++k) y -= lower[k][i - k] * f[i - k];
        f[i] = y;
    }
    for (std::size_t i = 0; i < n; ++i) f[i] /= diagonal[i];
    for (std::size_t i = n; i-- > 0;)
        for (int k = 1; k <= b && i + k < n; ++k) f[i] -= lower[k][i] * f[i + k];
    const auto inverseAt = [&](std::size_t p, std::size_t q) {
        const std::size_t low = std::min(p, q), offset = std::max(p, q) - low;
        return offset <= static_cast<std::size_t>(b) ? inverse[offset][low] : 0.0;
    };
    curve.freedom = 0.0;
    for (std::size_t i = n; i-- > 0;) {
        for (int k = b; k >= 1; --k) {
            double sum = 0.0;
            for (int m = 1; m <= b && i + m < n; ++m) sum += lower[m][i] * (i + k < n ? inverseAt(i + m, i + k) : 0.0);
            inverse[k][i] = -sum;
        }
        double sum = 0.0;
        for (int m = 1; m <= b && i + m < n; ++m) sum += lower[m][i] * inverse[m][i];
        inverse[0][i] = 1.0 / diagonal[i] - sum;
        curve.freedom += weights[i] * inverse[0][i];
    }
    return true;
}

// The additive model being fitted: a constant, one centred curve per axis
// in use, and the cross terms.
struct AdditiveModel {
    double constant = 0.0;
    Curve curves[3];
    bool curved[3] = {false, false, false};
    double cross[3] = {0.0, 0.0, 0.0};
    bool crossUsed[3] = {false, false, false};

    // The constant and the curves (but the one left out) at a cell.
    double curvesAt(const FitCell& cell, int leaveOutAxis = -1) const {
        double value = constant;
        for (int axis = 0; axis < 3; ++axis)
            if (curved[axis] && axis != leaveOutAxis)
                value += curves[axis].values[static_cast<std::size_t>(cell.index[axis])];
        return value;
    }
    double at(const FitCell& cell, int leaveOutAxis = -1) const {
        double value = curvesAt(cell, leaveOutAxis);
        for (int t = 0; t < 3; ++t)
            if (crossUsed[t]) value += cross[t] * cell.cross[t];
        return value;
    }
    double freedom(int leaveOutAxis) const {
        double total = 1.0;
        for (int t = 0; t < 3; ++t) total += crossUsed[t] ? 1.0 : 0.0;
        for (int axis = 0; axis < 3; ++axis)
            if (curved[axis] && axis != leaveOutAxis) total += curves[axis].freedom - 1.0;  // centred
        return total;
    }
};

// One backfitting step along an axis: the curve through the cells'
// residuals from the rest of the model, averaged over each plane, at the
// stiffness of least generalised cross-validation score, then centred.
// Where no stiffness gives a curve (an object in fewer than three planes of
// cells along the axis, too few to fix a quadratic) the axis has none: its
// planes are then one or two, and the constant and the cross terms serve.
void fitAxis(const CellGrid& grid, const std::vector<FitCell>& cells, const std::vector<double>& robustness,
             int axis, AdditiveModel& model) {
    const std::size_t n = static_cast<std::size_t>(grid.cells[axis]);
    std::vector<double> weights(n), sums(n), squares(n);
    double total = 0.0;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const double partial = cells[c].value - model.at(cells[c], axis);
        const auto i = static_cast<std::size_t>(cells[c].index[axis]);
        weights[i] += robustness[c];
        sums[i] += robustness[c] * partial;
        squares[i] += robustness[c] * partial * partial;
        total += robustness[c];
    }
    std::vector<double> means(n);
    double within = 0.0, weighted = 0.0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (weights[i] > 0.0) {
            means[i] = sums[i] / weights[i];
            within += std::max(0.0, squares[i] - sums[i] * means[i]);
            weighted += weights[i];
            ++used;
        }
    model.curved[axis] = false;
    if (used < 2) return;
    const double meanWeight = weighted / static_cast<double>(used);
    const double independent = total / cellsPerIndependentEstimate, others = model.freedom(axis);
    double bestScore = std::numeric_limits<double>::infinity();
    Curve best, curve;
    for (int step = 0; step <= stiffnessSteps; ++step) {
        const double stiffness = std::pow(10.0, softestExponent + step * exponentStep) * meanWeight;
        if (!smoothCurve(weights, means, stiffness, curve)) continue;
        double between = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double difference = means[i] - curve.values[i];
            between += weights[i] * difference * difference;
        }
        const double rest = independent - (others + curve.freedom - 1.0);
        if (!(rest > 0.0)) continue;
        const double score = independent * ((within + between) / cellsPerIndependentEstimate) / (rest * rest);
        if (score < bestScore) {
            bestScore = score;
            best = curve;
        }
    }
    if (best.values.empty()) return;
    double centre = 0.0;
    for (std::size_t i = 0; i < n; ++i) centre += weights[i] * best.values[i];
    centre /= weighted;
    for (double& v : best.values) v -= centre;
    model.curves[axis] = std::move(best);
    model.curved[axis] = true;
}

// The cross terms by least squares on the cells' residuals from the curves,
// then the constant as their weighted mean residual.
void fitCrossAndConstant(const std::vector<FitCell>& cells, const std::vector<double>& robustness,
                         AdditiveModel& model) {
    int terms[3], count = 0;
    for (int t = 0; t < 3; ++t)
        if (model.crossUsed[t]) terms[count++] = t;
    if (count > 0) {
        std::vector<double> matrix(static_cast<std::size_t>(count * count)), right(static_cast<std::size_t>(count));
        double scale = 0.0;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const double partial = cells[c].value - model.curvesAt(cells[c]);
            for (int r = 0; r < count; ++r) {
                for (int q = 0; q < count; ++q)
                    matrix[static_cast<std::size_t>(r * count + q)] +=
                        robustness[c] * cells[c].cross[terms[r]] * cells[c].cross[terms[q]];
                right[static_cast<std::size_t>(r)] += robustness[c] * cells[c].cross[terms[r]] * partial;
            }
            scale += robustness[c];
        }
        // The system in units of the cells' mean weight, so that the
        // solver's singularity test sees the geometry.
        if (scale > 0.0) {
            for (double& m : matrix) m /= scale;
            for (double& r : right) r /= scale;
        }
        std::vector<double> solution;
        if (scale > 0.0 && solveLinearSystem(matrix, right, count, solution))
            for (int t = 0; t < count; ++t) model.cross[terms[t]] = solution[static_cast<std::size_t>(t)];
    }
    double sum = 0.0, weight = 0.0;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        sum += robustness[c] * (cells[c].value - (model.at(cells[c]) - model.constant));
        weight += robustness[c];
    }
    if (weight > 0.0) model.constant = sum / weight;
}

// Tukey's biweight of each cell's residual, at 4.685 times its MAD.
void reweight(const std::vector<FitCell>& cells, const AdditiveModel& model, std::vector<double>& robustness) {
    std::vector<double> residuals(cells.size()), magnitudes(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
        residuals[c] = cells[c].value - model.at(cells[c]);
        magnitudes[c] = std::fabs(residuals[c]);
    }
    const double scale = 4.685 * median(magnitudes) / 0.6745;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const double t = scale > 0.0 ? residuals[c] / scale : 0.0;
        robustness[c] = std::fabs(t) < 1.0 ? (1.0 - t * t) * (1.0 - t * t) : 0.0;
    }
}

}  // namespace

bool fitObjectCellsAdditively(CellGrid& grid) {
    std::vector<FitCell> cells;
    for (int z = 0; z < grid.cells[2]; ++z)
        for (int y = 0; y < grid.cells[1]; ++y)
            for (int x = 0; x < grid.cells[0]; ++x) {
                const std::size_t at = grid.index(x, y, z);
                if (!grid.inObject[at]) continue;
                FitCell cell;
                cell.at = at;
                cell.index[0] = x;
                cell.index[1] = y;
                cell.index[2] = z;
                double u[3];
                for (int axis = 0; axis < 3; ++axis)
                    u[axis] = grid.cells[axis] > 1
                                  ? (2.0 * cell.index[axis] - (grid.cells[axis] - 1)) / (grid.cells[axis] - 1)
                                  : 0.0;
                cell.cross[0] = u[0] * u[1];
                cell.cross[1] = u[0] * u[2];
                cell.cross[2] = u[1] * u[2];
                cell.value = grid.value[at];
                cells.push_back(cell);
            }
    if (cells.size() < fewestCellsForAdditiveFit) return false;
    // The fit in units of a power of two near the cells' largest value, which
    // scales exactly: the squares of the cross-validation neither overflow
    // nor underflow at any scale of the samples, and the map follows the
    // samples' scale to the bit.
    double largest = 0.0;
    for (const FitCell& cell : cells) largest = std::max(largest, cell.value);
    int exponent = 0;
    std::frexp(largest, &exponent);
    for (FitCell& cell : cells) cell.value = std::ldexp(cell.value, -exponent);
    AdditiveModel model;
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int t = 0; t < 3; ++t) model.crossUsed[t] = grid.cells[pairs[t][0]] > 1 && grid.cells[pairs[t][1]] > 1;
    std::vector<double> robustness(cells.size(), 1.0);
    for (int round = 0; round < robustRounds; ++round) {
        if (round > 0) reweight(cells, model, robustness);
        fitCrossAndConstant(cells, robustness, model);
        for (int sweep = 0; sweep < backfittingSweeps; ++sweep) {
            for (int axis = 0; axis < 3; ++axis)
                if (grid.cells[axis] > 1) fitAxis(grid, cells, robustness, axis, model);
            fitCrossAndConstant(cells, robustness, model);
        }
    }
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const FitCell& cell : cells) {
        low = std::min(low, cell.value);
        high = std::max(high, cell.value);
    }
    for (const FitCell& cell : cells) grid.value[cell.at] = std::ldexp(std::clamp(model.at(cell), low, high), exponent);
    return true;
}

}  // namespace blocknlm::noiseMapCells
