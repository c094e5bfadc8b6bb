// What the tests of the local noise map share: phantoms whose noise rises
// from the head's centre or is uniform, and the map that the core makes of a
// file's samples, to hold what the command line writes and says against.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"
#include "core/noise/noiseMap.h"
#include "core/run/noiseLevel.h"

namespace blocknlm::clitest {

// The extents of the phantoms whose level the automatic choice decides: large
// enough for a spread that judges by many object cells.
inline const std::vector<int64_t> choiceExtents{128, 128, 100};
// Smaller ones, for the runs that take the map as asked.
inline const std::vector<int64_t> smallExtents{64, 64, 56};

inline std::string sizeText(const std::vector<int64_t>& extents) {
    return std::to_string(extents[0]) + "," + std::to_string(extents[1]) + "," + std::to_string(extents[2]);
}

// A number as the records write it: the shortest text that reads back the same.
inline std::string shortestText(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A number as the messages show it, to 3 significant digits.
inline std::string messageText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// A ball of 1s, off the centre, as a mask of the voxels to filter.
inline std::vector<double> ballMask(const std::vector<int64_t>& extents) {
    std::vector<double> mask;
    for (int64_t z = 0; z < extents[2]; ++z)
        for (int64_t y = 0; y < extents[1]; ++y)
            for (int64_t x = 0; x < extents[0]; ++x) {
                const double dx = x - 0.45 * extents[0], dy = y - 0.5 * extents[1], dz = z - 0.5 * extents[2];
                mask.push_back(dx * dx + dy * dy + dz * dz < 0.09 * extents[0] * extents[0] ? 1.0 : 0.0);
            }
    return mask;
}

class NoiseMapRun : public Cli {
protected:
    // A phantom of the command line's, "rising" or "uniform", written to name.
    std::string phantom(const std::string& name, const std::vector<int64_t>& extents, const char* profile) {
        const RunResult made = run({"phantom", path(name), "--size", sizeText(extents), "--noise-profile", profile});
        EXPECT_EQ(made.status, 0) << made.errors;
        return path(name);
    }

    // The samples of a file as the command line reads them (float32 and
    // float64 exactly, as doubles).
    static std::vector<double> samplesOfFile(const std::string& file) {
        const Nifti image = readNifti(file);
        EXPECT_TRUE(image) << file;
        return image ? samplesOf(*image) : std::vector<double>{};
    }

    // The core's map of one volume of samples, its object the mask when given
    // (one value a voxel, inside where not 0), as a Rician estimate.
    static NoiseMapEstimate mapOf(const double* samples, const std::vector<int64_t>& extents,
                                  const std::vector<double>* mask = nullptr) {
        const int nx = static_cast<int>(extents[0]), ny = static_cast<int>(extents[1]), nz = static_cast<int>(extents[2]);
        const std::size_t plane = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
        std::vector<unsigned char> inside;
        if (mask)
            for (double v : *mask) inside.push_back(v != 0.0 ? 1 : 0);
        const ObjectReader object = [&](int firstPlane, int) { return inside.data() + firstPlane * plane; };
        return estimateNoiseMap([&](int firstPlane, int) { return samples + firstPlane * plane; }, nx, ny, nz, true,
                                mask ? &object : nullptr);
    }
};

}  // namespace blocknlm::clitest
