// A batch never writes two results to one file, nor over an input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
        const char* messagePart;  // empty: the batch runs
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
    };
    for (const auto& c : cases) {
        const std::optional<BatchProblem> problem = batchProblem(c.inputs, c.outputs, c.force, "FORCE");
        if (std::string(c.messagePart).empty()) {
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

}  // namespace
}  // namespace blocknlm
