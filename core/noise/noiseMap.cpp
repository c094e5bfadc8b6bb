#include "core/noise/noiseMap.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "core/noise/haarBlocks.h"

namespace blocknlm {

using namespace haarBlocks;

namespace {

// Air is dark: a block of air has a mean of 1.25 sigma of its own, and a
// coil's sigma stays within about 3 times the global one. A brighter block
// of the background holds two tissues (dark bone beside fluid) whose samples
// together can mimic the moments of noise.
constexpr double darkestAirFactor = 4.0;

// Below this ratio, a block is one bright voxel among noise (the edge of the
// head cutting a corner): 99 % of Rayleigh blocks lie above it.
constexpr double lowestRayleighBlockRatio = 0.6;

// The largest mean ratio of squared block mean to block mean of squares
// that a cell of air may have (see estimateAirCells).
constexpr double rayleighBlockRatio = 0.84;

// The fit's degree drops while the object has fewer cells than this for
// each term; and the rounds of its reweighting.
constexpr int fitCellsPerTerm = 4;
constexpr int fitIterations = 4;

// The map never strays beyond this factor of the global estimate either way:
// a cell so far from it holds an artefact, not noise.
constexpr double largestFactorFromGlobal = 10.0;

// The cells of one map and what each holds while it is made.
struct CellGrid {
    int cells[3] = {1, 1, 1};
    std::vector<double> value, weight;
    std::vector<unsigned char> inObject;  // the cell has an object estimate of its own

