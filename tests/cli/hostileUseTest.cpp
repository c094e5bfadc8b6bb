// The command line used as a careless or hostile user would: odd names,
// links, signals, damaged headers, samples at the edge of the double range,
// option values that only look like numbers, and resources that run out.
// Each case names the fault it once was.
#include <fcntl.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cliRun.h"
#include "core/memoryBudget.h"

namespace blocknlm::clitest {
namespace {

// Three different extents, so a mix-up of axes changes the result; 8 * 7 * 6 gives 336 samples.
// They are constants so that std::vector<short>{nx, ny, nz} compiles: int variables would be a
// narrowing conversion there.
constexpr int nx = 8, ny = 7, nz = 6;

OwnedVolume sampleVolume() { return blocknlm::testing::structuredVolume(nx, ny, nz, 1.0, 71); }

// Runs a child as the unprivileged user "nobody" when the tests run as root,
// so that permissions and process limits apply to it.
void becomeUnprivileged() {
    // Without root there is no other user to switch to, and an ordinary user is already bound by
    // permissions and limits.
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    // The group has to change first, because after setuid the process no longer has the right to
    // call setgid. Status 126 is the mark by which the tests tell "could not switch user" from a
    // result of the program, and then skip.
    if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(126);
    // A checkout under a private folder (root's home) is out of that user's reach.
    if (access(BLOCKNLM_BINARY, X_OK) != 0) _exit(126);
}

// One row for expectRefusals: a command line that must fail, with the proof that it failed for the
// right reason.
struct Refusal {
    const char* fault;
    std::vector<std::string> arguments;  // "@name" stands for a file in the test's folder
    // In the tables below, 2 goes with unusable options or names, 3 with input that cannot be
    // used, 4 with output that cannot be written and 5 with memory or threads that run out.
    int status;
    // Looked up as a substring of the error output, so an empty text would match anything.
    const char* messagePart;
};

// Fixture for these tests. Those for refusals build their inputs and pass a table to
// expectRefusals; those for signals call start, then waitForPrivateFolder, then kill, then finish,
// so that the signal arrives while there is a private copy to remove.
class Hostile : public Cli {
protected:
    // Waits, for a few seconds at most, until a run has made its private
    // folder in where (the test's folder when empty).
    bool waitForPrivateFolder(const std::string& where = "") const {
        // 20000 waits of 200 microseconds are at least 4 seconds. The short step matters: the
        // folder must be noticed while the run is still busy, or the signal comes too late.
        for (int wait = 0; wait < 20000; ++wait) {
            for (const std::string& name : entriesOf(where.empty() ? folder : where))
                if (name.rfind(".blocknlm-", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Callers check this with EXPECT_TRUE, not ASSERT_TRUE, so that after a timeout they still
        // signal the child and collect it with finish.
        return false;
    }
    // Takes a folder other than the test's own, unlike files(). The names come in the order of
    // readdir, unsorted, and a folder that cannot be opened gives an empty list just as an empty
    // one does.
    static std::vector<std::string> entriesOf(const std::string& where) {
        std::vector<std::string> names;
        if (DIR* dir = opendir(where.c_str())) {
            while (dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }
    // "@name" stands for a file in the test's folder.
    std::vector<std::string> expanded(const std::vector<std::string>& arguments) const {
        std::vector<std::string> result;
        // The check for an empty argument comes before a[0], since empty option values are
        // themselves under test and must reach the program unchanged. "@./p.nii" becomes
        // path("./p.nii"), a second spelling of the file that "@p.nii" names.
        for (const std::string& a : arguments) result.push_back(!a.empty() && a[0] == '@' ? path(a.substr(1)) : a);
        return result;
    }
    // Each refusal exits with its status, says why, and leaves the folder as it was.
    void expectRefusals(const std::vector<Refusal>& cases) {
        // Taken once for the whole table, so inputs must exist before the call, and a file that
        // one case leaves behind fails the later cases as well.
        const std::vector<std::string> before = files();
        for (const Refusal& c : cases) {
            const RunResult result = run(expanded(c.arguments));
            // EXPECT rather than ASSERT, so that one wrong case does not hide the rest; c.fault
            // tells which row it was.
            EXPECT_EQ(result.status, c.status) << c.fault << ": " << result.errors;
            EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.fault << ": " << result.errors;
            EXPECT_EQ(files(), before) << c.fault;
        }
    }
    // Each test starts with in.nii in its folder. The expected file lists below count on that, so
    // another file made here would have to be added to them.
    void SetUp() override {
        Cli::SetUp();
        volume = sampleVolume();
        writeNifti(path("in.nii"), DT_FLOAT64, {nx, ny, nz}, volume.samples);
    }
    // The samples of in.nii, kept in memory. Tests derive their scaled or altered files from
    // copies of it.
    OwnedVolume volume;
    // Returns the names that are in the folder but not in expected. An expected file that is
    // missing is not reported.
    std::vector<std::string> leftovers(const std::vector<std::string>& expected) {
        std::vector<std::string> extra;
        for (const std::string& name : files())
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
        return extra;
    }
};

// Output safety: faults 3, 4, 5, 7 (XFSZ), 25.
TEST_F(Hostile, OutputNamesAndWriteFailuresLeaveNothingBehind) {
    // nowhere.nii is never created, so the link has no target; a write that followed the link
    // would create it, which the last check of this test looks for.
    ASSERT_EQ(symlink(path("nowhere.nii").c_str(), path("dangling.nii").c_str()), 0);
    // This fits a limit of 255 with only three characters to spare, so a temporary name formed by
    // adding a longer suffix to it would be refused by the file system.
    const std::string longName = std::string(248, 'a') + ".nii";  // 252 characters
    // Unlike Refusal, a row can also succeed, change the child before it starts, and state which
    // files remain. The lists are compared in order, so after must be sorted by name.
    struct Case {
        const char* fault;
        std::string output;
        ChildSetup setup;
        int status;
        std::string messagePart;
        std::vector<std::string> after;
    };
    // The limit of 1000 bytes is below what the output needs: 336 float32 samples alone take 1344
    // bytes. Going past it raises SIGXFSZ, which ends a process by default; only if the signal is
    // handled or ignored does the write fail with "File too large".
    const auto smallFiles = [] {
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    const Case cases[] = {
        {"3: a dangling link", path("dangling.nii"), {}, 4, "link to a file that does not exist", {"dangling.nii", "in.nii"}},
        {"4: a bare .nii", path(".nii"), {}, 2, "needs a file name before .nii", {"dangling.nii", "in.nii"}},
        {"4: a bare .nii.gz", path(".nii.gz"), {}, 2, "needs a file name before .nii.gz", {"dangling.nii", "in.nii"}},
        {"5: a 252-character name", path(longName), {}, 0, "", {longName, "dangling.nii", "in.nii"}},
        {"7, 25: a file-size limit (SIGXFSZ)", path("big.nii"), smallFiles, 4,
         "cannot write '" + path("big.nii") + "': File too large", {"dangling.nii", "in.nii"}},
    };
    for (const Case& c : cases) {
        const RunResult result = run({"denoise", path("in.nii"), c.output, "--strength", "1", "-q"}, c.setup);
        EXPECT_EQ(result.status, c.status) << c.fault << ": " << result.errors;
        // The row that succeeds has an empty messagePart, which find locates at position 0, so
        // this check passes for it.
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.fault << ": " << result.errors;
        // Messages must speak of the name the user gave, not of the private copy behind it.
        EXPECT_EQ(result.errors.find(".blocknlm-"), std::string::npos) << c.fault << ": " << result.errors;
        EXPECT_EQ(files(), c.after) << c.fault;
        // The file that was written has to go, or it would appear in the folder listing of the
        // next row.
        if (c.status == 0) unlink(c.output.c_str());
    }
    struct stat status;
    EXPECT_NE(stat(path("nowhere.nii").c_str(), &status), 0) << "the link's target was written";
}

// Fault 7: every catchable signal removes the private copy.
TEST_F(Hostile, EverySignalLeavesNothingBehind) {
    // 64^3 voxels, filtered on one thread with a search radius of 7, keep the run busy long enough
    // for the signal to arrive in the middle of it.
    ASSERT_EQ(run({"phantom", path("big.nii"), "--size", "64,64,64"}).status, 0);
    // By default each of these ends a process on the spot, so the private copy goes away only if
    // the program handles the signal.
    for (int signalNumber : {SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU}) {
        // start returns while the child is still running, whereas run waits for its end; each
        // child started here is collected by finish before the next begins.
        const pid_t child = start({"denoise", path("big.nii"), path("out.nii"), "-j", "1", "-s", "7", "--strength", "3"});
        // Once the private copy exists, the signal finds work to undo.
        EXPECT_TRUE(waitForPrivateFolder()) << strsignal(signalNumber);
        kill(child, signalNumber);
        const RunResult result = finish(child);
        // The shell's convention for death by signal: SIGTERM is 15, so 143 is expected.
        EXPECT_EQ(result.status, 128 + signalNumber) << strsignal(signalNumber) << ": " << result.errors;
        // out.nii is not in the expected list, so a half-written output counts as a leftover just
        // like the private folder.
        EXPECT_EQ(leftovers({"big.nii", "in.nii"}), std::vector<std::string>{}) << strsignal(signalNumber);
    }
}

// Fault 7: a closed pipe on stderr does not stop the run half-way.
TEST_F(Hostile, AClosedPipeOnStandardErrorIsNoReasonToStop) {
    // The pipe is made inside the child, so once its read end is closed no process can read it,
    // and each write to stderr raises SIGPIPE or fails with EPIPE.
    const ChildSetup closedPipe = [] {
        int ends[2];
        if (pipe(ends) != 0) _exit(125);
        close(ends[0]);
        dup2(ends[1], 2);
    };
    // There is no -q here, so the run has messages to write to the broken stream, and the preview
    // is still to be made as well.
    const RunResult result =
        run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1", "--preview", path("look.png")}, closedPipe);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"in.nii", "look.png", "out.nii"}));
}

// Input headers and files: faults 10, 11, 21, 23.
TEST_F(Hostile, DamagedHeadersAndOddFilesAreRefusedOrReadAsTheFormatSays) {
    // The samples start at byte 352 in every file here.
    const auto withHeader = [&](const std::string& name, const std::function<void(nifti_1_header&)>& change) {
        // Writes a valid file of the fixture's samples after change has altered its header. The
        // samples stay the same, so a file that is accepted must give the same result as good.nii.
        RawNifti1 file({nx, ny, nz}, volume.samples);
        change(file.header);
        file.write(path(name));
    };
    // The unaltered file, whose result is the yardstick for the others.
    withHeader("good.nii", [](nifti_1_header&) {});
    // All three offsets point before byte 352, where the samples really start. The cast to int
    // gives the names offset0.nii, offset100.nii and offset-352.nii that the table below uses.
    for (float offset : {0.0f, 100.0f, -352.0f})
        withHeader("offset" + std::to_string(static_cast<int>(offset)) + ".nii", [&](nifti_1_header& h) { h.vox_offset = offset; });
    // Kept out of the loop above because converting NaN to int, as the file name there needs, is
    // undefined.
    withHeader("offsetNaN.nii", [](nifti_1_header& h) { h.vox_offset = std::numeric_limits<float>::quiet_NaN(); });
    // dim[0] holds the number of dimensions, from 1 to 7 in NIfTI; 0 and 8 are the nearest values
    // outside that range.
    withHeader("dim0zero.nii", [](nifti_1_header& h) { h.dim[0] = 0; });
    withHeader("dim0eight.nii", [](nifti_1_header& h) { h.dim[0] = 8; });
    withHeader("extentzero.nii", [](nifti_1_header& h) { h.dim[2] = 0; });
    // Opening a FIFO for reading blocks until a writer opens it, and none ever does here. The
    // program must look at the kind of file before it opens it in the ordinary way, or the alarm
    // below ends the run.
    ASSERT_EQ(mkfifo(path("fifo.nii").c_str(), 0600), 0);
    // A valid file with no permissions at all. Root could read it regardless, so its row in the
    // table switches to another user.
    writeText(path("locked.nii"), readText(path("good.nii")));
    ASSERT_EQ(chmod(path("locked.nii").c_str(), 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);  // for the unprivileged run

    // float64 output makes the byte-for-byte comparison exact, and the small search radius keeps
    // the many runs short.
    const std::vector<std::string> common{"--datatype", "float64", "--strength", "1", "-s", "2", "-q", "--force"};
    const auto denoise = [&](const std::string& input, const std::string& output, const ChildSetup& setup = {}) {
        std::vector<std::string> arguments{"denoise", path(input), path(output)};
        arguments.insert(arguments.end(), common.begin(), common.end());
        // A run that would hang ends by its alarm instead.
        return run(arguments, [setup] {
            // A pending alarm survives exec, so it still counts down in the program itself. Its
            // SIGALRM then gives a status that no row expects.
            alarm(60);
            if (setup) setup();
        });
    };
    ASSERT_EQ(denoise("good.nii", "expected.nii").status, 0);
    const std::string expected = sampleBytes(path("expected.nii"));

    // messagePart is looked at only when status is not 0.
    struct Case {
        const char* fault;
        const char* input;
        int status;
        const char* messagePart;  // for a refusal
        ChildSetup setup;
    };
    const Case cases[] = {
        {"10: vox_offset 0 reads from the header's end", "offset0.nii", 0, "", {}},
        {"10: vox_offset 100", "offset100.nii", 0, "", {}},
        {"10: vox_offset -352", "offset-352.nii", 0, "", {}},
        {"10: vox_offset NaN", "offsetNaN.nii", 3, "vox_offset is not a valid byte offset", {}},
        {"11: dim[0] 0", "dim0zero.nii", 3, "dim[0] is 0", {}},
        {"11: dim[0] 8", "dim0eight.nii", 3, "dim[0] is 8", {}},
        {"11: an extent of 0", "extentzero.nii", 3, "dim[2] is 0", {}},
        {"21: a FIFO without writer", "fifo.nii", 3, "not a regular file", {}},
        {"23: a file the user may not read", "locked.nii", 3, "Permission denied", becomeUnprivileged},
    };
    for (const Case& c : cases) {
        const RunResult result = denoise(c.input, "out.nii", c.setup);
        if (result.status == 126) {
            // A plain message instead of GTEST_SKIP, which would leave the whole test and drop the
            // rows that can still run.
            std::printf("[  SKIPPED ] %s: the tests cannot run blocknlm as another user here\n", c.fault);
            continue;
        }
        EXPECT_EQ(result.status, c.status) << c.fault << ": " << result.errors;
        if (c.status == 0) {
            // Equal samples prove that reading began at byte 352: starting at byte 100 would have
            // taken header bytes for samples.
            EXPECT_EQ(sampleBytes(path("out.nii")), expected) << c.fault;
        } else {
            EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.fault << ": " << result.errors;
        }
        // Removed so that the next row cannot be judged by the output of this one.
        unlink(path("out.nii").c_str());
    }
}

// Fault 22: NIfTI-2 series from nibabel, big-endian, filtered volume by volume.
TEST_F(Hostile, NibabelNifti2SeriesIsDenoisedLikeAnyOther) {
    const std::string input = std::string(FIXTURES) + "/nibabel-nifti2-4d-be-int16.nii.gz";
    const RunResult result = run({"denoise", input, path("out.nii"), "--datatype", "float64", "--strength", "2", "-s",
                                  "2", "--noise", "gaussian", "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    std::vector<double> expected;
    // Rebuilds the contents of the fixture from its formula, x running fastest: stored integers
    // from 10 to 26, scaled by 0.5 and shifted by 1, give 6.0 to 14.0. At x = 1 with y, z and t at
    // 0, the stored value is 17 and the sample 9.5.
    for (int t = 0; t < 3; ++t) {
        std::vector<double> stored;
        for (int z = 0; z < 5; ++z)
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 7; ++x) stored.push_back((10 + (7 * x + 13 * y + 29 * z + 31 * t) % 17) * 0.5 + 1.0);
        // Each volume of 7 * 6 * 5 samples goes through the reference by itself, so a filter that
        // let neighbouring volumes mix would not match. The 2 and the 2.0 repeat -s 2 and
        // --strength 2 from the command line.
        const std::vector<double> volumeResult = referenceResult(plainReference, {stored.data(), 7, 6, 5}, 2, 1, 2.0);
        expected.insert(expected.end(), volumeResult.begin(), volumeResult.end());
    }
    EXPECT_TRUE(blocknlm::testing::bitwiseEqual(expected, rawFloat64Samples(path("out.nii"))));
}

// Samples: faults 8, 9, 13, 14, 16.
TEST_F(Hostile, SamplesTheFilterCannotTakeAreRefusedOrKept) {
    // Writes the fixture's samples as v * factor + offset. They lie at roughly 10 to 34, so each
    // factor below picks the limit that is crossed.
    const auto scaled = [&](const std::string& name, double factor, double offset = 0.0) {
        std::vector<double> values;
        for (double v : volume.samples) values.push_back(v * factor + offset);
        RawNifti1(std::vector<short>{nx, ny, nz}, values).write(path(name));
    };
    // About 1e41 is an ordinary double but far above the float32 maximum of about 3.4e38.
    scaled("huge.nii", 1e40);
    // Squares near 1e322 exceed the largest double, about 1.8e308.
    scaled("beyondSquares.nii", 1e160);
    // Squares near 1e-598 vanish to 0 in a double.
    scaled("tiny.nii", 1e-300);
    // Around 1e-39 the squares are still normal doubles, but the samples lie below the smallest
    // normal float32, about 1.2e-38, so only the output type stands in the way.
    scaled("belowFloat.nii", 1e-40);
    // Shifts everything so that the first sample becomes about -5, which guarantees a negative
    // one.
    scaled("negative.nii", 1.0, -volume.samples[0] - 5.0);
    scaled("zero.nii", 0.0);
    RawNifti1(std::vector<short>{nx, ny, nz}, std::vector<double>(nx * ny * nz, std::nan(""))).write(path("allnan.nii"));
    // The slope itself still fits in float32, but 7 * 3.4e38 is about 2.4e39 and does not, so the
    // product has to be checked and not just the factors.
    writeNifti(path("slope.nii"), DT_INT16, {nx, ny, nz}, std::vector<double>(nx * ny * nz, 7.0), 3.4e38, 0.0);

    // The rows about squares ask for float64 output, so that the float32 limit cannot be the
    // reason for the refusal. For the strengths, 1e-170 squared is 1e-340, below the smallest
    // double, and 1e160 squared overflows.
    const std::vector<Refusal> cases = {
        {"8: only NaN samples", {"denoise", "@allnan.nii", "@out.nii"}, 3, "no finite sample"},
        {"9: beyond float32", {"denoise", "@huge.nii", "@out.nii", "--strength", "1e40"}, 4,
         "beyond the float32 range; write it with --datatype float64"},
        {"9: scl_slope 3.4e38", {"denoise", "@slope.nii", "@out.nii", "--strength", "1"}, 4, "float32 range"},
        {"13: rician on negative samples", {"denoise", "@negative.nii", "@out.nii", "--noise", "rician"}, 3,
         "negative samples"},
        {"14: squares beyond the double range", {"denoise", "@beyondSquares.nii", "@out.nii", "--strength", "1", "--datatype", "float64"}, 3,
         "squares overflow"},
        {"14: squares below the normal range", {"denoise", "@tiny.nii", "@out.nii", "--strength", "1", "--datatype", "float64"}, 3,
         "fall below the normal double range"},
        {"14: a strength whose square underflows", {"denoise", "@in.nii", "@out.nii", "--strength", "1e-170"}, 2,
         "--strength 1e-170 squares outside"},
        {"14: a strength whose square overflows", {"denoise", "@in.nii", "@out.nii", "--strength", "1e160"}, 2,
         "--strength 1e160 squares outside"},
        {"9: below float32", {"denoise", "@belowFloat.nii", "@out.nii", "--strength", "1e-40"}, 4,
         "below the float32 range; write it with --datatype float64"},
        {"16: noise of an all-zero image", {"noise", "@zero.nii"}, 3, "cannot estimate the noise of"},
        {"16: --clean onto OUTPUT", {"phantom", "@p.nii", "--clean", "@p.nii"}, 2, "names the same file as OUTPUT"},
        {"16: --clean onto OUTPUT by another name", {"phantom", "@p.nii", "--clean", "@./p.nii"}, 2, "same file"},
    };
    // Runs before the successful calls below, which add files to the folder.
    expectRefusals(cases);

    // Fault 13: auto picks the Gaussian model for data with negative samples.
    const RunResult automatic = run({"denoise", path("negative.nii"), path("out.nii"), "--strength", "1"});
    // These runs leave out -q because the chosen noise model is read from their messages.
    EXPECT_EQ(automatic.status, 0) << automatic.errors;
    EXPECT_NE(automatic.errors.find("noise model gaussian"), std::string::npos) << automatic.errors;
    const RunResult magnitude = run({"denoise", path("in.nii"), path("out2.nii"), "--strength", "1"});
    EXPECT_NE(magnitude.errors.find("noise model rician"), std::string::npos) << magnitude.errors;
}

// Fault 8: NaN and infinities are 0 to the filter, and come out as they went in.
TEST_F(Hostile, NonFiniteSamplesAreKeptAndSeenAsZero) {
    OwnedVolume special = blocknlm::testing::structuredVolume(12, 11, 10, 2.0, 72);
    std::vector<double> zeroed = special.samples;
    // A NaN with its sign bit set and its own payload, so that replacing it with a standard NaN on
    // the way through would show in the bytes.
    const double payloadNaN = -std::nan("0x5ab");
    // Every ninth of 1320 samples, 147 in all.
    for (std::size_t i = 0; i < special.samples.size(); i += 9) {  // about 11 % of the voxels
        // Index 0 and 27 become +infinity, 36 becomes -infinity, 9 and 18 become NaN. At 108,
        // which both 27 and 36 divide, the first test wins and gives +infinity.
        const double odd = i % 27 == 0 ? std::numeric_limits<double>::infinity()
                                       : i % 36 == 0 ? -std::numeric_limits<double>::infinity() : payloadNaN;
        special.samples[i] = odd;
        zeroed[i] = 0.0;
    }
    RawNifti1(std::vector<short>{12, 11, 10}, special.samples).write(path("holes.nii"));
    RawNifti1(std::vector<short>{12, 11, 10}, zeroed).write(path("zeroed.nii"));
    const RunResult result = run({"denoise", path("holes.nii"), path("out.nii"), "--datatype", "float64", "--strength",
                                  "2", "-s", "3", "--noise", "gaussian", "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::vector<double> output = rawFloat64Samples(path("out.nii"));
    // The reference filters the zeroed copy, since neighbours must see 0 in the holes; the loop
    // after it puts the odd values back at their own places.
    std::vector<double> expected = referenceResult(plainReference, {zeroed.data(), 12, 11, 10}, 3, 1, 2.0);
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!std::isfinite(special.samples[i])) expected[i] = special.samples[i];
    ASSERT_EQ(output.size(), expected.size());
    // Compared as bytes because a NaN is not equal to itself, and because == would say nothing of
    // its sign or payload.
    EXPECT_EQ(std::memcmp(output.data(), expected.data(), expected.size() * sizeof(double)), 0)
        << "not bit-identical, NaN payloads included";

    // Fault 9: in float32 too, where the library's read-back took them for damage.
    const RunResult single = run({"denoise", path("holes.nii"), path("out32.nii"), "--strength", "2", "-q"});
    EXPECT_EQ(single.status, 0) << single.errors;

    // The automatic strength leaves them out rather than taking them for 0.
    const auto sigmaOf = [&](const std::string& name) {
        // The model is fixed so that both files are estimated in the same way and only the holes
        // differ.
        const RunResult noise = run({"noise", path(name), "--noise", "gaussian"});
        EXPECT_EQ(noise.status, 0) << noise.errors;
        return std::atof(noise.output.c_str());
    };
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "48,48,48", "--noise-percent", "4"}).status, 0);
    Nifti phantom = readNifti(path("ph.nii"));
    std::vector<double> holed = samplesOf(*phantom);
    // A tenth of the samples. Taken for 0, they would form a large false group of values and shift
    // the estimate.
    for (std::size_t i = 0; i < holed.size(); i += 10) holed[i] = std::nan("");
    RawNifti1(std::vector<short>{48, 48, 48}, holed).write(path("ph-nan.nii"));
    // A tolerance of a quarter: if the intact phantom gives 4, the one with holes may give 3 to 5.
    EXPECT_NEAR(sigmaOf("ph-nan.nii"), sigmaOf("ph.nii"), 0.25 * sigmaOf("ph.nii"));
}

// Options: faults 15 and 20.
TEST_F(Hostile, OptionValuesAreDecimalAndComplete) {
    writeNifti(path("cube.nii"), DT_FLOAT64, {12, 12, 12}, std::vector<double>(12 * 12 * 12, 5.0));
    // Number parsers of the strtol kind are lenient: "" can pass for 0, "0x10" for 16, "1x" for 1
    // and " 5" for 5, and strtod accepts "inf". These rows demand that the whole text be a plain
    // number. The patch radius of 13 is the smallest above the cube's extent of 12.
    const std::vector<Refusal> cases = {
        {"15: empty search radius", {"denoise", "@in.nii", "@out.nii", "-s", ""}, 2, "--search-radius must be a whole number"},
        {"15: empty patch radius", {"denoise", "@in.nii", "@out.nii", "-p", ""}, 2, "--patch-radius must be a whole number"},
        {"15: empty threads", {"denoise", "@in.nii", "@out.nii", "-j", ""}, 2, "--threads must be a whole number"},
        {"15: empty strength", {"denoise", "@in.nii", "@out.nii", "--strength", ""}, 2, "--strength must be"},
        {"15: hexadecimal", {"denoise", "@in.nii", "@out.nii", "-s", "0x10"}, 2, "not '0x10'"},
        {"15: trailing text", {"denoise", "@in.nii", "@out.nii", "-p", "1x"}, 2, "not '1x'"},
        {"15: leading space", {"denoise", "@in.nii", "@out.nii", "-s", " 5"}, 2, "not ' 5'"},
        {"15: strength infinity", {"denoise", "@in.nii", "@out.nii", "--strength", "inf"}, 2, "--strength"},
        {"15: empty size", {"phantom", "@p.nii", "--size", ""}, 2, "--size"},
        {"15: two extents", {"phantom", "@p.nii", "--size", "4,4"}, 2, "three positive extents"},
        {"15: octal-looking seed is fine, but not hex", {"phantom", "@p.nii", "--seed", "0x1"}, 2, "--seed"},
        {"20: patch radius beyond the image", {"denoise", "@cube.nii", "@out.nii", "-p", "13"}, 2,
         "larger than the image's largest extent (12 voxels)"},
        {"20: 300 on 12^3", {"denoise", "@cube.nii", "@out.nii", "-p", "300"}, 2, "larger than the image's largest extent"},
    };
    expectRefusals(cases);
    // A leading zero is decimal: 010 is ten, not eight.
    const OwnedVolume wide = blocknlm::testing::structuredVolume(24, 5, 4, 1.0, 73);
    // The extent of 24 leaves room for radius 10 to reach voxels that radius 8 does not. In
    // in.nii, 8 voxels wide, both would cover everything and the results could not differ.
    writeNifti(path("wide.nii"), DT_FLOAT64, {24, 5, 4}, wide.samples);
    const std::vector<std::string> common{"--strength", "1", "--datatype", "float64", "-q"};
    for (const char* radius : {"010", "10", "8"}) {
        std::vector<std::string> arguments{"denoise", path("wide.nii"), path(std::string("s") + radius + ".nii"), "-s", radius};
        arguments.insert(arguments.end(), common.begin(), common.end());
        ASSERT_EQ(run(arguments).status, 0) << radius;
    }
    EXPECT_TRUE(sampleBytes(path("s010.nii")) == sampleBytes(path("s10.nii")));
    // Radius 8 is what 010 means in octal. This inequality shows that the data can tell the two
    // readings apart, without which the equality above would prove little.
    EXPECT_FALSE(sampleBytes(path("s010.nii")) == sampleBytes(path("s8.nii")));
}

// Resources: faults 18 and 19.
TEST_F(Hostile, RunsBeyondTheMachineAreRefusedBeforeTheyStart) {
    const std::optional<std::uint64_t> available = blocknlm::availableMemoryBytes();
    // Also skipped when the available memory is unknown. The limit is 40 GiB, above which the
    // large cases might really run instead of being refused.
    if (!available || *available > 40ull << 30) GTEST_SKIP() << "this machine has the memory for the large cases";
    // A compressed header that announces a series of two 1290^3 float32
    // volumes: nothing shows it is truncated before its samples would be
    // read, and a compressed file must be read whole, even by tiles.
    {
        // Only the header is written, with no samples. One volume of 1290^3 float32 samples would
        // be about 8 GiB, so the two announced need about 16 GiB.
        RawNifti1 header(std::vector<short>{1290, 1290, 1290, 2}, {});
        header.header.datatype = DT_FLOAT32;
        // Has to agree with the datatype: a float32 has 32 bits.
        header.header.bitpix = 32;
        header.write(path("huge.nii"));
        // gzip replaces huge.nii with huge.nii.gz, which is why only the latter appears in the
        // file list checked below.
        ASSERT_EQ(std::system(("gzip -q " + path("huge.nii")).c_str()), 0);
    }
    // Lets the unprivileged user of the thread case reach the folder.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    // The user must change before the limit can bite, since root is not held to RLIMIT_NPROC. The
    // limit counts all processes and threads of that user, so with 1 the additional threads of -j
    // 4 cannot start.
    const ChildSetup fewProcesses = [] {
        becomeUnprivileged();
        const rlimit limit{1, 1};
        setrlimit(RLIMIT_NPROC, &limit);
    };
    struct Case {
        const char* fault;
        std::vector<std::string> arguments;
        ChildSetup setup;
        const char* messagePart;
    };
    const Case cases[] = {
        {"19: a phantom too large for memory", {"phantom", "@p.nii", "--size", "1290,1290,1290"}, {}, "of memory, but only"},
        {"19: an input too large for memory", {"denoise", "@huge.nii.gz", "@out.nii", "--strength", "1"}, {},
         "more than the memory budget"},
        {"18: threads that cannot start", {"denoise", "@in.nii", "@out.nii", "--strength", "1", "-j", "4"}, fewProcesses,
         "cannot start 4 threads"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(expanded(c.arguments), c.setup);
        if (result.status == 126) {
            std::printf("[  SKIPPED ] %s: the tests cannot run blocknlm as another user here\n", c.fault);
            continue;
        }
        // One status for memory and threads alike; the message tells which of them ran out.
        EXPECT_EQ(result.status, 5) << c.fault << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.fault << ": " << result.errors;
        EXPECT_EQ(files(), (std::vector<std::string>{"huge.nii.gz", "in.nii"})) << c.fault;
    }
}

// Faults a second hostile review found after the first were mended.
TEST_F(Hostile, SecondReviewRefusals) {
    // A NIfTI-1 header is 348 bytes long, so 200 bytes end in the middle of it.
    writeText(path("short.nii"), readText(path("in.nii")).substr(0, 200));
    {
        const std::string whole = readText(path("in.nii"));
        writeNifti(path("packed.nii.gz"), DT_FLOAT64, {nx, ny, nz}, volume.samples);
        std::string packed = readText(path("packed.nii.gz"));
        packed[packed.size() / 2] ^= 0x55;  // a flipped byte in the deflate stream
        writeText(path("corrupt.nii.gz"), packed);
        unlink(path("packed.nii.gz").c_str());
    }
    // 8 * 7 * 7 against the 8 * 7 * 6 of in.nii: a difference in the last extent alone has to be
    // noticed.
    writeNifti(path("other.nii"), DT_FLOAT64, {nx, ny, nz + 1}, std::vector<double>(nx * ny * (nz + 1), 1.0));
    writeNifti(path("zero.nii"), DT_FLOAT64, {nx, ny, nz}, std::vector<double>(nx * ny * nz, 0.0));
    // The long name has 304 characters with its ending. The noise percentage 1e40 is finite as a
    // double but becomes infinity as a float32, so a check for finite input alone would let it
    // through.
    expectRefusals({
        {"a truncated header", {"noise", "@short.nii"}, 3, "its NIfTI header is truncated"},
        {"corrupt gzip, without zlib's stream name", {"noise", "@corrupt.nii.gz"}, 3, "the file is corrupt"},
        {"a name longer than the folder allows", {"denoise", "@in.nii", "@" + std::string(300, 'x') + ".nii"}, 2,
         "more than the 255 its folder allows"},
        {"an empty --preview", {"denoise", "@in.nii", "@out.nii", "--preview", ""}, 2, "--preview needs a file name"},
        {"an empty --clean", {"phantom", "@p.nii", "--clean", ""}, 2, "--clean needs a file name"},
        {"a noise percentage that only reaches infinity", {"phantom", "@p.nii", "--noise-percent", "1e40"}, 2,
         "--noise-percent must be from 0 to 10000"},
        {"psnr of images of two shapes", {"psnr", "@in.nii", "@other.nii"}, 3, "differ in shape"},
        {"psnr against an all-zero reference", {"psnr", "@zero.nii", "@in.nii"}, 3, "no finite non-zero sample"},
        {"an unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
    });
    for (const std::string& name : files()) EXPECT_EQ(name.find("<fd:"), std::string::npos);
}

// The steps share files and depend on their order: the first makes the out.nii that --force then
// replaces, and the ph.nii made for the series also serves the saturated image and the full
// device.
TEST_F(Hostile, SecondReviewRunsThatMustSucceed) {
    // Closed standard streams: messages must not land in OUTPUT.
    const ChildSetup closedStreams = [] {
        // open returns the lowest free descriptor, so with 0 and 2 closed the output file could
        // become descriptor 2 and receive everything written to stderr.
        close(0);
        close(2);
    };
    RunResult result = run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1"}, closedStreams);
    EXPECT_EQ(result.status, 0);
    // 336 float32 samples, 1344 bytes; any message mixed in among them would alter the size or be
    // found by the next check.
    EXPECT_EQ(sampleBytes(path("out.nii")).size(), 4u * nx * ny * nz);
    EXPECT_EQ(readText(path("out.nii")).find("blocknlm:"), std::string::npos);

    // --force keeps the permissions of the file it replaces.
    ASSERT_EQ(chmod(path("out.nii").c_str(), 0600), 0);
    // A newly created file takes its mode from the umask, commonly 0644, so 0600 shows that the
    // mode was taken over from the old file.
    ASSERT_EQ(run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1", "--force", "-q"}).status, 0);
    struct stat status;
    ASSERT_EQ(stat(path("out.nii").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // One tiny sample beside ordinary ones does not upset the squares.
    std::vector<double> values = volume.samples;
    // Its square underflows to 0, as in a volume that is tiny throughout, but next to samples of
    // 10 or more that loses nothing, so the run must not be refused.
    values[5] = 1e-300;
    RawNifti1(std::vector<short>{nx, ny, nz}, values).write(path("onetiny.nii"));
    result = run({"denoise", path("onetiny.nii"), path("t.nii"), "--strength", "1", "-q"});
    EXPECT_EQ(result.status, 0) << result.errors;

    // --datatype input keeps the input's scaling: no value is clamped, and
    // each is stored to within half the slope.
    std::vector<double> stored;
    for (double v : volume.samples) stored.push_back(std::round(v * 50.0));  // about 500 .. 1700, times 100
    // With a slope of 100 the real values run from about 50000 to 170000, beyond the int16 maximum
    // of 32767. They can be stored only if the output keeps the slope.
    writeNifti(path("scaled.nii"), DT_INT16, {nx, ny, nz}, stored, 100.0, 0.0);
    // Both runs differ in the output type alone, so the float64 file gives the exact values
    // against which the int16 file is measured.
    for (const char* type : {"input", "float64"})
        ASSERT_EQ(run({"denoise", path("scaled.nii"), path(std::string("scaled-") + type + ".nii"), "--datatype", type,
                       "--strength", "50", "-q"}).status, 0) << type;
    Nifti kept = readNifti(path("scaled-input.nii"));
    EXPECT_EQ(kept->datatype, DT_INT16);
    EXPECT_EQ(kept->scl_slope, 100.0);
    const std::vector<double> exact = rawFloat64Samples(path("scaled-float64.nii"));
    const std::vector<double> storedBack = samplesOf(*kept);
    double worst = 0.0;
    // samplesOf gives the stored integers without the slope, so they are multiplied by 100 here
    // before the comparison.
    for (std::size_t i = 0; i < exact.size(); ++i) worst = std::max(worst, std::fabs(storedBack[i] * 100.0 - exact[i]));
    EXPECT_LE(worst, 50.0);

    // A series whose first volume is all NaN is estimated on its second.
    std::vector<double> series(nx * ny * nz, std::nan(""));
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "32,32,32", "--noise-percent", "4"}).status, 0);
    const std::vector<double> phantom = samplesOf(*readNifti(path("ph.nii")));
    // One volume of NaN followed by the phantom, 32768 samples each, which makes up the fourth
    // extent of 2.
    series.assign(phantom.size(), std::nan(""));
    series.insert(series.end(), phantom.begin(), phantom.end());
    RawNifti1(std::vector<short>{32, 32, 32, 2}, series).write(path("series.nii"));
    // No --strength is given, so the run has to estimate the noise and must pass over the first
    // volume to do so. Its message counts volumes from 1.
    result = run({"denoise", path("series.nii"), path("series-out.nii")});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_NE(result.errors.find("noise estimated on volume 2"), std::string::npos) << result.errors;

    // A saturated fraction of the voxels neither captures the estimate nor
    // wipes the image out: it is estimated, or refused with a way out.
    std::vector<double> saturated = phantom;
    // 338 of 32768 voxels, far above the rest of the image.
    for (std::size_t i = 0; i < saturated.size(); i += 97) saturated[i] = 30000.0;  // 1 % of the voxels
    RawNifti1(std::vector<short>{32, 32, 32}, saturated).write(path("saturated.nii"));
    result = run({"noise", path("saturated.nii")});
    // Either outcome will do, but a status of 0 obliges the estimate to lie between 3.4 and 4.6,
    // around the phantom's noise of 4.
    if (result.status == 0) EXPECT_NEAR(std::atof(result.output.c_str()), 4.0, 0.6) << result.output;
    else EXPECT_NE(result.errors.find("give --strength"), std::string::npos) << result.errors;

    // The estimate cannot be written to a full device.
    result = run({"noise", path("ph.nii")}, [] {
        // Each write to /dev/full fails with ENOSPC. Buffered output may not be written until it
        // is flushed, so a program that checks only its print calls could miss the failure and
        // return 0.
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
    });
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.errors.find("No space left on device"), std::string::npos) << result.errors;
}

// A signal that was ignored when the run began stays ignored (nohup).
TEST_F(Hostile, SignalsIgnoredAtTheStartStayIgnored) {
    ASSERT_EQ(run({"phantom", path("big.nii"), "--size", "48,48,48"}).status, 0);
    // An ignored signal stays ignored across exec. A program that installed its handler without
    // looking at the inherited setting would end on this SIGHUP instead of finishing.
    const pid_t child = start({"denoise", path("big.nii"), path("out.nii"), "-j", "1", "-s", "6", "--strength", "3"},
                              [] { signal(SIGHUP, SIG_IGN); });
    EXPECT_TRUE(waitForPrivateFolder());
    kill(child, SIGHUP);
    const RunResult result = finish(child);
    EXPECT_EQ(result.status, 0) << result.errors;
    // The run finished: the output is in place and its private folder is gone.
    EXPECT_EQ(files(), (std::vector<std::string>{"big.nii", "in.nii", "out.nii"}));
}

// Faults a third hostile review found.
TEST_F(Hostile, ThirdReviewScaleAndPrecision) {
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "32,32,32", "--noise-percent", "4", "--clean", path("c.nii")}).status, 0);
    const std::vector<double> noisy = samplesOf(*readNifti(path("ph.nii")));
    const std::vector<double> clean = samplesOf(*readNifti(path("c.nii")));
    // Applied with one factor to both the noisy and the clean image, it leaves the ratio of error
    // to peak unchanged, which is all that psnr depends on.
    const auto scaledCopy = [&](const std::vector<double>& values, double factor, const std::string& name) {
        std::vector<double> scaled;
        for (double v : values) scaled.push_back(v * factor);
        RawNifti1(std::vector<short>{32, 32, 32}, scaled).write(path(name));
    };
    // The phantom's noise of about 4 shrinks to 4e-4, the strength given in the second row below,
    // and its variance to about 1.6e-7.
    scaledCopy(noisy, 1e-4, "faint.nii");
    // Here squared differences would overflow a double, and with 1e-200 below they would vanish to
    // 0, unless the samples are first divided by a common scale.
    scaledCopy(noisy, 1e300, "huge.nii");
    scaledCopy(clean, 1e300, "huge-clean.nii");
    scaledCopy(noisy, 1e-200, "minute.nii");
    scaledCopy(clean, 1e-200, "minute-clean.nii");
    std::vector<double> stored;
    for (double v : noisy) stored.push_back(std::round(v * 10.0));
    // Near 1e9 neighbouring float32 values are 64 apart while the stored steps are 0.1, so some
    // 640 steps would fall on one value.
    writeNifti(path("offset.nii"), DT_INT16, {32, 32, 32}, stored, 0.1, 1e9);
    expectRefusals({
        {"local variances below the preselection floor, auto", {"denoise", "@faint.nii", "@out.nii"}, 3,
         "scale it up first (by 1000, say)"},
        {"local variances below the preselection floor, given", {"denoise", "@faint.nii", "@out.nii", "--strength", "4e-4"}, 3,
         "scale it up first"},
        {"steps finer than float32 holds", {"denoise", "@offset.nii", "@out.nii", "--strength", "1"}, 4,
         "finer than float32 holds there"},
    });
    // psnr in units of the peak: the same figure at any scale.
    const RunResult plain = run({"psnr", path("c.nii"), path("ph.nii")});
    for (const char* scale : {"huge", "minute"}) {
        const RunResult scaled = run({"psnr", path(std::string(scale) + "-clean.nii"), path(std::string(scale) + ".nii")});
        ASSERT_EQ(scaled.status, 0) << scale << ": " << scaled.errors;
        // The figures may differ by 0.02 to allow for rounding in the scaled samples.
        EXPECT_NEAR(std::atof(scaled.output.c_str()), std::atof(plain.output.c_str()), 0.02) << scale;
    }
}

// The part that any user can run comes first, because GTEST_SKIP leaves the test and everything
// after it needs root.
TEST_F(Hostile, ThirdReviewReplacingAndStopping) {
    // A signal finds a private folder whose path is longer than a path may be.
    std::string deep = folder;
    // Each level adds a slash and 250 characters, since a single name may not exceed 255. From a
    // folder path of 20 characters, 16 levels lead to 4036, and the last name then takes 39 more
    // to reach exactly 4076.
    while (deep.size() + 251 < 4076) {
        deep += "/" + std::string(250, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    deep += "/" + std::string(4076 - deep.size() - 1, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    ASSERT_EQ(deep.size(), 4076u);
    ASSERT_EQ(run({"phantom", path("big.nii"), "--size", "48,48,48"}).status, 0);
    // The output path of 4082 characters is still within the 4095 that Linux allows. The private
    // folder's path has 4087 before the part after ".blocknlm-", so the files in it go past the
    // limit and cannot be removed by their full path.
    const pid_t child = start({"denoise", path("big.nii"), deep + "/a.nii", "-j", "1", "-s", "6", "--strength", "3"});
    // The private folder appears beside the output, not in the test's folder, so deep has to be
    // passed.
    EXPECT_TRUE(waitForPrivateFolder(deep));
    kill(child, SIGTERM);
    EXPECT_EQ(finish(child).status, 128 + SIGTERM);
    EXPECT_EQ(entriesOf(deep), std::vector<std::string>{});

    if (geteuid() != 0) GTEST_SKIP() << "the rest replaces other users' files, which needs root";
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    // As root, --force keeps the owner of the file it replaces.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    writeText(path("theirs.nii"), "x");
    ASSERT_EQ(chown(path("theirs.nii").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(run({"denoise", path("in.nii"), path("theirs.nii"), "--strength", "1", "--force", "-q"}).status, 0);
    struct stat status;
    ASSERT_EQ(stat(path("theirs.nii").c_str(), &status), 0);
    // A file newly created by root would belong to root, so the run must hand ownership back to
    // the former owner.
    EXPECT_EQ(status.st_uid, nobody->pw_uid);

    // Another user cannot replace root's file in a sticky folder: said
    // before the run, not after it.
    const std::string sticky = path("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    // The mode given to mkdir is cut down by the umask; chmod sets all bits exactly, the sticky
    // one included.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    writeText(sticky + "/out.nii", "root's");
    // The other user may create files in this folder, so making a private copy would succeed. Only
    // the final replacement is barred, since with the sticky bit a file can be renamed over or
    // removed just by its owner, the folder's owner or root.
    const RunResult refused =
        run({"denoise", path("in.nii"), sticky + "/out.nii", "--strength", "1", "--force"}, becomeUnprivileged);
    if (refused.status == 126) GTEST_SKIP() << "cannot run blocknlm as another user here";
    EXPECT_EQ(refused.status, 4) << refused.errors;
    EXPECT_NE(refused.errors.find("sticky bit"), std::string::npos) << refused.errors;
    // Besides refusing, the run must have left the contents of the file alone.
    EXPECT_EQ(readText(sticky + "/out.nii"), "root's");
}

}  // namespace
}  // namespace blocknlm::clitest
