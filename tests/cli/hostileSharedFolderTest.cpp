// The command line in a folder that another user owns and may write in
// (mode 0777 without the sticky bit, as group folders often are), and in a
// dataset whose folders the user cannot read. The user "runner" runs
// blocknlm; "other" owns the output folder and, the moment a run has made
// its folders there, swaps one for a link to a folder of runner's. No write
// may follow the link, nothing may be left behind, and a folder that cannot
// be read is an error, never a silent skip.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/bids/bidsFixture.h"
#include "cli/twoUsers.h"

namespace blocknlm::clitest {
namespace {

class SharedFolder : public BidsDataset {
protected:
    TestUser runner, other;
    std::map<std::string, std::string> dataset;

    void SetUp() override {
        const std::optional<TestUser> madeRunner = ensureUser("blocknlm-runner");
        const std::optional<TestUser> madeOther = ensureUser("blocknlm-other");
        if (!madeRunner || !madeOther) GTEST_SKIP() << "needs root and useradd, to run as two other users";
        runner = *madeRunner;
        other = *madeOther;
        BidsDataset::SetUp();
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        chownAll(path("ds"), runner);
        chownAll(path("masks"), runner);
        // The folder a run of runner's writes in, other's own.
        ASSERT_EQ(mkdir(path("shared").c_str(), 0777), 0);
        ASSERT_EQ(chown(path("shared").c_str(), other.uid, other.gid), 0);
        ASSERT_EQ(chmod(path("shared").c_str(), 0777), 0);
        // A private folder of runner's, where no run should write.
        ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
        ASSERT_EQ(chown(path("private").c_str(), runner.uid, runner.gid), 0);
        // Can runner run the command from here at all?
        const RunResult probe = run({"--version"}, [this] { become(runner); });
        if (probe.status == 126) GTEST_SKIP() << "the command is out of reach of another user (a private checkout)";
        dataset = treeOf(path("ds"));
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(treeOf(path("ds")), dataset) << "BIDS_DIR was changed";
            EXPECT_EQ(treeOf(path("private")), (std::map<std::string, std::string>{})) << "a private folder was written";
            for (const auto& [name, bytes] : treeOf(path("shared")))
                EXPECT_EQ(name.find(".blocknlm-"), std::string::npos) << "left behind: " << name;
        }
        BidsDataset::TearDown();
    }

    static void chownAll(const std::string& root, const TestUser& user) {
        ASSERT_EQ(lchown(root.c_str(), user.uid, user.gid), 0);
        for (const auto& [name, bytes] : treeOf(root)) {
            const std::string full = root + "/" + (name.back() == '/' ? name.substr(0, name.size() - 1) : name);
            ASSERT_EQ(lchown(full.c_str(), user.uid, user.gid), 0) << full;
        }
    }

    // As other: as soon as folder exists, moves it aside and puts a link to
    // target in its place. Returns the attacker's process.
    pid_t swapWhenMade(const std::string& watched, const std::string& swapped, const std::string& target) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(other.gid) != 0 || setuid(other.uid) != 0) _exit(126);
            for (int wait = 0; wait < 100000; ++wait) {
                struct stat status;
                if (lstat(watched.c_str(), &status) == 0) {
                    if (rename(swapped.c_str(), (swapped + ".moved").c_str()) != 0) _exit(2);
                    _exit(symlink(target.c_str(), swapped.c_str()) == 0 ? 0 : 3);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            _exit(1);
        }
        return child;
    }

    static void stop(pid_t attacker) {
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
    }

    RunResult asRunner(const std::vector<std::string>& arguments) {
        return run(arguments, [this] {
            alarm(60);
            become(runner);
        });
    }
};

