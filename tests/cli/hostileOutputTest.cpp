// The command line's output used as a careless or hostile user would: names
// that cannot be made, links, write limits, files of other users, closed or
// full standard streams, and signals in the middle of a run. Whatever
// happens, no private copy is left behind and no file is half written.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/hostileFixture.h"

namespace blocknlm::clitest {
namespace {

// Names that cannot be made or written: refused with the reason, and
// nothing is left behind, nor written through a link.
TEST_F(Hostile, OutputNamesAndWriteFailuresLeaveNothingBehind) {
    ASSERT_EQ(symlink(path("nowhere.nii").c_str(), path("dangling.nii").c_str()), 0);
    const std::string longName = std::string(248, 'a') + ".nii";  // 252 characters
    struct Case {
        const char* name;
        std::string output;
        ChildSetup setup;
        int status;
        std::string messagePart;
        std::vector<std::string> after;
    };
    const auto smallFiles = [] {
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    const Case cases[] = {
        {"a dangling link is refused", path("dangling.nii"), {}, 4, "link to a file that does not exist",
         {"dangling.nii", "in.nii"}},
        {"a bare .nii is refused", path(".nii"), {}, 2, "needs a file name before .nii", {"dangling.nii", "in.nii"}},
        {"a bare .nii.gz is refused", path(".nii.gz"), {}, 2, "needs a file name before .nii.gz",
         {"dangling.nii", "in.nii"}},
        {"a 252-character name is written", path(longName), {}, 0, "", {longName, "dangling.nii", "in.nii"}},
        {"a file-size limit (SIGXFSZ) fails the write", path("big.nii"), smallFiles, 4,
         "cannot write '" + path("big.nii") + "': File too large", {"dangling.nii", "in.nii"}},
    };
    for (const Case& c : cases) {
        const RunResult result = run({"denoise", path("in.nii"), c.output, "--strength", "1", "-q"}, c.setup);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(result.errors.find(".blocknlm-"), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(files(), c.after) << c.name;
        if (c.status == 0) unlink(c.output.c_str());
    }
    struct stat status;
    EXPECT_NE(stat(path("nowhere.nii").c_str(), &status), 0) << "the link's target was written";
}

// Names refused before the run: too long for the folder, empty, or a second
// output on the first.
TEST_F(Hostile, OutputNamesThatCannotBeMadeAreRefusedBeforeTheRun) {
    expectRefusals({
        {"a name longer than the folder allows", {"denoise", "@in.nii", "@" + std::string(300, 'x') + ".nii"}, 2,
         "more than the 255 its folder allows"},
        {"an empty --preview", {"denoise", "@in.nii", "@out.nii", "--preview", ""}, 2, "--preview needs a file name"},
        {"an empty --clean", {"phantom", "@p.nii", "--clean", ""}, 2, "--clean needs a file name"},
        {"--clean onto OUTPUT", {"phantom", "@p.nii", "--clean", "@p.nii"}, 2, "names the same file as OUTPUT"},
        {"--clean onto OUTPUT by another name", {"phantom", "@p.nii", "--clean", "@./p.nii"}, 2, "same file"},
    });
}

TEST_F(Hostile, ForceKeepsThePermissionsOfTheFileItReplaces) {
    ASSERT_EQ(run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1", "-q"}).status, 0);
    ASSERT_EQ(chmod(path("out.nii").c_str(), 0600), 0);
    ASSERT_EQ(run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1", "--force", "-q"}).status, 0);
    struct stat status;
    ASSERT_EQ(stat(path("out.nii").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Hostile, ForceAsRootKeepsTheOwnerOfTheFileItReplaces) {
    if (geteuid() != 0) GTEST_SKIP() << "replacing another user's file needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    writeText(path("theirs.nii"), "x");
    ASSERT_EQ(chown(path("theirs.nii").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(run({"denoise", path("in.nii"), path("theirs.nii"), "--strength", "1", "--force", "-q"}).status, 0);
    struct stat status;
    ASSERT_EQ(stat(path("theirs.nii").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody->pw_uid);
}

// Another user cannot replace root's file in a sticky folder: said before
// the run, not after it.
TEST_F(Hostile, ForceCannotReplaceAnotherUsersFileInAStickyFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "a file of root's for another user to replace needs root";
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string sticky = path("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    writeText(sticky + "/out.nii", "root's");
    const RunResult refused =
        run({"denoise", path("in.nii"), sticky + "/out.nii", "--strength", "1", "--force"}, becomeUnprivileged);
    if (refused.status == 126) GTEST_SKIP() << "cannot run blocknlm as another user here";
    EXPECT_EQ(refused.status, 4) << refused.errors;
    EXPECT_NE(refused.errors.find("sticky bit"), std::string::npos) << refused.errors;
    EXPECT_EQ(readText(sticky + "/out.nii"), "root's");
}

// Closed standard streams: messages must not land in OUTPUT, which may get
// the number of a closed stream.
TEST_F(Hostile, ClosedStandardStreamsKeepMessagesOutOfTheOutput) {
    const ChildSetup closedStreams = [] {
        close(0);
        close(2);
    };
    const RunResult result = run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1"}, closedStreams);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sampleBytes(path("out.nii")).size(), 4u * nx * ny * nz);
    EXPECT_EQ(readText(path("out.nii")).find("blocknlm:"), std::string::npos);
}

// A closed pipe on stderr does not stop the run half-way.
TEST_F(Hostile, AClosedPipeOnStandardErrorIsNoReasonToStop) {
    const ChildSetup closedPipe = [] {
        int ends[2];
        if (pipe(ends) != 0) _exit(125);
        close(ends[0]);
        dup2(ends[1], 2);
    };
    const RunResult result =
        run({"denoise", path("in.nii"), path("out.nii"), "--strength", "1", "--preview", path("look.png")}, closedPipe);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"in.nii", "look.png", "out.nii"}));
}

TEST_F(Hostile, ANoiseEstimateThatCannotBeWrittenFails) {
    ASSERT_EQ(run({"phantom", path("ph.nii"), "--size", "32,32,32", "--noise-percent", "4"}).status, 0);
    const RunResult result = run({"noise", path("ph.nii")}, [] {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
    });
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.errors.find("No space left on device"), std::string::npos) << result.errors;
}

// Every catchable signal removes the private copy.
TEST_F(Hostile, EverySignalLeavesNothingBehind) {
    ASSERT_EQ(run({"phantom", path("big.nii"), "--size", "64,64,64"}).status, 0);
    for (int signalNumber : {SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU}) {
        const pid_t child = start({"denoise", path("big.nii"), path("out.nii"), "-j", "1", "-s", "7", "--strength", "3"});
        // Once the private copy exists, the signal finds work to undo.
        EXPECT_TRUE(waitForPrivateFolder()) << strsignal(signalNumber);
        kill(child, signalNumber);
        const RunResult result = finish(child);
        EXPECT_EQ(result.status, 128 + signalNumber) << strsignal(signalNumber) << ": " << result.errors;
        EXPECT_EQ(leftovers({"big.nii", "in.nii"}), std::vector<std::string>{}) << strsignal(signalNumber);
    }
}

// A signal finds a private folder whose path is longer than a path may be.
TEST_F(Hostile, ASignalRemovesAPrivateFolderPastThePathLengthLimit) {
    std::string deep = folder;
    while (deep.size() + 251 < 4076) {
        deep += "/" + std::string(250, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    deep += "/" + std::string(4076 - deep.size() - 1, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    ASSERT_EQ(deep.size(), 4076u);
    ASSERT_EQ(run({"phantom", path("big.nii"), "--size", "48,48,48"}).status, 0);
    const pid_t child = start({"denoise", path("big.nii"), deep + "/a.nii", "-j", "1", "-s", "6", "--strength", "3"});
    EXPECT_TRUE(waitForPrivateFolder(deep));
    kill(child, SIGTERM);
    EXPECT_EQ(finish(child).status, 128 + SIGTERM);
    EXPECT_EQ(entriesOf(deep), std::vector<std::string>{});
}

// A signal that was ignored when the run began stays ignored (nohup).
TEST_F(Hostile, SignalsIgnoredAtTheStartStayIgnored) {
    ASSERT_EQ(run({"phantom", path("big.nii"), "--size", "48,48,48"}).status, 0);
    const pid_t child = start({"denoise", path("big.nii"), path("out.nii"), "-j", "1", "-s", "6", "--strength", "3"},
                              [] { signal(SIGHUP, SIG_IGN); });
    EXPECT_TRUE(waitForPrivateFolder());
    kill(child, SIGHUP);
    const RunResult result = finish(child);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(files(), (std::vector<std::string>{"big.nii", "in.nii", "out.nii"}));
}

}  // namespace
}  // namespace blocknlm::clitest
