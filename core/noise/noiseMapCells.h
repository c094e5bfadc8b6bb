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

// Fits the object cells' values with a smooth model of the cells'
// coordinates, reweighted robustly, each fitted value kept within the
// object cells' own range: the additive fit (fitObjectCellsAdditively) where
// the object has the cells for it, a polynomial otherwise; the cells keep
// their own values where neither can be made.
void fitObjectCells(CellGrid& grid);

// The additive fit needs this many object cells (an object of some 64^3
// voxels): its curves take a value at every index along each axis, which
// fewer cells leave to a plane of a handful.
inline constexpr std::size_t fewestCellsForAdditiveFit = 512;

// Fits the object cells' values with a sum of one smooth curve along each
// axis of the grid and the products of the coordinates' pairs (u_x u_y,
// u_x u_z, u_y u_z), reweighted with Tukey's biweight; each curve's
// stiffness (a penalty on its third differences, so that the stiffest model
// is the quadratic fit) is chosen by generalised cross-validation, with the
// cells counted as the independent estimates they hold
// (noiseMapAdditive.cpp); an axis along which the object spans fewer than
// three planes of cells has no curve. False, the grid unchanged, with fewer
// than fewestCellsForAdditiveFit object cells.
bool fitObjectCellsAdditively(CellGrid& grid);

// Solves the n x n system matrix * solution = right (matrix row by row) by
// Gaussian elimination with partial pivoting; false when it is singular (a
// pivot below 1e-12: scale the system to order 1 first).
bool solveLinearSystem(std::vector<double> matrix, std::vector<double> right, int n, std::vector<double>& solution);

// Smooths the cells outside the object over their 3x3x3 neighbourhood,
// weighted by the coefficients each came from; where linearAt marks a cell,
// by the linear fit of its neighbourhood at its centre instead
// (linearFitAtCentre).
void smoothOutsideObject(CellGrid& grid, const std::vector<unsigned char>* linearAt = nullptr);

// The weighted linear fit of a cell's 3x3x3 neighbourhood taken at its
// centre; false where it cannot be made (noiseMapFit.cpp says how).
bool linearFitAtCentre(const CellGrid& grid, int x, int y, int z, double& fitted);

}  // namespace blocknlm::noiseMapCells
