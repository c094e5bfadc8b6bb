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
#include "core/noise/noiseMapCells.h"

namespace blocknlm {

using namespace haarBlocks;
using namespace noiseMapCells;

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

// The map never strays beyond this factor of the global estimate either way:
// a cell so far from it holds an artefact, not noise.
constexpr double largestFactorFromGlobal = 10.0;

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
                if (!object.containsTissue(block, mean)) continue;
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

// Whether each cell or one of its neighbours holds a block for which
// holds(block, mean) is true.
template <class Holds>
std::vector<unsigned char> cellsNear(const BlockShape& shape, const BlockStatistics& statistics, const CellGrid& grid,
                                     Holds holds) {
    std::vector<unsigned char> inCell(grid.count()), near(grid.count());
    for (int z = 0; z < shape.grid[2]; ++z)
        for (int y = 0; y < shape.grid[1]; ++y)
            for (int x = 0; x < shape.grid[0]; ++x) {
                const std::size_t block = static_cast<std::size_t>(z * shape.step[2] + y * shape.step[1] + x);
                if (holds(block, statistics.means[block])) inCell[grid.index(x / 4, y / 4, z / 4)] = 1;
            }
    for (int z = 0; z < grid.cells[2]; ++z)
        for (int y = 0; y < grid.cells[1]; ++y)
            for (int x = 0; x < grid.cells[0]; ++x)
                forEachNeighbour(grid, x, y, z, [&](std::size_t from) {
                    if (inCell[from]) near[grid.index(x, y, z)] = 1;
                });
    return near;
}

// Whether each cell or one of its neighbours holds a block of the object:
// the dark blocks beside the head's edge are as often skin, bone or fluid
// as air, and keep the bound at the global sigma.
std::vector<unsigned char> cellsNearObject(const BlockShape& shape, const BlockStatistics& statistics,
                                           const ObjectChoice& object, const CellGrid& grid) {
    return cellsNear(shape, statistics, grid,
                     [&](std::size_t block, double mean) { return object.contains(block, mean); });
}

// The factor on one global strength in every cell (NoiseMapEstimate's
// clearAir): noiseMapAirFactor in the cells of the map's factor whose
// neighbourhood holds no block brighter than darkestAirFactor global sigma,
// which is signal: under uniform noise, the only kind the global level
// serves, a block of 8 samples of air has a mean of 1.25 sigma give or take
// 0.23. The object's threshold leaves the scalp of a head with its skull
// outside the object, and the air blocks of the scalp's cells pass the
// Rayleigh tests: without this guard the factor's interpolation reached
// 0.8 M voxels of tissue on Colin27's head (its object -0.12 dB at uniform
// 3 % noise; with it 25 voxels, -0.000 dB). Empty without a cell of clear
// air.
void buildClearAir(const BlockShape& shape, const BlockStatistics& statistics, const CellGrid& grid,
                   const std::vector<unsigned char>& harderAir, Extents volume, NoiseMapEstimate& result) {
    if (harderAir.empty()) return;
    const double brightest = darkestAirFactor * result.global.sigma;
    const std::vector<unsigned char> nearSignal =
        cellsNear(shape, statistics, grid, [&](std::size_t, double mean) { return mean >= brightest; });
    std::vector<double> factor(grid.count(), 1.0);
    for (std::size_t c = 0; c < grid.count(); ++c)
        if (harderAir[c] && !nearSignal[c]) {
            factor[c] = noiseMapAirFactor;
            ++result.clearAirCells;
        }
    if (result.clearAirCells == 0) return;
    result.clearAir.volume = volume;
    std::copy(grid.cells, grid.cells + 3, result.clearAir.cells);
    result.clearAir.sigma = std::move(factor);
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
    buildClearAir(shape, statistics, grid, harderAir, volume, result);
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
