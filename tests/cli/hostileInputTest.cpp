// The command line's input used as a careless or hostile user would:
// damaged headers, truncated and corrupt files, files that are no regular
// file or not the user's to read, option values that only look like numbers,
// and runs larger than the machine.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/hostileFixture.h"
#include "core/memoryBudget.h"

namespace blocknlm::clitest {
namespace {

TEST_F(Hostile, DamagedHeadersAndOddFilesAreRefusedOrReadAsTheFormatSays) {
    // The samples start at byte 352 in every file here.
    const auto withHeader = [&](const std::string& name, const std::function<void(nifti_1_header&)>& change) {
        RawNifti1 file({nx, ny, nz}, volume.samples);
        change(file.header);
        file.write(path(name));
    };
    withHeader("good.nii", [](nifti_1_header&) {});
    for (float offset : {0.0f, 100.0f, -352.0f})
        withHeader("offset" + std::to_string(static_cast<int>(offset)) + ".nii", [&](nifti_1_header& h) { h.vox_offset = offset; });
    withHeader("offsetNaN.nii", [](nifti_1_header& h) { h.vox_offset = std::numeric_limits<float>::quiet_NaN(); });
    withHeader("dim0zero.nii", [](nifti_1_header& h) { h.dim[0] = 0; });
    withHeader("dim0eight.nii", [](nifti_1_header& h) { h.dim[0] = 8; });
    withHeader("extentzero.nii", [](nifti_1_header& h) { h.dim[2] = 0; });
    ASSERT_EQ(mkfifo(path("fifo.nii").c_str(), 0600), 0);
    writeText(path("locked.nii"), readText(path("good.nii")));
    ASSERT_EQ(chmod(path("locked.nii").c_str(), 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);  // for the unprivileged run

    const std::vector<std::string> common{"--datatype", "float64", "--strength", "1", "-s", "2", "-q", "--force"};
    const auto denoise = [&](const std::string& input, const std::string& output, const ChildSetup& setup = {}) {
        std::vector<std::string> arguments{"denoise", path(input), path(output)};
        arguments.insert(arguments.end(), common.begin(), common.end());
        // A run that would hang ends by its alarm instead.
        return run(arguments, [setup] {
            alarm(60);
            if (setup) setup();
        });
    };
    ASSERT_EQ(denoise("good.nii", "expected.nii").status, 0);
    const std::string expected = sampleBytes(path("expected.nii"));

    struct Case {
        const char* name;
        const char* input;
        int status;
        const char* messagePart;  // for a refusal
        ChildSetup setup;
    };
    const Case cases[] = {
        {"vox_offset 0 reads from the header's end", "offset0.nii", 0, "", {}},
        {"vox_offset 100, inside the header, reads from its end", "offset100.nii", 0, "", {}},
        {"vox_offset -352 reads from the header's end", "offset-352.nii", 0, "", {}},
        {"vox_offset NaN is refused", "offsetNaN.nii", 3, "vox_offset is not a valid byte offset", {}},
        {"dim[0] 0 is refused", "dim0zero.nii", 3, "dim[0] is 0", {}},
        {"dim[0] 8 is refused", "dim0eight.nii", 3, "dim[0] is 8", {}},
        {"an extent of 0 is refused", "extentzero.nii", 3, "dim[2] is 0", {}},
        {"a FIFO without a writer is refused, not waited on", "fifo.nii", 3, "not a regular file", {}},
        {"a file the user may not read is refused", "locked.nii", 3, "Permission denied", becomeUnprivileged},
    };
    for (const Case& c : cases) {
        const RunResult result = denoise(c.input, "out.nii", c.setup);
        if (result.status == 126) {
            std::printf("[  SKIPPED ] %s: the tests cannot run blocknlm as another user here\n", c.name);
            continue;
        }
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        if (c.status == 0) {
            EXPECT_EQ(sampleBytes(path("out.nii")), expected) << c.name;
        } else {
            EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        }
        unlink(path("out.nii").c_str());
    }
}

// A file cut short or damaged inside its compression is refused with what
// is wrong with it, in words rather than in zlib's name for the stream.
TEST_F(Hostile, TruncatedAndCorruptFilesAreRefusedWithTheReason) {
    writeText(path("short.nii"), readText(path("in.nii")).substr(0, 200));
    {
        writeNifti(path("packed.nii.gz"), DT_FLOAT64, {nx, ny, nz}, volume.samples);
        std::string packed = readText(path("packed.nii.gz"));
        packed[packed.size() / 2] ^= 0x55;  // a flipped byte in the deflate stream
        writeText(path("corrupt.nii.gz"), packed);
        // Cut inside the gzip trailer (its CRC and length) and just before
        // it: every sample is there, the stream's check is not.
        packed[packed.size() / 2] ^= 0x55;
        writeText(path("cut1.nii.gz"), packed.substr(0, packed.size() - 1));
        writeText(path("cut8.nii.gz"), packed.substr(0, packed.size() - 8));
        writeText(path("cut9.nii.gz"), packed.substr(0, packed.size() - 9));
        unlink(path("packed.nii.gz").c_str());
    }
    const char* cut = "its gzip data is truncated: the stream ends before its end-of-stream check";
    expectRefusals({
        {"a truncated header", {"noise", "@short.nii"}, 3, "its NIfTI header is truncated"},
        {"corrupt gzip, without zlib's stream name", {"noise", "@corrupt.nii.gz"}, 3, "the file is corrupt"},
        {"gzip without its last byte", {"noise", "@cut1.nii.gz"}, 3, cut},
        {"gzip without its trailer", {"denoise", "@cut8.nii.gz", "@out.nii", "--strength", "3"}, 3, cut},
        {"gzip cut inside its last block", {"noise", "@cut9.nii.gz"}, 3, cut},
        {"a mask without its trailer", {"denoise", "@in.nii", "@out.nii", "--strength", "3", "-x", "@cut8.nii.gz"}, 3,
         cut},
    });
    for (const std::string& name : files()) EXPECT_EQ(name.find("<fd:"), std::string::npos);
}

// NIfTI-2 series from nibabel, big-endian, filtered volume by volume.
TEST_F(Hostile, NibabelNifti2SeriesIsDenoisedLikeAnyOther) {
    const std::string input = std::string(FIXTURES) + "/nibabel-nifti2-4d-be-int16.nii.gz";
    const RunResult result = run({"denoise", input, path("out.nii"), "--datatype", "float64", "--strength", "2", "-s",
                                  "2", "--noise", "gaussian", "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    std::vector<double> expected;
    for (int t = 0; t < 3; ++t) {
        std::vector<double> stored;
        for (int z = 0; z < 5; ++z)
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 7; ++x) stored.push_back((10 + (7 * x + 13 * y + 29 * z + 31 * t) % 17) * 0.5 + 1.0);
        const std::vector<double> volumeResult = referenceResult(plainReference, {stored.data(), 7, 6, 5}, 2, 1, 2.0);
        expected.insert(expected.end(), volumeResult.begin(), volumeResult.end());
    }
    EXPECT_TRUE(blocknlm::testing::bitwiseEqual(expected, rawFloat64Samples(path("out.nii"))));
}

// Numbers are whole decimal strings, nothing less and nothing more, and
// within the range of what they set.
TEST_F(Hostile, OptionValuesAreDecimalAndComplete) {
    writeNifti(path("cube.nii"), DT_FLOAT64, {12, 12, 12}, std::vector<double>(12 * 12 * 12, 5.0));
    const std::vector<Refusal> cases = {
        {"an empty search radius", {"denoise", "@in.nii", "@out.nii", "-s", ""}, 2, "--search-radius must be a whole number"},
        {"an empty patch radius", {"denoise", "@in.nii", "@out.nii", "-p", ""}, 2, "--patch-radius must be a whole number"},
        {"empty threads", {"denoise", "@in.nii", "@out.nii", "-j", ""}, 2, "--threads must be a whole number"},
        {"an empty strength", {"denoise", "@in.nii", "@out.nii", "--strength", ""}, 2, "--strength must be"},
        {"a hexadecimal search radius", {"denoise", "@in.nii", "@out.nii", "-s", "0x10"}, 2, "not '0x10'"},
        {"a patch radius with trailing text", {"denoise", "@in.nii", "@out.nii", "-p", "1x"}, 2, "not '1x'"},
        {"a search radius with a leading space", {"denoise", "@in.nii", "@out.nii", "-s", " 5"}, 2, "not ' 5'"},
        {"strength inf", {"denoise", "@in.nii", "@out.nii", "--strength", "inf"}, 2, "--strength"},
        {"an empty size", {"phantom", "@p.nii", "--size", ""}, 2, "--size"},
        {"a size of two extents", {"phantom", "@p.nii", "--size", "4,4"}, 2, "three positive extents"},
        {"a hexadecimal seed", {"phantom", "@p.nii", "--seed", "0x1"}, 2, "--seed"},
        {"a noise percentage that only reaches infinity", {"phantom", "@p.nii", "--noise-percent", "1e40"}, 2,
         "--noise-percent must be from 0 to 10000"},
        {"patch radius 13 on a 12^3 image", {"denoise", "@cube.nii", "@out.nii", "-p", "13"}, 2,
         "larger than the volume's largest extent (12 voxels)"},
        {"patch radius 300 on a 12^3 image", {"denoise", "@cube.nii", "@out.nii", "-p", "300"}, 2,
         "larger than the volume's largest extent"},
    };
    expectRefusals(cases);
    // A leading zero is decimal: 010 is ten, not eight.
    const OwnedVolume wide = blocknlm::testing::structuredVolume(24, 5, 4, 1.0, 73);
    writeNifti(path("wide.nii"), DT_FLOAT64, {24, 5, 4}, wide.samples);
    const std::vector<std::string> common{"--strength", "1", "--datatype", "float64", "-q"};
    for (const char* radius : {"010", "10", "8"}) {
        std::vector<std::string> arguments{"denoise", path("wide.nii"), path(std::string("s") + radius + ".nii"), "-s", radius};
        arguments.insert(arguments.end(), common.begin(), common.end());
        ASSERT_EQ(run(arguments).status, 0) << radius;
    }
    EXPECT_TRUE(sampleBytes(path("s010.nii")) == sampleBytes(path("s10.nii")));
    EXPECT_FALSE(sampleBytes(path("s010.nii")) == sampleBytes(path("s8.nii")));
}

TEST_F(Hostile, AnUnknownCommandIsRefusedByName) {
    expectRefusals({{"an unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"}});
}

TEST_F(Hostile, RunsBeyondTheMachineAreRefusedBeforeTheyStart) {
    const std::optional<std::uint64_t> available = blocknlm::availableMemoryBytes();
    if (!available || *available > 40ull << 30) GTEST_SKIP() << "this machine has the memory for the large cases";
    // A compressed header that announces a series of two 1290^3 float32
    // volumes: nothing shows it is truncated before its samples would be
    // read, and a compressed file must be read whole, even by tiles.
    {
        RawNifti1 header(std::vector<short>{1290, 1290, 1290, 2}, {});
        header.header.datatype = DT_FLOAT32;
        header.header.bitpix = 32;
        header.write(path("huge.nii"));
        ASSERT_EQ(std::system(("gzip -q " + path("huge.nii")).c_str()), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const ChildSetup fewProcesses = [] {
        becomeUnprivileged();
        const rlimit limit{1, 1};
        setrlimit(RLIMIT_NPROC, &limit);
    };
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        ChildSetup setup;
        const char* messagePart;
    };
    const Case cases[] = {
        {"a phantom too large for memory", {"phantom", "@p.nii", "--size", "1290,1290,1290"}, {}, "of memory, but only"},
        {"an input too large for memory", {"denoise", "@huge.nii.gz", "@out.nii", "--strength", "1"}, {},
         "more than the memory budget"},
        {"threads beyond the process limit", {"denoise", "@in.nii", "@out.nii", "--strength", "1", "-j", "4"},
         fewProcesses, "cannot start 4 threads"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(expanded(c.arguments), c.setup);
        if (result.status == 126) {
            std::printf("[  SKIPPED ] %s: the tests cannot run blocknlm as another user here\n", c.name);
            continue;
        }
        EXPECT_EQ(result.status, 5) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(files(), (std::vector<std::string>{"huge.nii.gz", "in.nii"})) << c.name;
    }
}

}  // namespace
}  // namespace blocknlm::clitest