    std::size_t count() const { return inObject.size(); }
    std::size_t index(int x, int y, int z) const {
        return (static_cast<std::size_t>(z) * cells[1] + y) * cells[0] + x;
    }
};

// The rounds of the air's estimate (see estimateAir): the second follows a
// sigma that rises 4.4 times the global one at the corners; a third changes
// it by less than 0.5 %.
constexpr int airRounds = 3;

// The fewest coefficients a cell needs for an estimate of its own: a quarter
// of its blocks (4 along each axis in use, fewer along an axis of fewer
// blocks: a slab 2 or 3 voxels deep has one layer of them), at least 1.
std::size_t fewestCellCoefficients(const BlockShape& shape) {
    std::size_t blocks = 1;
    for (int axis = 0; axis < 3; ++axis) blocks *= static_cast<std::size_t>(std::min(4, shape.grid[axis]));
    return std::max<std::size_t>(1, blocks / 4);
}

// visit(neighbour) for every cell of the 3x3x3 neighbourhood of cell (x, y,
// z) that lies in the grid, in grid order.
template <class Visit>
void forEachNeighbour(const CellGrid& grid, int x, int y, int z, Visit visit) {
    for (int k = std::max(0, z - 1); k <= std::min(grid.cells[2] - 1, z + 1); ++k)
        for (int j = std::max(0, y - 1); j <= std::min(grid.cells[1] - 1, y + 1); ++j)
            for (int i = std::max(0, x - 1); i <= std::min(grid.cells[0] - 1, x + 1); ++i) visit(grid.index(i, j, k));
}

// The |detail| of each cell's object blocks away from edges, and the sum of
// their means; a block is on an edge at the bound of its cell.
struct CellDetails {
    std::vector<std::vector<double>> details;
    std::vector<double> sums;
};

CellDetails gatherCellDetails(const BlockShape& shape, const BlockStatistics& statistics, const ObjectChoice& object,
                              const CellGrid& grid, const std::vector<double>& bounds) {
    CellDetails cells{std::vector<std::vector<double>>(grid.count()), std::vector<double>(grid.count())};
    for (int z = 0; z < shape.grid[2]; ++z)
        for (int y = 0; y < shape.grid[1]; ++y)
            for (int x = 0; x < shape.grid[0]; ++x) {
                const std::size_t block = static_cast<std::size_t>(z * shape.step[2] + y * shape.step[1] + x);
                const double mean = statistics.means[block];
                if (!object.contains(block, mean)) continue;
                const std::size_t cell = grid.index(x / 4, y / 4, z / 4);
                const int coordinate[3] = {x, y, z};
                if (!isHomogeneous(statistics, shape, coordinate, block, bounds[cell])) continue;
                cells.details[cell].push_back(std::fabs(statistics.details[block]));
                cells.sums[cell] += mean;
            }
    return cells;
}

// The MAD of the coefficients of a cell's neighbourhood, pooled: a median
// over some thousand coefficients, which a few edge blocks left in one cell
// do not move. Sets count to the coefficients pooled and signal to their mean.
double pooledMad(const CellGrid& grid, const CellDetails& cells, int x, int y, int z, std::vector<double>& pool,
                 double& signal) {
    pool.clear();
    double sum = 0.0;
    forEachNeighbour(grid, x, y, z, [&](std::size_t from) {
        pool.insert(pool.end(), cells.details[from].begin(), cells.details[from].end());
        sum += cells.sums[from];
    });
    if (pool.empty()) return 0.0;
    signal = sum / static_cast<double>(pool.size());
    return median(pool) / 0.6745;
}

// Each cell's MAD estimate over the object blocks of its neighbourhood away
// from edges, for every cell with enough object coefficients of its own. The
// first round leaves out the blocks on an edge at the global sigma, the
// second at the neighbourhood's sigma of the first round.
void estimateObjectCells(const BlockShape& shape, const BlockStatistics& statistics, const ObjectChoice& object,
                         const MadEstimate& mad, bool rician, CellGrid& grid) {
    const std::size_t fewest = fewestCellCoefficients(shape);
    std::vector<double> bounds(grid.count(), edgeFactor(shape.axes) * mad.sigma);
    std::vector<double> pool;
    for (int round = 0; round < 2; ++round) {
        const CellDetails cells = gatherCellDetails(shape, statistics, object, grid, bounds);
        std::vector<double> next = bounds;
        for (int z = 0; z < grid.cells[2]; ++z)
            for (int y = 0; y < grid.cells[1]; ++y)
                for (int x = 0; x < grid.cells[0]; ++x) {
                    const std::size_t at = grid.index(x, y, z);
                    if (cells.details[at].size() < fewest) continue;
                    double signal = 0.0;
                    const double magnitudeSigma = pooledMad(grid, cells, x, y, z, pool, signal);
                    if (!(magnitudeSigma > 0.0)) continue;
                    if (round == 0) {
                        next[at] = edgeFactor(shape.axes) * magnitudeSigma;
                        continue;
                    }
                    grid.value[at] = rician ? ricianCorrectedSigma(magnitudeSigma, signal) : magnitudeSigma;
                    grid.weight[at] = static_cast<double>(pool.size());
                    grid.inObject[at] = 1;
                }
        bounds = std::move(next);
    }
}

// Whether a block and its neighbours along every axis are usable and
// outside the object: air away from the object's edge.
bool isAwayFromObject(const BlockStatistics& statistics, const BlockShape& shape, const ObjectChoice& object,
                      const int coordinate[3], std::size_t block) {
    const auto outside = [&](std::size_t b) {
        return !std::isnan(statistics.means[b]) && !object.contains(b, statistics.means[b]);
    };
    if (!outside(block)) return false;
    for (int axis = 0; axis < 3; ++axis) {
        const auto step = static_cast<std::size_t>(shape.step[axis]);
        if (coordinate[axis] > 0 && !outside(block - step)) return false;
        if (coordinate[axis] + 1 < shape.grid[axis] && !outside(block + step)) return false;
    }
    return true;
}

// The Rayleigh estimate of every cell without an object estimate, from its
// air blocks; blocks of exact zeros (a background set to 0 by another tool)
// hold no noise and are left out. A block of 8 Rayleigh samples has a ratio
// of its squared mean to its mean of squares of 0.81 on average
// (E[mean^2] / E[x^2] = (pi/2 + (4 - pi)/16) / 2), and a block of any signal
// more (0.85 at an SNR of 1, 0.95 at 3): a cell whose blocks average beyond
// rayleighBlockRatio holds signal, not air, even where its blocks of
// different signals would mimic the moments of noise together.
void estimateAirCells(const BlockShape& shape, const BlockStatistics& statistics, const ObjectChoice& object,
                      const std::vector<double>& localSigma, CellGrid& grid) {
    const std::size_t fewest = fewestCellCoefficients(shape);
    std::vector<double> ratios(grid.count()), squares(grid.count()), counts(grid.count());
    for (int z = 0; z < shape.grid[2]; ++z)
        for (int y = 0; y < shape.grid[1]; ++y)
            for (int x = 0; x < shape.grid[0]; ++x) {
                const std::size_t cell = grid.index(x / 4, y / 4, z / 4);
                if (grid.inObject[cell]) continue;
                const std::size_t block = static_cast<std::size_t>(z * shape.step[2] + y * shape.step[1] + x);
                const int coordinate[3] = {x, y, z};
                const double meanSquare = statistics.meanSquares[block], mean = statistics.means[block];
                if (!(meanSquare > 0.0) || !isAwayFromObject(statistics, shape, object, coordinate, block)) continue;
                const double ratio = mean * mean / meanSquare;
                if (!(ratio >= lowestRayleighBlockRatio) || !(mean < darkestAirFactor * localSigma[cell])) continue;
                ratios[cell] += ratio;
                squares[cell] += meanSquare;
                counts[cell] += 1.0;
            }
    for (std::size_t cell = 0; cell < grid.count(); ++cell) {
        if (grid.inObject[cell] || counts[cell] < static_cast<double>(fewest)) continue;
        if (!(ratios[cell] / counts[cell] <= rayleighBlockRatio)) continue;
        grid.value[cell] = std::sqrt(squares[cell] / counts[cell] / 2.0);
        grid.weight[cell] = counts[cell];
    }
}

bool solveLinear(std::vector<double> matrix, std::vector<double> right, int n, std::vector<double>& solution);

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
    if (!solveLinear(matrix, right, terms, solution)) return false;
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
void smoothOutsideObject(CellGrid& grid, const std::vector<unsigned char>* linearAt = nullptr) {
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

// Solves the n x n system matrix * solution = right (matrix row by row) by
// Gaussian elimination with partial pivoting; false when it is singular.
bool solveLinear(std::vector<double> matrix, std::vector<double> right, int n, std::vector<double>& solution) {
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

// Replaces the object cells' values with a smooth fit of them: a quadratic
// in the cell coordinates (linear or constant where there are fewer than
// fitCellsPerTerm cells a term), by least squares reweighted with Tukey's
// biweight so that cells on tissue edges, whose coefficients the edge
// inflates, drop out. A coil's sigma varies smoothly across the head, and a
// smoothing window wide enough to quieten the cells' own noise flattens a
// sigma that rises 2.5 times to the edge (by 12 % at the centre and 15 % at
// the edge on the phantom); the fit follows it. The fitted values stay
// within the range of the cells' own.
void fitObjectCells(CellGrid& grid) {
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
        if (!solveLinear(matrix, right, termCount, coefficients)) return;  // the cells keep their own values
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

// Fills every cell without a value, a ring at a time outwards, with the mean
// of its neighbours that had one the ring before; returns the cells filled.
// A ring is the unknown neighbours of the cells the ring before filled (a
// cell beside an older known one would have been filled with it), so each
// ring costs its own cells, not the grid's.
long long fillCells(CellGrid& grid) {
    long long filled = 0;
    std::vector<unsigned char> known(grid.count()), queued(grid.count());
    std::vector<std::size_t> frontier, ring;
    for (std::size_t c = 0; c < grid.count(); ++c)
        if ((known[c] = grid.weight[c] > 0.0)) frontier.push_back(c);
    const auto coordinates = [&](std::size_t c, int& x, int& y, int& z) {
        x = static_cast<int>(c % static_cast<std::size_t>(grid.cells[0]));
        y = static_cast<int>(c / static_cast<std::size_t>(grid.cells[0]) % static_cast<std::size_t>(grid.cells[1]));
        z = static_cast<int>(c / (static_cast<std::size_t>(grid.cells[0]) * static_cast<std::size_t>(grid.cells[1])));
    };
    while (!frontier.empty()) {
        ring.clear();
        for (std::size_t from : frontier) {
            int x, y, z;
            coordinates(from, x, y, z);
            forEachNeighbour(grid, x, y, z, [&](std::size_t at) {
                if (known[at] || queued[at]) return;
                queued[at] = 1;
                ring.push_back(at);
            });
        }
        // Each value from the cells known before this ring, summed in grid
        // order as the whole-grid sweep sums them.
        for (std::size_t at : ring) {
            int x, y, z;
            coordinates(at, x, y, z);
            double sum = 0.0;
            int count = 0;
            forEachNeighbour(grid, x, y, z, [&](std::size_t from) {
                if (!known[from]) return;
                sum += grid.value[from];
                ++count;
            });
            grid.value[at] = sum / count;
        }
        for (std::size_t at : ring) known[at] = 1;
        filled += static_cast<long long>(ring.size());
        frontier.swap(ring);
    }
    return filled;
}

// Whether each cell or one of its neighbours holds a block of the object:
// the dark blocks beside the head's edge are as often skin, bone or fluid
// as air, and keep the bound at the global sigma.
std::vector<unsigned char> cellsNearObject(const BlockShape& shape, const BlockStatistics& statistics,
                                           const ObjectChoice& object, const CellGrid& grid) {
    std::vector<unsigned char> holds(grid.count()), near(grid.count());
    for (int z = 0; z < shape.grid[2]; ++z)
        for (int y = 0; y < shape.grid[1]; ++y)
            for (int x = 0; x < shape.grid[0]; ++x) {
                const std::size_t block = static_cast<std::size_t>(z * shape.step[2] + y * shape.step[1] + x);
                if (object.contains(block, statistics.means[block])) holds[grid.index(x / 4, y / 4, z / 4)] = 1;
            }
    for (int z = 0; z < grid.cells[2]; ++z)
        for (int y = 0; y < grid.cells[1]; ++y)
            for (int x = 0; x < grid.cells[0]; ++x)
                forEachNeighbour(grid, x, y, z, [&](std::size_t from) {
                    if (holds[from]) near[grid.index(x, y, z)] = 1;
                });
    return near;
}

// The air cells' estimates, in rounds: air is dark, darker than
// darkestAirFactor times the noise around it, but a coil's sigma rises
// towards the corners of the volume past any fixed multiple of the global
// sigma (5.5 times the centre's at the corners of a sigma that rises 2.5
// times to the head's edge), where a bound at the global sigma drops the
// blocks of the noisiest air and keeps the darkest of the rest, which
// biases their moment low. The first round bounds the blocks at the
// global sigma; each round after it at the map the round before made
// (smoothed and filled, never below the global sigma), which follows the
// air's sigma outwards. Returns the grid with the last round's air cells,
// not yet smoothed.
CellGrid estimateAir(const BlockShape& shape, const BlockStatistics& statistics, const ObjectChoice& object,
                     double globalSigma, const CellGrid& objectGrid, const std::vector<unsigned char>& awayFromObject) {
    std::vector<double> localSigma(objectGrid.count(), globalSigma);
    CellGrid grid = objectGrid;
    for (int round = 0;; ++round) {
        grid = objectGrid;
        estimateAirCells(shape, statistics, object, localSigma, grid);
        if (round + 1 == airRounds) return grid;
        CellGrid provisional = grid;
        smoothOutsideObject(provisional, &awayFromObject);
        fillCells(provisional);
        for (std::size_t c = 0; c < grid.count(); ++c)
            if (awayFromObject[c] && (provisional.weight[c] > 0.0 || provisional.value[c] > 0.0))
                localSigma[c] = std::clamp(provisional.value[c], globalSigma, largestFactorFromGlobal * globalSigma);
    }
}

// The object cells' range and spread.
void describeObject(const CellGrid& grid, NoiseMapEstimate& result) {
    std::vector<double> values;
    for (std::size_t c = 0; c < grid.count(); ++c)
        if (grid.inObject[c]) values.push_back(result.map.sigma[c]);
    result.objectCells = static_cast<long long>(values.size());
    if (values.empty()) return;
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    result.objectLowest = *lowest;
    result.objectHighest = *highest;
    if (!result.spreadJudged()) return;
    std::sort(values.begin(), values.end());
    const double last = static_cast<double>(values.size() - 1);
    const double low = values[static_cast<std::size_t>(std::floor(0.1 * last))];
    const double high = values[static_cast<std::size_t>(std::ceil(0.9 * last))];
    result.spread = high / low;
}

void buildMap(const BlockShape& shape, const BlockStatistics& statistics, const ObjectChoice& object,
              const MadEstimate& mad, bool rician, bool withAir, Extents volume, NoiseMapEstimate& result) {
    CellGrid grid;
    noiseMapCellCounts(volume, grid.cells);
    const std::size_t cellCount = static_cast<std::size_t>(grid.cells[0]) * grid.cells[1] * grid.cells[2];
    grid.value.assign(cellCount, 0.0);
    grid.weight.assign(cellCount, 0.0);
    grid.inObject.assign(cellCount, 0);
    estimateObjectCells(shape, statistics, object, mad, rician, grid);
    fitObjectCells(grid);
    // The air's thresholds hold for blocks of 8 samples: a slice's blocks of
    // 4 or a line's of 2 would pass pure noise as often as not.
    std::vector<unsigned char> awayFromObject;
    if (withAir && shape.axes == 3) {
        awayFromObject = cellsNearObject(shape, statistics, object, grid);
        for (unsigned char& away : awayFromObject) away = !away;
        grid = estimateAir(shape, statistics, object, result.global.sigma, grid, awayFromObject);
    }
    std::vector<unsigned char> harderAir(awayFromObject.size());
    for (std::size_t c = 0; c < cellCount; ++c)
        if (grid.weight[c] > 0.0 && !grid.inObject[c]) {
            ++result.airCells;
            if (!harderAir.empty()) harderAir[c] = awayFromObject[c];
        }
    smoothOutsideObject(grid, awayFromObject.empty() ? nullptr : &awayFromObject);
    result.filledCells = fillCells(grid);
    // The air away from the object is filtered harder (noiseMapAirFactor),
    // where its own moments are those of noise: an exactly zero background
    // stays zero whatever the map.
    for (std::size_t c = 0; c < harderAir.size(); ++c)
        if (harderAir[c]) grid.value[c] *= noiseMapAirFactor;
    const double sigma = result.global.sigma;
    // Positive and finite at any scale: a quarter of the largest double at
    // most, so that interpolating between two cells cannot overflow.
    const double lowestValue = std::max(sigma / largestFactorFromGlobal, std::numeric_limits<double>::min());
    const double highestValue = std::min(sigma * largestFactorFromGlobal, std::numeric_limits<double>::max() / 4.0);
    for (std::size_t c = 0; c < cellCount; ++c) {
        // No cell anywhere had an estimate: the global one throughout.
        const double value = grid.weight[c] > 0.0 || result.filledCells > 0 ? grid.value[c] : sigma;
        grid.value[c] = std::clamp(value > 0.0 && std::isfinite(value) ? value : sigma, lowestValue, highestValue);
    }
    result.map.volume = volume;
    std::copy(grid.cells, grid.cells + 3, result.map.cells);
    result.map.sigma = std::move(grid.value);
    const auto [lowest, highest] = std::minmax_element(result.map.sigma.begin(), result.map.sigma.end());
    result.lowest = *lowest;
    result.highest = *highest;
    describeObject(grid, result);
}

}  // namespace

NoiseMap::AxisWeights NoiseMap::weightsAlong(int axis, int i) const {
    const double position = (i + 0.5) / noiseMapCellEdge - 0.5;
    const int count = cells[axis];
    AxisWeights weights;
    if (count == 1 || !(position > 0.0)) return weights;
    if (position >= count - 1) {
        weights.low = weights.high = count - 1;
        return weights;
    }
    weights.low = static_cast<int>(position);
    weights.high = weights.low + 1;
    weights.fraction = position - weights.low;
    return weights;
}

double NoiseMap::alongYZ(int i, const AxisWeights& wy, const AxisWeights& wz) const {
    const auto cell = [&](int j, int k) { return sigma[(static_cast<std::size_t>(k) * cells[1] + j) * cells[0] + i]; };
    const auto alongZ = [&](int j) { return cell(j, wz.low) * (1.0 - wz.fraction) + cell(j, wz.high) * wz.fraction; };
    return alongZ(wy.low) * (1.0 - wy.fraction) + alongZ(wy.high) * wy.fraction;
}

double NoiseMap::at(const AxisWeights& wx, const AxisWeights& wy, const AxisWeights& wz) const {
    return alongYZ(wx.low, wy, wz) * (1.0 - wx.fraction) + alongYZ(wx.high, wy, wz) * wx.fraction;
}

void noiseMapCellCounts(Extents volume, int cells[3]) {
    const int extent[3] = {volume.nx, volume.ny, volume.nz};
    // A cell spans 4 Haar blocks of 2 voxels along every axis in use; the
    // last voxel of an odd extent lies in no block and takes the last cell.
    for (int axis = 0; axis < 3; ++axis) cells[axis] = extent[axis] >= 2 ? (extent[axis] / 2 + 3) / 4 : 1;
}

NoiseMapEstimate estimateNoiseMap(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                                  const ObjectReader* object) {
    NoiseMapEstimate result;
    // The Rayleigh moment measures the noise of magnitude data only, and
    // with a mask the map is the mask's alone.
    const bool withAir = rician && object == nullptr;
    result.global = estimateNoiseAndThen(
        planes, nx, ny, nz, rician, object, withAir,
        [&](const BlockShape& shape, const BlockStatistics& statistics, const ObjectChoice& choice,
            const MadEstimate& mad, const NoiseEstimate& global) {
            result.global = global;
            buildMap(shape, statistics, choice, mad, rician, withAir, Extents{nx, ny, nz}, result);
        });
    return result;
}

NoiseMapEstimate estimateNoiseMap(const double* samples, int nx, int ny, int nz, bool rician) {
    const std::size_t plane = static_cast<std::size_t>(nx > 0 ? nx : 0) * static_cast<std::size_t>(ny > 0 ? ny : 0);
    return estimateNoiseMap([&](int firstPlane, int) { return samples + static_cast<std::size_t>(firstPlane) * plane; },
                            nx, ny, nz, rician);
}

NoiseMapCells noiseMapFromCells(Extents volume, const int cells[3], std::vector<double> sigma) {
    NoiseMapCells result;
    int expected[3];
    noiseMapCellCounts(volume, expected);
    if (cells[0] != expected[0] || cells[1] != expected[1] || cells[2] != expected[2]) {
        result.failure = "its cells are " + std::to_string(cells[0]) + "x" + std::to_string(cells[1]) + "x" +
                         std::to_string(cells[2]) + ", but a volume of " + std::to_string(volume.nx) + "x" +
                         std::to_string(volume.ny) + "x" + std::to_string(volume.nz) + " voxels has " +
                         std::to_string(expected[0]) + "x" + std::to_string(expected[1]) + "x" +
                         std::to_string(expected[2]);
        return result;
    }
    if (sigma.size() != static_cast<std::size_t>(cells[0]) * cells[1] * cells[2]) {
        result.failure = "it holds " + std::to_string(sigma.size()) + " values for " +
                         std::to_string(static_cast<long long>(cells[0]) * cells[1] * cells[2]) + " cells";
        return result;
    }
    const auto shown = [](double value) {
        char text[32];
        return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
    };
    for (double value : sigma)
        if (!(value > 0.0) || !std::isfinite(value)) {
            result.failure = "its values must be positive and finite, and one is " + shown(value);
            return result;
        }
    // A map estimateNoiseMap makes keeps every cell within
    // largestFactorFromGlobal of the global estimate either way, and below a
    // quarter of the largest double: cells further apart are no such map,
    // and would scale the samples out of the filter's range.
    const auto [lowest, highest] = std::minmax_element(sigma.begin(), sigma.end());
    if (*highest > std::numeric_limits<double>::max() / 4.0) {
        result.failure = "its values must be at most a quarter of the largest double, and one is " + shown(*highest);
        return result;
    }
    if (*highest > *lowest * largestFactorFromGlobal * largestFactorFromGlobal) {
        result.failure = "its values lie within a factor of " + shown(largestFactorFromGlobal) +
                         " of the global sigma either way, so they span at most " +
                         shown(largestFactorFromGlobal * largestFactorFromGlobal) + " times, but these span from " +
                         shown(*lowest) + " to " + shown(*highest);
        return result;
    }
    result.map.volume = volume;
    std::copy(cells, cells + 3, result.map.cells);
    result.map.sigma = std::move(sigma);
    return result;
}

}  // namespace blocknlm
