// A batch never writes two results to one file, nor over an input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run/batchPlan.h"

namespace blocknlm {
namespace {

TEST(BatchPlan, RefusesCollidingOutputsOutputsThatAreInputsAndExistingOutputs) {
    char folder[] = "/tmp/blocknlm-batch-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string a = dir + "/a.nii", b = dir + "/b.nii", existing = dir + "/done.nii";
    for (const std::string& file : {a, b, existing}) std::fclose(std::fopen(file.c_str(), "w"));
    ASSERT_EQ(symlink(a.c_str(), (dir + "/link.nii").c_str()), 0);
    ASSERT_EQ(symlink(".", (dir + "/same").c_str()), 0);
    const struct {
        const char* name;
        std::vector<std::string> inputs, outputs;
        bool force;
        std::string messagePart;  // empty: the batch runs
        bool outputExists;
    } cases[] = {
        {"distinct new outputs", {a, b}, {dir + "/a-out.nii", dir + "/b-out.nii"}, false, "", false},
        {"one output named twice", {a, b}, {dir + "/o.nii", dir + "/./o.nii"}, false, "would both be written", false},
        {"an output that is its own input", {a}, {a}, true, "names the input", false},
        {"an output that is another's input", {a, b}, {b, dir + "/x.nii"}, true, "of another file", false},
        {"an output that links to an input", {a}, {dir + "/link.nii"}, true, "names the input", false},
        {"one new output through a linked folder", {a, b}, {dir + "/o.nii", dir + "/same/o.nii"}, true,
         "would both be written", false},
        {"an existing output without force", {a}, {existing}, false, "exists; remove it", true},
        {"an existing output with force", {a}, {existing}, true, "", false},
        {"an output that names the mask", {a}, {dir + "/./m.nii"}, true, "of '" + a + "' names the mask '" + dir +
                                                                           "/m.nii'; give it another name", false},
    };
    const std::vector<SharedInput> shared{{dir + "/m.nii", "the mask"}};
    for (const auto& c : cases) {
        const std::optional<BatchProblem> problem = batchProblem(c.inputs, c.outputs, c.force, "FORCE", shared);
        if (c.messagePart.empty()) {
            EXPECT_FALSE(problem) << c.name << ": " << problem->message;
            continue;
        }
        ASSERT_TRUE(problem) << c.name;
        EXPECT_NE(problem->message.find(c.messagePart), std::string::npos) << c.name << ": " << problem->message;
        EXPECT_EQ(problem->outputExists, c.outputExists) << c.name;
    }
    for (const char* name : {"/a.nii", "/b.nii", "/done.nii", "/link.nii", "/same"}) std::remove((dir + name).c_str());
    rmdir(folder);
}

// The threads and the memory of a batch split among the files at once: a
// file a thread while each share holds the largest file whole, what is
// asked for taken, never more at once than there are files.
TEST(BatchPlan, TheFilesAtOnceShareTheThreadsAndTheMemory) {
    const double unbounded = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int files;
        BatchRequest request;
        BatchShares expected;
    } cases[] = {
        {"many small files", 40, {15, 12e9, 1e8, 0, 0}, {15, 1, 0.8e9}},
        {"one large file", 1, {15, 12e9, 4e9, 0, 0}, {1, 15, 12e9}},
        {"two files", 2, {15, 12e9, 1e8, 0, 0}, {2, 7, 6e9}},
        {"large files the memory holds three of", 40, {15, 12e9, 4e9, 0, 0}, {3, 5, 4e9}},
        {"a file larger than the budget", 40, {15, 12e9, 20e9, 0, 0}, {1, 15, 12e9}},
        {"no file", 0, {15, 12e9, 1e8, 0, 0}, {1, 15, 12e9}},
        {"sizes unknown, budget unbounded", 40, {8, unbounded, 0, 0, 0}, {8, 1, unbounded}},
        {"--jobs 4", 40, {15, 12e9, 1e8, 4, 0}, {4, 3, 3e9}},
        {"--omp-nthreads 5", 40, {15, 12e9, 1e8, 0, 5}, {3, 5, 4e9}},
        {"--jobs 2 --omp-nthreads 2", 40, {15, 12e9, 1e8, 2, 2}, {2, 2, 6e9}},
    };
    for (const Case& c : cases) {
        const BatchShares shares = shareBatch(c.files, c.request);
        EXPECT_EQ(shares.filesAtOnce, c.expected.filesAtOnce) << c.name;
        EXPECT_EQ(shares.threadsEach, c.expected.threadsEach) << c.name;
        EXPECT_EQ(shares.memoryEach, c.expected.memoryEach) << c.name;
    }
}

}  // namespace
}  // namespace blocknlm
