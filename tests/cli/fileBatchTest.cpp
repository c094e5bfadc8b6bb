// blocknlm denoise IN1 IN2 ... --output-dir DIR: BIDS-style names, one file's
// failure stopping no other, and the same result as each file alone.
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli/batch/fileBatch.h"
#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

class FileBatch : public Cli {};

// One rule for --output-dir and bids: a BIDS name's derivative name, any
// other name with _desc-denoised before its extension, the extension kept.
TEST(DenoisedName, KeepsTheEntitiesTheSuffixAndTheExtension) {
    struct Case {
        const char* input;
        const char* folder;
        const char* expected;
    };
    const Case cases[] = {
        {"sub-01_T1w.nii.gz", "out", "out/sub-01_desc-denoised_T1w.nii.gz"},
        {"/data/sub-01/anat/sub-01_ses-2_run-1_T1w.nii", "out/", "out/sub-01_ses-2_run-1_desc-denoised_T1w.nii"},
        {"sub-02_desc-preproc_dwi.nii.gz", "d", "d/sub-02_desc-denoised_dwi.nii.gz"},  // one desc- entity
        {"sub-03_acq-hr.nii.gz", "d", "d/sub-03_acq-hr_desc-denoised.nii.gz"},          // no suffix
        {"brain.nii", "d", "d/brain_desc-denoised.nii"},
        {"my_scan.nii.gz", "d", "d/my_scan_desc-denoised.nii.gz"},                    // not BIDS
        {"sub-01_acq-a.b_T2w.nii", "d", "d/sub-01_acq-a.b_T2w_desc-denoised.nii"},    // not BIDS: a dot in a label
        {"/ds/sub-01/anat/sub-01_acq-a.b_T2w.nii", "d", "d/sub-01_acq-a.b_T2w_desc-denoised.nii"},
        {"scan", "d", "d/scan_desc-denoised.nii.gz"},
    };
    for (const Case& c : cases) EXPECT_EQ(blocknlm::cli::batchOutputName(c.input, c.folder), c.expected) << c.input;
}

TEST_F(FileBatch, EachFileIsWrittenAsAloneAndABadOneFailsOnlyItself) {
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    OwnedVolume first = blocknlm::testing::structuredVolume(26, 23, 19, 2.0, 81);
    blocknlm::testing::addSpecialRegions(first, 82);
    writeNifti(path("sub-01_T1w.nii.gz"), DT_FLOAT32, {26, 23, 19}, first.samples);
    writeNifti(path("sub-01_desc-preproc_T2w.nii"), DT_FLOAT32, {21, 20, 18},
               blocknlm::testing::structuredVolume(21, 20, 18, 3.0, 83).samples);
    writeNifti(path("brain.nii"), DT_FLOAT32, {17, 19, 15}, blocknlm::testing::structuredVolume(17, 19, 15, 1.0, 84).samples);
    writeText(path("broken.nii"), "not an image");
    const std::vector<std::string> inputs{"sub-01_T1w.nii.gz", "broken.nii", "sub-01_desc-preproc_T2w.nii", "brain.nii"};
    std::vector<std::string> arguments{"denoise"};
    for (const std::string& input : inputs) arguments.push_back(path(input));
    for (const char* option : {"--output-dir", "", "--strength", "2", "--datatype", "float64", "-j", "8"})
        arguments.push_back(option);
    arguments[arguments.size() - 7] = path("out");
    const RunResult result = run(arguments);
    EXPECT_EQ(result.status, 6) << result.errors;
    EXPECT_NE(result.errors.find("some files failed: 1 of 4"), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("[" + path("broken.nii") + "] blocknlm: cannot read"), std::string::npos) << result.errors;
    EXPECT_NE(result.output.find("failed (exit 3)"), std::string::npos) << result.output;

    const std::vector<std::pair<std::string, std::string>> written{
        {"sub-01_T1w.nii.gz", "out/sub-01_desc-denoised_T1w.nii.gz"},
        {"sub-01_desc-preproc_T2w.nii", "out/sub-01_desc-denoised_T2w.nii"},
        {"brain.nii", "out/brain_desc-denoised.nii"}};
    for (const auto& [input, output] : written) {
        EXPECT_NE(result.output.find("wrote " + path(output)), std::string::npos) << result.output;
        // The same file alone, on one thread: the same samples.
        ASSERT_EQ(run({"denoise", path(input), path("alone.nii"), "--strength", "2", "--datatype", "float64", "-j", "1",
                       "-q"}).status, 0);
        const Nifti many = readNifti(path(output)), alone = readNifti(path("alone.nii"));
        ASSERT_TRUE(many && alone) << output;
        EXPECT_TRUE(blocknlm::testing::bitwiseEqual(samplesOf(*alone), samplesOf(*many))) << output;
        unlink(path("alone.nii").c_str());
    }
    // Nothing else: no private folder left behind.
    DIR* folder = opendir(path("out").c_str());
    int entries = 0;
    while (dirent* entry = readdir(folder)) entries += entry->d_name[0] != '.';
    closedir(folder);
    EXPECT_EQ(entries, 3);
}

