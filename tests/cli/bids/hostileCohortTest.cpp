// blocknlm bids over a cohort as pipelines and careless users run it: array
// jobs into one derivative, reruns after a kill or a damaged output, files
// in OUTPUT_DIR that are pipes, links or devices, inputs that lead into
// OUTPUT_DIR, and participants whose images are all skipped. After every
// case nothing is left behind, BIDS_DIR is as it was, and the exit code says
// what is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/bids/bidsFixture.h"

namespace blocknlm::clitest {
namespace {

// A run that hangs would hang the test: every run here is ended after a
// minute, which none of them needs.
void endAfterAMinute() { alarm(60); }

class HostileCohort : public BidsDataset {
protected:
    std::map<std::string, std::string> dataset;

    void SetUp() override {
        BidsDataset::SetUp();
        dataset = treeOf(path("ds"));
    }
    void TearDown() override {
        EXPECT_EQ(treeOf(path("ds")), dataset) << "BIDS_DIR was changed";
        BidsDataset::TearDown();
    }

    RunResult bidsRun(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"bids", path("ds"), path("out"), "participant", "-j", "1"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run(all, endAfterAMinute);
    }

    // The private folders and files a run may have left anywhere under root.
    static std::vector<std::string> leftovers(const std::string& root) {
        std::vector<std::string> found;
        for (const auto& [name, bytes] : treeOf(root))
            if (name.find(".blocknlm-") != std::string::npos) found.push_back(name);
        return found;
    }
};

// The usual array job: one bids job per participant, all started at once
// into one OUTPUT_DIR that does not exist yet. Each makes what it needs; the
// description is made once and every job takes it as its own.
TEST_F(HostileCohort, ArrayJobsIntoOneNewDerivativeAllSucceed) {
    for (const int jobs : {8, 32}) {
        removeAll(path("ds"));
        removeAll(path("out"));
        ASSERT_EQ(mkdir(path("ds").c_str(), 0755), 0);
        writeText(path("ds/dataset_description.json"), "{\"Name\": \"cohort\", \"BIDSVersion\": \"1.9.0\"}\n");
        for (int i = 0; i < jobs; ++i) {
            const std::string subject = "sub-" + std::to_string(100 + i);
            ASSERT_EQ(mkdir(path("ds/" + subject).c_str(), 0755), 0);
            ASSERT_EQ(mkdir(path("ds/" + subject + "/anat").c_str(), 0755), 0);
            ASSERT_EQ(run({"phantom", path("ds/" + subject + "/anat/" + subject + "_T1w.nii.gz"), "--size", "12,11,10",
                           "--seed", std::to_string(i + 1)})
                          .status,
                      0);
        }
        dataset = treeOf(path("ds"));
        std::vector<pid_t> running;
        std::vector<std::string> folders;
        for (int i = 0; i < jobs; ++i) {
            // Each job its own captured streams, in a folder of its own.
            folders.push_back(path("job" + std::to_string(i)));
            ASSERT_EQ(mkdir(folders.back().c_str(), 0755), 0);
            const pid_t child = fork();
            if (child == 0) {
                const int out = open((folders.back() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int err = open((folders.back() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
                dup2(err, 2);
                alarm(120);
                const std::string ds = path("ds"), output = path("out"), label = std::to_string(100 + i);
                execl(BLOCKNLM_BINARY, BLOCKNLM_BINARY, "bids", ds.c_str(), output.c_str(), "participant",
                      "--participant-label", label.c_str(), "-j", "1", static_cast<char*>(nullptr));
                _exit(127);
            }
            running.push_back(child);
        }
        for (int i = 0; i < jobs; ++i) {
            int status = 0;
            waitpid(running[static_cast<std::size_t>(i)], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << jobs << " jobs, job " << i << ": " << readText(folders[static_cast<std::size_t>(i)] + "/stderr");
            removeAll(folders[static_cast<std::size_t>(i)]);
        }
        const std::map<std::string, std::string> out = treeOf(path("out"));
        int images = 0;
        for (const auto& [name, bytes] : out) images += name.find("_desc-denoised_T1w.nii.gz") != std::string::npos;
        EXPECT_EQ(images, jobs);
        const std::optional<JsonValue> description = readJson(path("out/dataset_description.json"));
        ASSERT_TRUE(description) << jobs;
        EXPECT_EQ(*description->find("DatasetType"), *blocknlm::cli::parseJson("\"derivative\""));
        EXPECT_EQ(leftovers(path("out")), std::vector<std::string>{}) << jobs;
        // Every job again: each finds its own outputs complete.
        const RunResult again = bidsRun({"-q"});
        EXPECT_EQ(again.status, 0) << again.errors;
        EXPECT_EQ(treeOf(path("out")), out);
    }
    // A job for another dataset is still refused, and changes nothing.
    const std::map<std::string, std::string> out = treeOf(path("out"));
    ASSERT_EQ(mkdir(path("ds2").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("ds2/sub-100").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("ds2/sub-100/anat").c_str(), 0755), 0);
    ASSERT_EQ(run({"phantom", path("ds2/sub-100/anat/sub-100_T1w.nii.gz"), "--size", "12,11,10"}).status, 0);
    const RunResult other = run({"bids", path("ds2"), path("out"), "participant", "-j", "1"}, endAfterAMinute);
    EXPECT_EQ(other.status, 4) << other.errors;
    EXPECT_NE(other.errors.find("is blocknlm's derivative of '" + realPathOf(path("ds")) + "', not of BIDS_DIR"),
              std::string::npos)
        << other.errors;
    EXPECT_EQ(treeOf(path("out")), out);
}

// An image and its sidecar are committed one after the other, the sidecar
// first; a rerun takes them as complete only when the sidecar records the
// image that is there. A run killed between the two commits (SIGKILL, as
// the OOM killer sends it, delivered by strace as the image's rename
// begins), an image truncated, emptied, damaged or gone, is redone; an image
// that blocknlm did not write (an edit) is not replaced without --force.
TEST_F(HostileCohort, AnImageThatIsNotItsSidecarsIsRedone) {
    const std::string image = "out/sub-01/anat/sub-01_desc-denoised_T1w.nii.gz";
    const std::vector<std::string> only{"--participant-label", "01"};
    ASSERT_EQ(bidsRun({"--participant-label", "01", "-q"}).status, 0);
    const std::map<std::string, std::string> complete = treeOf(path("out"));
    const std::string samples = storedSamples(path(image));

    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases{
        {"0 bytes", [&] { writeText(path(image), ""); }},
        {"truncated", [&] { writeText(path(image), complete.at(image.substr(4)).substr(0, 200)); }},
        {"another image of the same size",
         [&] {
             std::string other = complete.at(image.substr(4));
             other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x40);
             writeText(path(image), other);
         }},
        {"gone", [&] { unlink(path(image).c_str()); }},
        {"killed between the image's commit and its sidecar's",
         [&] {
             if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
             // A forced run with another strength: its sidecar is committed,
             // and it is killed as it begins to commit the image (the second
             // rename of the file's own process, which is not carried out).
             const std::string sidecar = path(image.substr(0, image.size() - 7) + ".json");
             const std::string sidecarBefore = readText(sidecar);
             std::vector<std::string> arguments{"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat,renameat2", "-e",
                                                "inject=renameat,renameat2:error=EIO:signal=SIGKILL:when=2", BLOCKNLM_BINARY,
                                                "bids", path("ds"), path("out"), "participant", "-j", "1",
                                                "--participant-label", "01", "--strength", "30", "--force", "-q"};
             const pid_t child = fork();
             if (child == 0) {
                 std::vector<char*> argv{const_cast<char*>("strace")};
                 for (std::string& a : arguments) argv.push_back(a.data());
                 argv.push_back(nullptr);
                 const int quiet = open("/dev/null", O_WRONLY);
                 dup2(quiet, 1);
                 dup2(quiet, 2);
                 alarm(60);
                 execv("/usr/bin/strace", argv.data());
                 _exit(127);
             }
             int status = 0;
             waitpid(child, &status, 0);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << status;
             ASSERT_EQ(storedSamples(path(image)), samples) << "the image was committed";
             ASSERT_NE(readText(sidecar), sidecarBefore) << "the sidecar was not committed";
         }},
    };
    for (const Case& c : cases) {
        c.damage();
        if (::testing::Test::IsSkipped()) break;
        const RunResult rerun = bidsRun(only);
        EXPECT_EQ(rerun.status, 0) << c.name << ": " << rerun.errors;
        EXPECT_NE(rerun.errors.find("redone: '" + path(image) + "' is not the image its sidecar describes"),
                  std::string::npos)
            << c.name << ": " << rerun.errors;
        EXPECT_EQ(storedSamples(path(image)), samples) << c.name;
        EXPECT_EQ(leftovers(path("out")), std::vector<std::string>{}) << c.name;
        // Complete again: the next rerun keeps it.
        const RunResult kept = bidsRun(only);
        EXPECT_EQ(kept.status, 0) << c.name;
        EXPECT_NE(kept.output.find("kept: complete"), std::string::npos) << c.name << ": " << kept.output;
    }
    // An image that another tool wrote there (an edit by hand, say) is the
    // user's: refused without --force, replaced with it.
    const std::vector<double> values(12 * 11 * 10, 7.0);
    writeNifti(path(image), DT_FLOAT32, {12, 11, 10}, values);
    const std::string edited = readText(path(image));
    const RunResult refused = bidsRun(only);
    EXPECT_EQ(refused.status, 6) << refused.errors;
    EXPECT_NE(refused.errors.find("is not the image its sidecar describes: the image has " +
                                  std::to_string(edited.size()) + " bytes"),
              std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.errors.find("and blocknlm did not write it (edited by hand or by another tool?); give --force"),
              std::string::npos)
        << refused.errors;
    EXPECT_EQ(readText(path(image)), edited);
    const RunResult forced = bidsRun({"--participant-label", "01", "--force", "-q"});
    EXPECT_EQ(forced.status, 0) << forced.errors;
    EXPECT_EQ(storedSamples(path(image)), samples);
}

// What OUTPUT_DIR holds in place of a description or a sidecar: a pipe (a
// run that opened it would wait for a writer for ever), a link to a device
// (one that read it whole would fill the memory), a file far too large.
// Each is refused at once, saying what it is, or replaced with --force.
TEST_F(HostileCohort, PipesLinksAndHugeFilesInOutputDirAreRefusedAtOnce) {
    ASSERT_EQ(bidsRun({"--participant-label", "01", "-q"}).status, 0);
    const std::string description = path("out/dataset_description.json");
    const std::string sidecar = path("out/sub-01/anat/sub-01_desc-denoised_T1w.json");
    const std::string descriptionText = readText(description), sidecarText = readText(sidecar);
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const std::string&)> make;
        int status;
        const char* messagePart;
    };
    const auto fifo = [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); };
    const auto zero = [](const std::string& at) { ASSERT_EQ(symlink("/dev/zero", at.c_str()), 0); };
    const auto huge = [](const std::string& at) {
        const int file = open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(file, 64LL << 20), 0);
        close(file);
    };
    const std::vector<Case> cases{
        {"a FIFO for the description", description, fifo, 4, "dataset_description.json that is not a regular file"},
        {"a link to /dev/zero for the description", description, zero, 4,
         "dataset_description.json that is a link that leads out of the folder, which is not followed"},
        {"64 MiB of zeros for the description", description, huge, 4, "is larger than 4 MiB"},
        {"a FIFO for a sidecar", sidecar, fifo, 6, "is not a regular file"},
        {"a link to /dev/zero for a sidecar", sidecar, zero, 6, "is a link that leads out of the folder"},
        {"64 MiB of zeros for a sidecar", sidecar, huge, 6, "is larger than 4 MiB"},
    };
    for (const Case& c : cases) {
        unlink(c.file.c_str());
        c.make(c.file);
        const std::map<std::string, std::string> before = treeOf(path("out"));
        const RunResult refused = bidsRun({"--participant-label", "01"});
        EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.errors;
        EXPECT_NE(refused.errors.find(c.messagePart), std::string::npos) << c.name << ": " << refused.errors;
        EXPECT_EQ(treeOf(path("out")), before) << c.name;
        // --force replaces the file itself, never what a link leads to.
        const RunResult forced = bidsRun({"--participant-label", "01", "--force", "-q"});
        EXPECT_EQ(forced.status, 0) << c.name << ": " << forced.errors;
        struct stat status;
        ASSERT_EQ(lstat(c.file.c_str(), &status), 0) << c.name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name;
        EXPECT_EQ(leftovers(path("out")), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(readText(sidecar).size() > 0, true);
    (void)descriptionText;
    (void)sidecarText;
}

// A derivative saved with DataLad holds its files as links into its own
// annex, below OUTPUT_DIR: those links are followed, and a rerun keeps
// what is complete.
TEST_F(HostileCohort, ADerivativeWhoseFilesAreLinksBelowItRerunsAsKept) {
    ASSERT_EQ(bidsRun({"--participant-label", "01", "-q"}).status, 0);
    ASSERT_EQ(mkdir(path("out/.git").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("out/.git/annex").c_str(), 0755), 0);
    int object = 0;
    for (const std::string& name : filesOf(treeOf(path("out")))) {
        if (name.rfind(".git/", 0) == 0) continue;
        const std::string stored = ".git/annex/" + std::to_string(object++);
        ASSERT_EQ(rename(path("out/" + name).c_str(), path("out/" + stored).c_str()), 0);
        std::string up;
        for (const char c : name) up += c == '/' ? "../" : "";
        ASSERT_EQ(symlink((up + stored).c_str(), path("out/" + name).c_str()), 0) << name;
    }
    const std::map<std::string, std::string> saved = treeOf(path("out"));
    const RunResult rerun = bidsRun({"--participant-label", "01"});
    EXPECT_EQ(rerun.status, 0) << rerun.errors;
    EXPECT_EQ(rowStatus(rerun.output, "sub-01/anat/sub-01_T1w.nii.gz").rfind("kept: complete", 0), 0u) << rerun.output;
    EXPECT_EQ(treeOf(path("out")), saved);
}

// A subject folder of BIDS_DIR that is a link into OUTPUT_DIR would have its
// images read where the outputs go: refused before any run, so that nothing
// is written and every later run says the same.
TEST_F(HostileCohort, AnInputThatLeadsIntoOutputDirIsRefusedBeforeAnyRun) {
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    ASSERT_EQ(rename(path("ds/sub-02").c_str(), path("out/sub-02").c_str()), 0);
    ASSERT_EQ(symlink("../out/sub-02", path("ds/sub-02").c_str()), 0);
    dataset = treeOf(path("ds"));
    const std::map<std::string, std::string> out = treeOf(path("out"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const RunResult refused = bidsRun({});
        EXPECT_EQ(refused.status, 2) << refused.errors;
        EXPECT_NE(refused.errors.find("of BIDS_DIR leads into OUTPUT_DIR '" + path("out") + "' (as " +
                                      realPathOf(path("out/sub-02")) + "/ses-1/anat/sub-02_ses-1_T1w.nii.gz) by a link"),
                  std::string::npos)
            << refused.errors;
        EXPECT_EQ(treeOf(path("out")), out);
    }
}

// A participant named with --participant-label whose images are all
// skipped (names BIDS does not take) fails, naming each and why, while the
// others run; an image skipped beside others is said under its name.
TEST_F(HostileCohort, ANamedParticipantWithNothingToRunIsReportedAndFails) {
    for (const char* folder : {"ds/sub-03", "ds/sub-03/anat"}) ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    const std::string t1 = readText(path("ds/sub-01/anat/sub-01_T1w.nii.gz"));
    for (const char* name : {"sub-03_T1w.NII.GZ", "sub-03_desc-a_desc-b_T1w.nii.gz", "sub-03_T1w.nii.gz.nii"})
        writeText(path(std::string("ds/sub-03/anat/") + name), t1);
    writeText(path("ds/sub-01/anat/sub-01_acq-x_T1w.Nii"), t1);
    dataset = treeOf(path("ds"));
    const RunResult result = bidsRun({"--participant-label", "01", "03"});
    EXPECT_EQ(result.status, 6) << result.errors;
    for (const char* part :
         {"nothing to denoise for sub-03: its images were skipped (",
          "sub-03/anat/sub-03_T1w.NII.GZ: its extension is '.NII.GZ'; BIDS takes .nii or .nii.gz, in lower case",
          "sub-03/anat/sub-03_desc-a_desc-b_T1w.nii.gz: its name is not in BIDS form",
          "sub-03/anat/sub-03_T1w.nii.gz.nii: its extension is '.nii.gz.nii'",
          "[sub-01/anat/sub-01_acq-x_T1w.Nii] blocknlm: skipped: its extension is '.Nii'"})
        EXPECT_NE(result.errors.find(part), std::string::npos) << part << "\n" << result.errors;
    EXPECT_NE(result.output.find("sub-03 "), std::string::npos) << result.output;
    EXPECT_EQ(rowStatus(result.output, "sub-01/anat/sub-01_T1w.nii.gz").rfind("wrote ", 0), 0u) << result.output;
    // Not named, it fails all the same: its only images were skipped.
    const RunResult all = bidsRun({"-q"});
    EXPECT_EQ(all.status, 6) << all.errors;
    EXPECT_NE(all.errors.find("[sub-03] blocknlm: nothing to denoise for sub-03: its images were skipped ("),
              std::string::npos)
        << all.errors;
    // Alone, it is the whole run's failure.
    const RunResult alone = bidsRun({"--participant-label", "03"});
    EXPECT_EQ(alone.status, 3) << alone.errors;
    EXPECT_NE(alone.errors.find("holds no anatomical image"), std::string::npos) << alone.errors;
    EXPECT_NE(alone.errors.find("skipped: sub-03/anat/sub-03_T1w.NII.GZ: its extension"), std::string::npos)
        << alone.errors;
}

}  // namespace
}  // namespace blocknlm::clitest
