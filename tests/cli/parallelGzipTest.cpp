// A .nii.gz compressed on several threads: one gzip member whose bytes do
// not depend on the number of threads or on how the stream was handed in,
// that zlib, gzip and the NIfTI library read back to the very samples the
// .nii output holds, and that a failed write leaves behind nothing of.
// Faults these tests catch: pieces written out of order or twice, a piece
// deflated without the previous one's last 32 KiB (larger files), a last
// piece not ended on the final block or an empty one missing, a CRC or a
// length combined wrongly, a cut that follows the thread count or the
// writes, a thread left waiting when the disk refuses the bytes, and a
// private file left behind by a compressed write that fails.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli/nifti/parallelGzip.h"
#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

using cli::gzipPieceBytes;
using cli::ParallelGzip;

// Compressed on threads, handed in step bytes at a time.
std::string compressed(const std::string& bytes, int threads, std::size_t step) {
    std::string out;
    ParallelGzip gzip(threads, [&](const unsigned char* data, std::size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
    });
    for (std::size_t first = 0; first < bytes.size(); first += step)
        gzip.write(reinterpret_cast<const unsigned char*>(bytes.data()) + first, std::min(step, bytes.size() - first));
    gzip.finish();
    EXPECT_EQ(gzip.length(), bytes.size());
    EXPECT_EQ(gzip.checksum(), crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    return out;
}

// What zlib inflates of a gzip file, which must be one member with a
// correct CRC and length and nothing after it; "damaged" otherwise.
std::string inflated(const std::string& gzip) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "damaged";
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    stream.avail_in = static_cast<uInt>(gzip.size());
    std::string out;
    char piece[1 << 16];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(piece, sizeof piece - stream.avail_out);
    }
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? out : "damaged";
}

// The samples of an uncompressed NIfTI-1 stream, from its vox_offset on.
std::string inflatedSamples(const std::string& stream) {
    float offset = 0.0f;
    if (stream.size() < 352) return "no samples";
    std::memcpy(&offset, stream.data() + 108, 4);
    return stream.substr(static_cast<std::size_t>(offset));
}

// What one zlib stream (gzwrite's way, level 6) makes of bytes: its size.
std::size_t singleStreamSize(const std::string& bytes) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    const std::size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

// size bytes in which a random 20 KiB block comes back every 24 KiB: most
// of its matches reach across a piece's start, where only the dictionary
// holds them. Random bytes after each copy keep it from being trivial.
std::string repeatingBytes(std::size_t size) {
    std::mt19937 random(7);
    std::string block(20 << 10, '\0');
    for (char& c : block) c = static_cast<char>(random());
    std::string bytes;
    while (bytes.size() < size) {
        bytes += block;
        for (int i = 0; i < (4 << 10); ++i) bytes += static_cast<char>(random());
    }
    bytes.resize(size);
    return bytes;
}

TEST(ParallelGzip, OneMemberOfTheSameBytesAtEveryThreadCountAndEveryCut) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {
        {"an empty stream", 0},
        {"one byte", 1},
        {"a piece but one byte", gzipPieceBytes - 1},
        {"exactly one piece", gzipPieceBytes},
        {"a piece and one byte", gzipPieceBytes + 1},
        {"exactly three pieces", 3 * gzipPieceBytes},
        {"six pieces and a part", 6 * gzipPieceBytes + 12345},
    };
    for (const Case& c : cases) {
        const std::string bytes = repeatingBytes(c.size);
        const std::string once = compressed(bytes, 1, std::max<std::size_t>(1, bytes.size()));
        EXPECT_TRUE(inflated(once) == bytes) << c.name;
        for (const int threads : {1, 2, 7, 16})
            for (const std::size_t step : {std::size_t{1000}, std::size_t{77777}, gzipPieceBytes})
                EXPECT_TRUE(compressed(bytes, threads, step) == once)
                    << c.name << ", " << threads << " threads, handed in " << step << " bytes at a time";
    }
}

