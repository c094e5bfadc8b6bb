// How a batch of files is planned, by the command line's --output-dir and
// blocknlm bids and by the Python module's denoise_files alike: when two
// names given by a user name one file, so that no run overwrites another's
// output or input, and how the threads and the memory are shared among the
// files that run at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace blocknlm {

// Whether two names name one file: the same path once made absolute and
// normal and its existing folders' links resolved (out.nii, ./out.nii and
// link-to-here/out.nii), or two names of one existing file (a link, a hard
// link).
bool sameFileName(const std::string& first, const std::string& second);

// A fault of a batch: its message, worded to stand alone, and whether it is
// an output that exists (which force would replace) rather than names that
// collide.
struct BatchProblem {
    std::string message;
    bool outputExists = false;
};

// A file every run of a batch reads beside its own input (the mask), and
// how the messages name it: "the mask".
struct SharedInput {
    std::string path;
    std::string what;
};

// What is wrong with a batch of inputs[i] -> outputs[i], the first fault
// found, worded to stand alone: two outputs that name one file, an output
// that names an input of the batch (its own or another's) or one of shared,
// or, without force, an output that exists. forceName is how the front end
// names force ("--force", "force=True"). nullopt when the batch can run.
std::optional<BatchProblem> batchProblem(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& outputs, bool force,
                                        const std::string& forceName, const std::vector<SharedInput>& shared = {});

// How the files of a batch share the machine: how many run at once, the
// threads of each, and each one's memory budget in bytes (infinity when the
// budget is unbounded). A few files at once, each with a share of the
// threads and of the memory: more at once would multiply the work memory
// for little gain.
struct BatchShares {
    int filesAtOnce = 1;
    int threadsEach = 1;
    double memoryEach = 0.0;
};
// fileCount >= 0 files, threads >= 1 (threadsToRun of the request), budget
// (memoryBudget, core/run/runPlan.h): at most one file at once for every 4
// threads, at least one, never more than there are files; the threads and
// the budget split evenly among them.
BatchShares shareBatch(int fileCount, int threads, double budget);

}  // namespace blocknlm
