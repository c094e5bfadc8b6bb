#include "apps/cli/maskImage.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "apps/cli/cliError.h"
#include "apps/cli/commandLine.h"
#include "core/run/runPolicy.h"

namespace blocknlm::cli {

namespace {

using Affine = AffineRows;

// The voxel-to-world matrix as other readers (nibabel) take it.
Affine affineOf(const nifti_image& header) {
    Affine affine{};
    if (header.sform_code > 0 || header.qform_code > 0) {
        const auto& m = header.sform_code > 0 ? header.sto_xyz : header.qto_xyz;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 4; ++column) affine[row][column] = m.m[row][column];
    } else {
        // No code set: the voxel sizes about the volume's centre, x flipped.
        const double size[3] = {header.dx, header.dy, header.dz};
        const double extent[3] = {static_cast<double>(header.nx), static_cast<double>(header.ny),
                                  static_cast<double>(header.nz)};
        for (int axis = 0; axis < 3; ++axis) {
            const double step = axis == 0 ? -size[axis] : size[axis];
            affine[axis][axis] = step;
            affine[axis][3] = -(extent[axis] - 1.0) / 2.0 * step;
        }
    }
    return affine;
}

}  // namespace

std::vector<std::uint8_t> readMask(const std::string& maskPath, const Image& like, const std::string& inputPath,
                                   std::int64_t& insideCount) {
    OpenedImage opened = openImage(maskPath);
    const Image& mask = opened.image;
    const std::string refused = "cannot use MASK '" + maskPath + "': ";
    const std::string remedy = "; give a 3-D mask on the grid of INPUT '" + inputPath + "'";
    if (mask.volumeCount > 1)
        throw CliError(exitInput, refused + "it is a series of " + std::to_string(mask.volumeCount) +
                                      " volumes" + remedy + ", which applies to every volume of a series");
    if (mask.extents != like.extents)
        throw CliError(exitInput, refused + "it is " + std::to_string(mask.extents[0]) + "x" +
                                      std::to_string(mask.extents[1]) + "x" + std::to_string(mask.extents[2]) +
                                      " voxels, but INPUT is " + std::to_string(like.extents[0]) + "x" +
                                      std::to_string(like.extents[1]) + "x" + std::to_string(like.extents[2]) +
                                      remedy);
    const Affine maskAffine = affineOf(*mask.header), inputAffine = affineOf(*like.header);
    if (const auto differing = maskAffineMismatch(maskAffine, inputAffine)) {
        const auto [row, column] = *differing;
        throw CliError(exitInput, refused + "its affine differs from INPUT's by more than " +
                                      exponentText(maskAffineTolerance) + " in row " +
                                      std::to_string(row + 1) + ", column " + std::to_string(column + 1) + " (" +
                                      numberText(maskAffine[row][column]) + " against " +
                                      numberText(inputAffine[row][column]) + ")" + remedy);
    }

    const std::int64_t nx = mask.extents[0], ny = mask.extents[1], nz = mask.extents[2];
    std::vector<std::uint8_t> inside(static_cast<std::size_t>(nx * ny * nz));
    insideCount = 0;
    const auto keep = [&](const double* samples, std::size_t count, std::size_t first) {
        insideCount += markMaskVoxels(samples, count, inside.data() + first);
    };
    if (opened.compressed) {
        readSamples(opened);
        keep(opened.image.samples.data(), inside.size(), 0);
        return inside;
    }
    const BoxReader reader(opened);
    std::vector<double> plane(static_cast<std::size_t>(nx * ny));
    for (std::int64_t z = 0; z < nz; ++z) {
        reader.readBox(0, {0, 0, z}, {nx, ny, z + 1}, plane.data());
        keep(plane.data(), plane.size(), static_cast<std::size_t>(z * nx * ny));
    }
    requireUnchanged(opened);
    return inside;
}

}  // namespace blocknlm::cli
