// The cells of a noise map while it is made, and the stages that fit and
// smooth them: the parts of noiseMap.cpp that work on the grid of cells
// alone, whatever the samples were.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace blocknlm::noiseMapCells {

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

// visit(neighbour) for every cell of the 3x3x3 neighbourhood of cell (x, y,
// z) that lies in the grid, in grid order.
template <class Visit>
void forEachNeighbour(const CellGrid& grid, int x, int y, int z, Visit visit) {
    for (int k = std::max(0, z - 1); k <= std::min(grid.cells[2] - 1, z + 1); ++k)
        for (int j = std::max(0, y - 1); j <= std::min(grid.cells[1] - 1, y + 1); ++j)
            for (int i = std::max(0, x - 1); i <= std::min(grid.cells[0] - 1, x + 1); ++i) visit(grid.index(i, j, k));
}

// Fits the object cells' values with a polynomial in the cells'
// coordinates, reweighted robustly, each fitted value kept within the
// object cells' own range; the cells keep their own values where the fit
// cannot be made.
void fitObjectCells(CellGrid& grid);

// Smooths the cells outside the object over their 3x3x3 neighbourhood,
// weighted by the coefficients each came from; where linearAt marks a cell,
// by the linear fit of its neighbourhood at its centre instead
// (linearFitAtCentre).
void smoothOutsideObject(CellGrid& grid, const std::vector<unsigned char>* linearAt = nullptr);

// The weighted linear fit of a cell's 3x3x3 neighbourhood taken at its
// centre; false where it cannot be made (noiseMapFit.cpp says how).
bool linearFitAtCentre(const CellGrid& grid, int x, int y, int z, double& fitted);

}  // namespace blocknlm::noiseMapCells
