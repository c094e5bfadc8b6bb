// A 4-D series in one run: several volumes read, filtered and written at
// once, each written into OUTPUT as soon as its engine is done with it. The
// file must hold, byte for byte, what each volume filtered alone gives, at
// every thread count; a failure part way through must leave nothing.
// Faults these tests catch: a volume written at another's place or twice,
// one left out, a conversion or scaling that differs from the whole-image
// writer, a view or mask of one volume used for another, a compressed OUTPUT
// written out of order, and a private file left behind by a write or read
// that fails after the first volumes.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

class SeriesRun : public Cli {
protected:
    // The samples of a .nii or .nii.gz file from its vox_offset on, as stored.
    static std::string storedSamples(const std::string& file) {
        gzFile stream = gzopen(file.c_str(), "rb");
        if (!stream) return {};
        std::string bytes;
        char piece[1 << 16];
        for (int got; (got = gzread(stream, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<std::size_t>(got));
        gzclose(stream);
        float offset = 0.0f;
        if (bytes.size() < 352) return {};
        std::memcpy(&offset, bytes.data() + 108, 4);
        return bytes.substr(static_cast<std::size_t>(offset));
    }

    static void compress(const std::string& from, const std::string& to) {
        const std::string bytes = readText(from);
        gzFile stream = gzopen(to.c_str(), "wb6");
        gzwrite(stream, bytes.data(), static_cast<unsigned>(bytes.size()));
        gzclose(stream);
    }
};

enum class Holes { none, some };

// volumeCount volumes of nx x ny x nz, each of its own seed; with holes, NaN
// and infinities in the second volume only. Magnitudes: never negative.
std::vector<std::vector<double>> makeVolumes(int nx, int ny, int nz, int volumeCount, Holes holes) {
    std::vector<std::vector<double>> volumes;
    for (int t = 0; t < volumeCount; ++t) {
        std::vector<double> samples = blocknlm::testing::structuredVolume(nx, ny, nz, 1.5 + 0.5 * t, 60 + t).samples;
        for (double& v : samples) v = std::fabs(v);
        if (holes == Holes::some && t == 1)
            for (std::size_t i = 0; i < samples.size(); i += 7)
                samples[i] = i % 21 == 0 ? std::numeric_limits<double>::infinity() : std::nan("");
        volumes.push_back(samples);
    }
    return volumes;
}

// Each volume of the series alone, as its own 3-D file filtered on one
// thread, gives what the series gives for it, whatever the threads of the
// series' run and however its volumes outnumber them or not.
TEST_F(SeriesRun, EachVolumeIsWhatItGivesFilteredAlone) {
    struct Case {
        const char* name;
        std::vector<int> extents;  // nx, ny, nz
        int volumeCount;
        Holes holes;
        int datatype;
        double slope;
        std::vector<std::string> arguments;  // after INPUT and OUTPUT
        const char* ending;                  // of OUTPUT
    };
    const Case cases[] = {
        {"five volumes, float32, rician", {12, 10, 9}, 5, Holes::none, DT_FLOAT32, 0.0, {"--strength", "2"}, ".nii"},
        {"seven volumes with NaN and infinities in one, gaussian, float64",
         {11, 9, 8}, 7, Holes::some, DT_FLOAT64, 0.0,
         {"--strength", "1.5", "--noise", "gaussian", "--datatype", "float64"}, ".nii"},
        {"one volume", {13, 11, 7}, 1, Holes::none, DT_FLOAT32, 0.0, {"--strength", "2"}, ".nii"},
        {"int16 kept in its scaling, wider patches", {10, 9, 8}, 3, Holes::none, DT_INT16, 0.25,
         {"--strength", "2", "--datatype", "input", "-p", "2", "-s", "3"}, ".nii"},
        {"a compressed OUTPUT", {12, 10, 9}, 4, Holes::some, DT_FLOAT32, 0.0,
         {"--strength", "2", "--noise", "rician"}, ".nii.gz"},
    };
    for (const Case& c : cases) {
        const int nx = c.extents[0], ny = c.extents[1], nz = c.extents[2];
        const std::vector<std::vector<double>> volumes = makeVolumes(nx, ny, nz, c.volumeCount, c.holes);
        const auto stored = [&](const std::vector<double>& values) {
            if (c.slope == 0.0) return values;
            std::vector<double> steps;
            for (double v : values) steps.push_back(std::isfinite(v) ? std::round(v / c.slope) : 0.0);
            return steps;
        };
        std::vector<double> series;
        std::string expected;
        for (int t = 0; t < c.volumeCount; ++t) {
            const std::vector<double>& volume = volumes[static_cast<std::size_t>(t)];
            series.insert(series.end(), volume.begin(), volume.end());
            writeNifti(path("alone.nii"), c.datatype, {nx, ny, nz}, stored(volume), c.slope);
            std::vector<std::string> alone{"denoise", path("alone.nii"), path("alone-out") + c.ending, "-j", "1", "-q"};
            alone.insert(alone.end(), c.arguments.begin(), c.arguments.end());
            const RunResult result = run(alone);
            ASSERT_EQ(result.status, 0) << c.name << ", volume " << t << ": " << result.errors;
            expected += storedSamples(path("alone-out") + c.ending);
            unlink((path("alone-out") + c.ending).c_str());
        }
        writeNifti(path("series.nii"), c.datatype, {nx, ny, nz, c.volumeCount}, stored(series), c.slope);
        for (const char* threads : {"1", "2", "3", "7", "0"}) {
            const std::string output = path("series-out") + c.ending;
            std::vector<std::string> whole{"denoise", path("series.nii"), output, "-j", threads, "-q"};
            whole.insert(whole.end(), c.arguments.begin(), c.arguments.end());
            const RunResult result = run(whole);
            ASSERT_EQ(result.status, 0) << c.name << ", -j " << threads << ": " << result.errors;
            EXPECT_TRUE(storedSamples(output) == expected) << c.name << ", -j " << threads;
            unlink(output.c_str());
        }
        unlink(path("series.nii").c_str());
        unlink(path("alone.nii").c_str());
    }
}

// Under the noise map and a mask, the series in one piece (each volume's
// view, multiplication back and kept input made by its engine) writes what
// the run by tiles writes, which divides and multiplies tile by tile.
TEST_F(SeriesRun, UnderTheNoiseMapAndAMaskItMatchesTheRunByTiles) {
    std::vector<double> series;
    for (const char* seed : {"3", "4", "5"}) {
        ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "40,36,30", "--noise-percent", "4", "--seed", seed,
                       "--force"}).status, 0);
        const Nifti phantom = readNifti(path("ph.nii"));
        ASSERT_TRUE(phantom) << "phantom " << seed;
        const std::vector<double> samples = samplesOf(*phantom);
        series.insert(series.end(), samples.begin(), samples.end());
    }
    writeNifti(path("series.nii"), DT_FLOAT32, {40, 36, 30, 3}, series);
    std::vector<double> inside(40 * 36 * 30, 0.0);
    for (std::size_t i = 0; i < inside.size(); ++i) inside[i] = (i / 40) % 36 > 6 && i % 40 < 33 ? 1.0 : 0.0;
    writeNifti(path("mask.nii"), DT_UINT8, {40, 36, 30}, inside);
    const std::vector<std::string> options{"--noise-level", "map", "--mask", path("mask.nii"), "--datatype", "float64",
                                           "-q"};
    std::vector<std::string> tiled{"denoise", path("series.nii"), path("tiled.nii"), "--memory", "0.003", "-j", "2"};
    tiled.insert(tiled.end(), options.begin(), options.end());
    const RunResult byTiles = run(tiled);
    ASSERT_EQ(byTiles.status, 0) << byTiles.errors;
    for (const char* threads : {"1", "2", "0"}) {
        std::vector<std::string> whole{"denoise", path("series.nii"), path("whole.nii"), "-j", threads};
        whole.insert(whole.end(), options.begin(), options.end());
        const RunResult result = run(whole);
        ASSERT_EQ(result.status, 0) << "-j " << threads << ": " << result.errors;
        EXPECT_TRUE(sampleBytes(path("whole.nii")) == sampleBytes(path("tiled.nii"))) << "-j " << threads;
        unlink(path("whole.nii").c_str());
    }
}