TEST(ParallelGzip, KeepsTheMatchesThatReachIntoThePreviousPiece) {
    const std::string bytes = repeatingBytes(8 * gzipPieceBytes);
    const std::size_t parallel = compressed(bytes, 7, gzipPieceBytes).size(), single = singleStreamSize(bytes);
    // Without the dictionary each piece loses the matches of its first
    // 32 KiB: a third larger here.
    EXPECT_LT(static_cast<double>(parallel), 1.005 * static_cast<double>(single))
        << parallel << " bytes against one stream's " << single;
}

// The disk refusing the bytes part way: its error comes out, no thread is
// left waiting (the test would hang) or deflating into a freed piece.
TEST(ParallelGzip, ASinkThatFailsStopsEveryThread) {
    const std::string bytes = repeatingBytes(40 * gzipPieceBytes);
    for (const int threads : {1, 3, 16})
        for (const std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{300000}}) {
            std::size_t written = 0;
            const auto attempt = [&] {
                ParallelGzip gzip(threads, [&](const unsigned char*, std::size_t size) {
                    if (written + size > room) throw std::runtime_error("File too large");
                    written += size;
                });
                gzip.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
                gzip.finish();
            };
            EXPECT_THROW(attempt(), std::runtime_error) << threads << " threads, room for " << room << " bytes";
        }
}

class ParallelGzipRun : public Cli {
protected:
    // Runs the child on the first cpus processors the test may use.
    static ChildSetup onProcessors(int cpus) {
        return [cpus] {
            cpu_set_t allowed, chosen;
            sched_getaffinity(0, sizeof allowed, &allowed);
            CPU_ZERO(&chosen);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &chosen);
                    ++taken;
                }
            sched_setaffinity(0, sizeof chosen, &chosen);
        };
    }
    static int processors() {
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof allowed, &allowed);
        return CPU_COUNT(&allowed);
    }
    bool gzipAccepts(const std::string& file) const {
        return std::system(("gzip -t '" + file + "' 2>/dev/null").c_str()) == 0;
    }
};

// Every shape a run writes, at every thread count: the file is what one
// thread compresses of its stream, that stream holds the very samples of
// the .nii output, and gzip and the NIfTI library read it.
TEST_F(ParallelGzipRun, EveryThreadCountWritesWhatOneThreadWouldOfTheSamples) {
    struct Case {
        const char* name;
        std::vector<int64_t> extents;
        int datatype;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"one voxel", {1, 1, 1}, DT_FLOAT32, {"--strength", "2"}},
        {"a volume of several pieces", {64, 60, 40}, DT_FLOAT32, {"--strength", "2"}},
        {"a series of four volumes", {30, 28, 20, 4}, DT_FLOAT32, {"--strength", "2"}},
        {"int16 kept in its type", {40, 36, 30}, DT_INT16, {"--strength", "2", "--datatype", "input"}},
    };
    for (const Case& c : cases) {
        const int nx = static_cast<int>(c.extents[0]), ny = static_cast<int>(c.extents[1]);
        const int nz = static_cast<int>(c.extents[2]), volumes = c.extents.size() > 3 ? static_cast<int>(c.extents[3]) : 1;
        std::vector<double> samples;
        for (int t = 0; t < volumes; ++t) {
            const std::vector<double> volume = blocknlm::testing::structuredVolume(nx, ny, nz, 3.0, 11 + t).samples;
            for (const double v : volume) samples.push_back(std::round(std::fabs(v) * 40.0));
        }
        writeNifti(path("in.nii"), c.datatype, c.extents, samples);
        std::vector<std::string> plain{"denoise", path("in.nii"), path("plain.nii"), "-j", "1"};
        plain.insert(plain.end(), c.options.begin(), c.options.end());
        const RunResult made = run(plain);
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.errors;
        const Nifti expected = readNifti(path("plain.nii"));
        ASSERT_TRUE(expected) << c.name;

        for (const char* threads : {"1", "2", "7", "0"}) {
            const std::string file = path(std::string("out-") + threads + ".nii.gz");
            std::vector<std::string> arguments{"denoise", path("in.nii"), file, "-j", threads};
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            const RunResult result = run(arguments);
            ASSERT_EQ(result.status, 0) << c.name << ", -j " << threads << ": " << result.errors;
            const std::string bytes = readText(file), stream = inflated(bytes);
            EXPECT_TRUE(bytes == compressed(stream, 1, stream.size() + 1)) << c.name << ", -j " << threads;
            EXPECT_TRUE(gzipAccepts(file)) << c.name << ", -j " << threads;
            EXPECT_TRUE(sampleBytes(path("plain.nii")) == inflatedSamples(stream)) << c.name << ", -j " << threads;
            const Nifti read = readNifti(file);
            ASSERT_TRUE(read) << c.name << ", -j " << threads;
            EXPECT_EQ(read->datatype, expected->datatype) << c.name << ", -j " << threads;
            EXPECT_TRUE(samplesOf(*read) == samplesOf(*expected)) << c.name << ", -j " << threads;
        }
        for (const std::string& name : files()) unlink(path(name).c_str());
    }
}

