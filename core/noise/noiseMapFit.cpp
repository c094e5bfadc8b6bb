// The fits and the smoothing of a noise map's cells (noiseMapCells.h).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/noise/haarBlocks.h"
#include "core/noise/noiseMapCells.h"

namespace blocknlm::noiseMapCells {

using haarBlocks::median;

namespace {

// The fit's degree drops while the object has fewer cells than this for
// each term; and the rounds of its reweighting.
constexpr int fitCellsPerTerm = 4;
constexpr int fitIterations = 4;

}  // namespace

// The weighted linear fit of the values of a cell's 3x3x3 neighbourhood,
// by the coefficients each came from, taken at the cell's centre: the
// weighted mean where the neighbourhood is whole and even, and where it is
// one-sided (a cell on a face or at a corner of the grid) the value the
// gradient leads to, where the mean would lag a sigma that rises towards the
// volume's corners (by some 4 % at the corners of a sigma that rises 5.5
// times from the centre). False when the neighbourhood does not span every
// axis of the grid (then the mean serves); the fit stays within half the
// neighbourhood's span of its values.
bool linearFitAtCentre(const CellGrid& grid, int x, int y, int z, double& fitted) {
    const int centre[3] = {x, y, z};
    int terms = 1, axisTerm[3] = {-1, -1, -1};
    for (int axis = 0; axis < 3; ++axis)
        if (grid.cells[axis] > 1) axisTerm[axis] = terms++;
    std::vector<double> matrix(static_cast<std::size_t>(terms * terms)), right(static_cast<std::size_t>(terms));
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (int k = std::max(0, z - 1); k <= std::min(grid.cells[2] - 1, z + 1); ++k)
        for (int j = std::max(0, y - 1); j <= std::min(grid.cells[1] - 1, y + 1); ++j)
            for (int i = std::max(0, x - 1); i <= std::min(grid.cells[0] - 1, x + 1); ++i) {
                const std::size_t from = grid.index(i, j, k);
                const double w = grid.weight[from];
                if (!(w > 0.0)) continue;
                const int at[3] = {i, j, k};
                double u[4] = {1.0, 0.0, 0.0, 0.0};
                for (int axis = 0; axis < 3; ++axis)
                    if (axisTerm[axis] > 0) u[axisTerm[axis]] = at[axis] - centre[axis];
                for (int r = 0; r < terms; ++r) {
                    for (int q = 0; q < terms; ++q) matrix[static_cast<std::size_t>(r * terms + q)] += w * u[r] * u[q];
                    right[static_cast<std::size_t>(r)] += w * u[r] * grid.value[from];
                }
                lowest = std::min(lowest, grid.value[from]);
                highest = std::max(highest, grid.value[from]);
            }
    // The weights are counts of coefficients: scale the system so that the
    // solver's singularity test sees the geometry, not the counts.
    const double scale = matrix[0];
    if (!(scale > 0.0)) return false;
    for (double& m : matrix) m /= scale;
    for (double& r : right) r /= scale;
    std::vector<double> solution;
    if (!solveLinearSystem(matrix, right, terms, solution)) return false;
    const double margin = (highest - lowest) / 2.0;
    fitted = std::clamp(solution[0], lowest - margin, highest + margin);
    return fitted > 0.0;
}

// The weighted mean of the 3x3x3 neighbourhood of every cell outside the
// object, by the coefficients each value came from: it carries the object's
// sigma across its edge into air and the rings the object skips (fluid, bone)
// and smooths the air's own estimates. A cell whose neighbourhood holds no
// value keeps weight 0. Object cells keep their fitted values. The cells
// that linearAt marks (the air away from the object) take the linear fit of
// their neighbourhood instead (linearFitAtCentre).
void smoothOutsideObject(CellGrid& grid, const std::vector<unsigned char>* linearAt) {
    std::vector<double> value = grid.value, weight = grid.weight;
    for (int z = 0; z < grid.cells[2]; ++z)
        for (int y = 0; y < grid.cells[1]; ++y)
            for (int x = 0; x < grid.cells[0]; ++x) {
                const std::size_t at = grid.index(x, y, z);
                if (grid.inObject[at]) continue;
                double sum = 0.0, total = 0.0;
                forEachNeighbour(grid, x, y, z, [&](std::size_t from) {
                    sum += grid.weight[from] * grid.value[from];
                    total += grid.weight[from];
                });
                value[at] = total > 0.0 ? sum / total : 0.0;
                weight[at] = total;
                double fitted = 0.0;
                if (total > 0.0 && linearAt && (*linearAt)[at] && linearFitAtCentre(grid, x, y, z, fitted))
                    value[at] = fitted;
            }
    grid.value = std::move(value);
    grid.weight = std::move(weight);
}

namespace {

// The terms of the smooth fit at a cell: 1, then x, y, z, then x^2, y^2, z^2,
// then xy, xz, yz, in cell coordinates scaled to [-1, 1], each only along the
// axes with enough cells for it and up to the degree given (0, 1 or 2).
int fitTerms(const CellGrid& grid, int degree, int x, int y, int z, double* terms) {
    const int coordinate[3] = {x, y, z};
    double u[3];
    for (int axis = 0; axis < 3; ++axis)
        u[axis] = grid.cells[axis] > 1
                      ? (2.0 * coordinate[axis] - (grid.cells[axis] - 1)) / (grid.cells[axis] - 1)
                      : 0.0;
    int count = 0;
    terms[count++] = 1.0;
    if (degree < 1) return count;
    for (int axis = 0; axis < 3; ++axis)
        if (grid.cells[axis] > 1) terms[count++] = u[axis];
    if (degree < 2) return count;
    for (int axis = 0; axis < 3; ++axis)
        if (grid.cells[axis] > 2) terms[count++] = u[axis] * u[axis];
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b)
            if (grid.cells[a] > 1 && grid.cells[b] > 1) terms[count++] = u[a] * u[b];
    return count;
}

}  // namespace