// A series that fails part way, in writing or in reading, leaves no OUTPUT
// and no private file, and says what went wrong and where.
TEST_F(SeriesRun, AFailurePartWayThroughLeavesNothing) {
    const int nx = 14, ny = 12, nz = 10, volumeCount = 6;
    std::vector<double> series;
    for (const std::vector<double>& volume : makeVolumes(nx, ny, nz, volumeCount, Holes::some))
        series.insert(series.end(), volume.begin(), volume.end());
    writeNifti(path("series.nii"), DT_FLOAT32, {nx, ny, nz, volumeCount}, series);
    // Its last volume short by a plane and a half, uncompressed and compressed.
    const std::string whole = readText(path("series.nii"));
    const std::size_t planeBytes = static_cast<std::size_t>(nx) * ny * 4;
    writeText(path("short.nii"), whole.substr(0, whole.size() - planeBytes * 3 / 2));
    compress(path("short.nii"), path("short.nii.gz"));
    // Room for the header and about two volumes of float32: the write fails
    // while the engines are still at work on the others.
    const auto twoVolumes = [&] {
        const rlimit limit{2 * planeBytes * nz + 2000, 2 * planeBytes * nz + 2000};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    struct Case {
        const char* name;
        std::string input, output;
        ChildSetup setup;
        int status;
        std::string message;
    };
    const std::string announced = std::to_string(static_cast<std::size_t>(nx) * ny * nz * volumeCount * 4);
    const Case cases[] = {
        {"OUTPUT cannot grow past two volumes", path("series.nii"), path("out.nii"), twoVolumes, 4,
         "cannot write '" + path("out.nii") + "': File too large"},
        {"a compressed OUTPUT cannot grow past two volumes", path("series.nii"), path("out.nii.gz"), twoVolumes, 4,
         "cannot write '" + path("out.nii.gz") + "': File too large"},
        {"the last volume is short", path("short.nii"), path("out.nii"), {}, 3,
         "cannot read '" + path("short.nii") + "': its image data is truncated: the header announces " + announced},
        {"the last volume is short, compressed", path("short.nii.gz"), path("out.nii"), {}, 3,
         "cannot read '" + path("short.nii.gz") + "': its image data is truncated: " +
             std::to_string(static_cast<std::size_t>(nx) * ny * nz * volumeCount * 4 - planeBytes * 3 / 2) + " of " +
             announced + " bytes of samples are there"},
    };
    const std::vector<std::string> before = files();
    for (const Case& c : cases)
        for (const char* threads : {"1", "0"}) {
            const RunResult result = run({"denoise", c.input, c.output, "--strength", "2", "-j", threads}, c.setup);
            EXPECT_EQ(result.status, c.status) << c.name << ", -j " << threads << ": " << result.errors;
            EXPECT_NE(result.errors.find(c.message), std::string::npos) << c.name << ", -j " << threads << ": "
                                                                         << result.errors;
            EXPECT_EQ(result.errors.find("blocknlm: wrote"), std::string::npos) << c.name << ", -j " << threads;
            EXPECT_EQ(files(), before) << c.name << ", -j " << threads << ": something was left behind";
        }
}

}  // namespace
}  // namespace blocknlm::clitest