// The runs of bids and of denoise --output-dir into other's folder while
// other swaps the subject's folder for a link into BIDS_DIR or into a
// private folder: each run writes below the folder it made, or fails, but
// never through the link.
TEST_F(SharedFolder, AFolderSwappedForALinkDuringTheRunIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string target;  // where other's link leads
    };
    const std::vector<Case> cases{
        {"bids", {"bids", path("ds"), path("shared"), "participant", "-j", "1"}, path("ds/sub-01")},
        {"denoise --output-dir",
         {"denoise", path("ds/sub-01/anat/sub-01_T1w.nii.gz"), path("ds/sub-01/anat/sub-01_run-2_T1w.nii"),
          "--output-dir", path("shared"), "--json", "-j", "1"},
         path("private")},
    };
    for (const Case& c : cases)
        for (int attempt = 0; attempt < 5; ++attempt) {
            const pid_t attacker = swapWhenMade(path("shared/sub-01/anat"), path("shared/sub-01"), c.target);
            const RunResult result = asRunner(c.arguments);
            stop(attacker);
            // Written below the folder it made (now moved aside), or refused.
            EXPECT_TRUE(result.status == 0 || result.status == 4 || result.status == 6)
                << c.name << ": " << result.status << " " << result.errors;
            if (result.status != 0) {
                EXPECT_NE(result.errors.find("it is a link, and no link below '" + path("shared") + "' is followed"),
                          std::string::npos)
                    << c.name << ": " << result.errors;
            }
            ASSERT_EQ(treeOf(path("ds")), dataset) << c.name << ", attempt " << attempt;
            ASSERT_EQ(treeOf(path("private")), (std::map<std::string, std::string>{})) << c.name;
            for (const std::string name : {"shared/sub-01", "shared/sub-01.moved", "shared/sub-02",
                                           "shared/dataset_description.json"})
                removeAll(path(name));
            for (const std::string& name : filesOf(treeOf(path("shared")))) unlink(path("shared/" + name).c_str());
        }
}

// A link that is there before the run is refused before anything goes
// through it, saying which folder is a link: under bids its images fail
// and the others run; under --output-dir, which plans every file first,
// the batch is refused whole.
TEST_F(SharedFolder, ALinkBelowTheOutputFolderIsRefusedBeforeAnyRun) {
    ASSERT_EQ(asUser(other, [&] { return symlink(path("ds/sub-01").c_str(), path("shared/sub-01").c_str()); }), 0);
    const std::string refusal = "cannot write in '" + path("shared") + "/sub-01': it is a link, and no link below '" +
                                path("shared") + "' is followed";
    const RunResult bids = asRunner({"bids", path("ds"), path("shared"), "participant", "-j", "1"});
    EXPECT_EQ(bids.status, 6) << bids.errors;
    EXPECT_NE(bids.errors.find("[sub-01/anat/sub-01_T1w.nii.gz] blocknlm: " + refusal), std::string::npos)
        << bids.errors;
    EXPECT_NE(rowStatus(bids.output, "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz").rfind("wrote ", 0), std::string::npos)
        << bids.output;
    for (const std::string& name : filesOf(treeOf(path("shared"))))
        if (name != "sub-01") removeAll(path("shared/" + name));
    removeAll(path("shared/sub-02"));
    const RunResult batch = asRunner({"denoise", path("ds/sub-01/anat/sub-01_T1w.nii.gz"), "--output-dir",
                                      path("shared"), "-j", "1"});
    EXPECT_EQ(batch.status, 4) << batch.errors;
    EXPECT_NE(batch.errors.find(refusal), std::string::npos) << batch.errors;
    EXPECT_EQ(filesOf(treeOf(path("shared"))), std::vector<std::string>{"sub-01"});
}

// A folder of BIDS_DIR or of --mask-dir that the user cannot read is an
// error that says so, never a participant or a mask skipped in silence.
TEST_F(SharedFolder, AFolderThatCannotBeReadIsAnErrorNotASkip) {
    struct Case {
        const char* name;
        std::string locked;
        std::vector<std::string> options;
        int status;
        std::string messagePart;
    };
    const std::vector<Case> cases{
        {"an anat folder of BIDS_DIR", path("ds/sub-02/ses-1/anat"), {}, 3,
         "cannot read '" + path("ds") + "/sub-02/ses-1/anat': Permission denied"},
        {"a subject folder of BIDS_DIR", path("ds/sub-02"), {}, 3, "cannot read '" + path("ds") + "/sub-02"},
        {"a folder of --mask-dir", path("masks/sub-01/anat"), {"--mask-dir", path("masks"), "--unmasked-if-missing"},
         6, "no mask: cannot read '" + path("masks") + "/sub-01/anat': Permission denied"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(c.locked.c_str(), 0), 0);
        std::vector<std::string> arguments{"bids", path("ds"), path("shared/out"), "participant", "-j", "1"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult result = asRunner(arguments);
        ASSERT_EQ(chmod(c.locked.c_str(), 0755), 0);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        removeAll(path("shared/out"));
    }
}

}  // namespace
}  // namespace blocknlm::clitest