TEST_F(FileBatch, WhatCannotBeDoneForSeveralFilesIsRefusedBeforeAnyRun) {
    ASSERT_EQ(run({"phantom", path("a.nii"), "--size", "20,18,16"}).status, 0);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(run({"phantom", path("sub/a.nii"), "--size", "20,18,16"}).status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string messagePart;
    };
    const Case cases[] = {
        {"one file without --output-dir", {"denoise", path("a.nii")}, 2, "but 1 file was given"},
        {"three files without --output-dir", {"denoise", path("a.nii"), path("b.nii"), path("c.nii")}, 2,
         "but 3 files were given"},
        // DIR is made as needed, but not through a file.
        {"a folder that cannot be made", {"denoise", path("a.nii"), "--output-dir", path("a.nii/out")}, 4,
         "cannot make --output-dir '" + path("a.nii/out") + "': '" + path("a.nii") + "' exists and is not a folder"},
        // An unset variable in a script: not INPUT OUTPUT, which would
        // overwrite the second input.
        {"an empty --output-dir", {"denoise", path("a.nii"), path("sub/a.nii"), "--output-dir", "", "--force"}, 2,
         "--output-dir needs a folder name"},
        {"a missing mask, found once", {"denoise", path("a.nii"), path("sub/a.nii"), "--output-dir", path("out"),
                                        "--mask", path("none.nii")}, 3, "cannot read"},
        {"a preview", {"denoise", path("a.nii"), "--output-dir", path("out"), "--preview", path("p.png")}, 2,
         "--preview names one file"},
        {"two inputs of one name", {"denoise", path("a.nii"), path("sub/a.nii"), "--output-dir", path("out")}, 2,
         "would both be written to"},
        {"one input named twice", {"denoise", path("a.nii"), path("./a.nii"), "--output-dir", path("out")}, 2,
         "would both be written to"},
        // An earlier run's output given again as an input: it would be
        // replaced while another child reads it.
        {"an output that is an input", {"denoise", path("a.nii"), path("out/a_desc-denoised.nii"), "--output-dir",
                                        path("out"), "--force"}, 2, "names the input"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(files(), (std::vector<std::string>{"a.nii", "out", "sub"})) << c.name;
    }
}

// A batch reads --memory once and gives each file its share as bytes; an
// output that exists is refused before any file runs, unless --force.
TEST_F(FileBatch, TheMemoryAndTheOutputsAreThoseOfTheWholeBatch) {
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    ASSERT_EQ(run({"phantom", path("sub-01_T1w.nii"), "--size", "20,18,16"}).status, 0);
    ASSERT_EQ(run({"phantom", path("sub-02_T1w.nii"), "--size", "20,18,16", "--seed", "2"}).status, 0);
    const std::vector<std::string> batch{"denoise", path("sub-01_T1w.nii"), path("sub-02_T1w.nii"), "--output-dir",
                                         path("out"), "--strength", "3", "-q"};
    std::vector<std::string> hugeBudget = batch;
    for (const char* option : {"--memory", "1e300"}) hugeBudget.push_back(option);
    const RunResult first = run(hugeBudget);
    ASSERT_EQ(first.status, 0) << first.errors;
    const std::string written = path("out/sub-02_desc-denoised_T1w.nii");
    struct stat before {};
    ASSERT_EQ(stat(written.c_str(), &before), 0);
    const RunResult again = run(batch);
    EXPECT_EQ(again.status, 4) << again.errors;
    EXPECT_NE(again.errors.find("exists; remove it, choose another name, or give --force"), std::string::npos)
        << again.errors;
    std::vector<std::string> forced = batch;
    forced.push_back("--force");
    EXPECT_EQ(run(forced).status, 0);
}

// A signal to the batch alone is passed on: the children clean up, nothing is
// written after the command has ended, and it ends by the same signal.
TEST_F(FileBatch, ASignalStopsEveryFileAndLeavesNothing) {
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    std::vector<std::string> arguments{"denoise"};
    for (const char* name : {"sub-01_T1w.nii", "sub-02_T1w.nii", "sub-03_T1w.nii"}) {
        ASSERT_EQ(run({"phantom", path(name), "--size", "128,128,128"}).status, 0);
        arguments.push_back(path(name));
    }
    for (const std::string& option : {std::string("--output-dir"), path("out"), std::string("-j"), std::string("8"),
                                      std::string("--strength"), std::string("3")})
        arguments.push_back(option);
    const pid_t batch = start(arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kill(batch, SIGTERM);  // the batch's process alone, as a job scheduler may
    const RunResult result = finish(batch);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.errors;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    DIR* folder = opendir(path("out").c_str());
    std::vector<std::string> left;
    while (dirent* entry = readdir(folder))
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) left.push_back(entry->d_name);
    closedir(folder);
    EXPECT_TRUE(left.empty()) << left.size() << " entries left, the first " << (left.empty() ? "" : left[0]);
}

}  // namespace
}  // namespace blocknlm::clitest