bool solveLinearSystem(std::vector<double> matrix, std::vector<double> right, int n, std::vector<double>& solution) {
    for (int column = 0; column < n; ++column) {
        int pivot = column;
        for (int row = column + 1; row < n; ++row)
            if (std::fabs(matrix[row * n + column]) > std::fabs(matrix[pivot * n + column])) pivot = row;
        if (!(std::fabs(matrix[pivot * n + column]) > 1e-12)) return false;
        if (pivot != column) {
            for (int c = 0; c < n; ++c) std::swap(matrix[column * n + c], matrix[pivot * n + c]);
            std::swap(right[column], right[pivot]);
        }
        for (int row = column + 1; row < n; ++row) {
            const double factor = matrix[row * n + column] / matrix[column * n + column];
            for (int c = column; c < n; ++c) matrix[row * n + c] -= factor * matrix[column * n + c];
            right[row] -= factor * right[column];
        }
    }
    solution.assign(static_cast<std::size_t>(n), 0.0);
    for (int row = n - 1; row >= 0; --row) {
        double sum = right[row];
        for (int c = row + 1; c < n; ++c) sum -= matrix[row * n + c] * solution[static_cast<std::size_t>(c)];
        solution[static_cast<std::size_t>(row)] = sum / matrix[row * n + row];
    }
    return true;
}

// Replaces the object cells' values with a smooth fit of them: the additive
// fit where the object has the cells for it (noiseMapAdditive.cpp), else a
// quadratic in the cell coordinates (linear or constant where there are fewer than
// fitCellsPerTerm cells a term), by least squares reweighted with Tukey's
// biweight so that cells on tissue edges, whose coefficients the edge
// inflates, drop out. A coil's sigma varies smoothly across the head, and a
// smoothing window wide enough to quieten the cells' own noise flattens a
// sigma that rises 2.5 times to the edge (by 12 % at the centre and 15 % at
// the edge on the phantom); the fit follows it. The fitted values stay
// within the range of the cells' own.
void fitObjectCells(CellGrid& grid) {
    if (fitObjectCellsAdditively(grid)) return;
    std::vector<std::size_t> objectCells;
    for (std::size_t c = 0; c < grid.count(); ++c)
        if (grid.inObject[c]) objectCells.push_back(c);
    if (objectCells.empty()) return;
    double terms[10];
    int degree = 2, termCount = 0;
    for (; degree > 0; --degree) {
        termCount = fitTerms(grid, degree, 0, 0, 0, terms);
        if (objectCells.size() >= static_cast<std::size_t>(fitCellsPerTerm * termCount)) break;
    }
    termCount = fitTerms(grid, degree, 0, 0, 0, terms);
    const auto coordinates = [&](std::size_t c, int& x, int& y, int& z) {
        x = static_cast<int>(c % static_cast<std::size_t>(grid.cells[0]));
        y = static_cast<int>(c / static_cast<std::size_t>(grid.cells[0]) % static_cast<std::size_t>(grid.cells[1]));
        z = static_cast<int>(c / (static_cast<std::size_t>(grid.cells[0]) * static_cast<std::size_t>(grid.cells[1])));
    };
    const auto fitted = [&](const std::vector<double>& coefficients, std::size_t c) {
        int x, y, z;
        coordinates(c, x, y, z);
        fitTerms(grid, degree, x, y, z, terms);
        double value = 0.0;
        for (int t = 0; t < termCount; ++t) value += coefficients[static_cast<std::size_t>(t)] * terms[t];
        return value;
    };
    std::vector<double> robustness(objectCells.size(), 1.0), coefficients, residuals(objectCells.size());
    for (int iteration = 0; iteration < fitIterations; ++iteration) {
        std::vector<double> matrix(static_cast<std::size_t>(termCount * termCount)), right(static_cast<std::size_t>(termCount));
        for (std::size_t i = 0; i < objectCells.size(); ++i) {
            int x, y, z;
            coordinates(objectCells[i], x, y, z);
            fitTerms(grid, degree, x, y, z, terms);
            for (int r = 0; r < termCount; ++r) {
                for (int q = 0; q < termCount; ++q) matrix[static_cast<std::size_t>(r * termCount + q)] += robustness[i] * terms[r] * terms[q];
                right[static_cast<std::size_t>(r)] += robustness[i] * terms[r] * grid.value[objectCells[i]];
            }
        }
        if (!solveLinearSystem(matrix, right, termCount, coefficients)) return;  // the cells keep their own values
        for (std::size_t i = 0; i < objectCells.size(); ++i)
            residuals[i] = grid.value[objectCells[i]] - fitted(coefficients, objectCells[i]);
        std::vector<double> magnitudes(residuals.size());
        for (std::size_t i = 0; i < residuals.size(); ++i) magnitudes[i] = std::fabs(residuals[i]);
        const double scale = 4.685 * median(magnitudes) / 0.6745;
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            const double t = scale > 0.0 ? residuals[i] / scale : 0.0;
            robustness[i] = std::fabs(t) < 1.0 ? (1.0 - t * t) * (1.0 - t * t) : 0.0;
        }
    }
    const auto [lowest, highest] = std::minmax_element(objectCells.begin(), objectCells.end(),
                                                       [&](std::size_t a, std::size_t b) { return grid.value[a] < grid.value[b]; });
    const double low = grid.value[*lowest], high = grid.value[*highest];
    for (std::size_t c : objectCells) grid.value[c] = std::clamp(fitted(coefficients, c), low, high);
}

}  // namespace blocknlm::noiseMapCells