// The command line, which the header records, is the same; only the
// processors given differ, and so the threads -j 0 takes: the file must be
// the same to the byte, as a rerun that compares its SHA-256 expects.
TEST_F(ParallelGzipRun, TheSameCommandGivesTheSameFileOnAnyNumberOfProcessors) {
    const std::vector<double> samples = blocknlm::testing::structuredVolume(80, 72, 48, 3.0, 5).samples;
    std::vector<double> magnitudes;
    for (const double v : samples) magnitudes.push_back(std::fabs(v));
    writeNifti(path("in.nii"), DT_FLOAT32, {80, 72, 48}, magnitudes);
    const std::vector<std::string> arguments{"denoise", path("in.nii"), path("out.nii.gz"), "-j", "0", "--strength",
                                             "2"};
    std::string first;
    for (const int cpus : {1, 2, 7, processors()}) {
        const RunResult result = run(arguments, onProcessors(cpus));
        ASSERT_EQ(result.status, 0) << cpus << " processors: " << result.errors;
        const std::string bytes = readText(path("out.nii.gz"));
        unlink(path("out.nii.gz").c_str());
        ASSERT_GT(bytes.size(), 4 * gzipPieceBytes / 3) << "too small to need several pieces";
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << cpus << " processors";
    }
}

// A compressed OUTPUT that the file-size limit stops, in its first piece or
// part way through, says the file system's reason and leaves nothing
// behind, whatever the threads.
TEST_F(ParallelGzipRun, AFileSizeLimitLeavesNothingBehind) {
    const std::vector<double> samples = blocknlm::testing::structuredVolume(96, 80, 48, 3.0, 9).samples;
    std::vector<double> magnitudes;
    for (const double v : samples) magnitudes.push_back(std::fabs(v));
    writeNifti(path("in.nii"), DT_FLOAT32, {96, 80, 48}, magnitudes);
    const auto limitedTo = [](rlim_t bytes) {
        return [bytes] {
            const rlimit limit{bytes, bytes};
            setrlimit(RLIMIT_FSIZE, &limit);
        };
    };
    const std::vector<std::string> before = files();
    // 2000 bytes (room for the messages): not even the first piece; 300000:
    // about a third of the file, with several pieces still being deflated.
    for (const rlim_t room : {rlim_t{2000}, rlim_t{300000}})
        for (const char* threads : {"1", "2", "0"}) {
            const RunResult result =
                run({"denoise", path("in.nii"), path("out.nii.gz"), "--strength", "2", "-j", threads}, limitedTo(room));
            EXPECT_EQ(result.status, 4) << room << " bytes, -j " << threads << ": " << result.errors;
            EXPECT_NE(result.errors.find("cannot write '" + path("out.nii.gz") + "': File too large"), std::string::npos)
                << room << " bytes, -j " << threads << ": " << result.errors;
            EXPECT_EQ(result.errors.find("blocknlm: wrote"), std::string::npos) << room << " bytes, -j " << threads;
            EXPECT_EQ(files(), before) << room << " bytes, -j " << threads << ": something was left behind";
        }
}

}  // namespace
}  // namespace blocknlm::clitest
