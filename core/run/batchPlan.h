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
// budget is unbounded).
struct BatchShares {
    int filesAtOnce = 1;
    int threadsEach = 1;
    double memoryEach = 0.0;
};

// What a batch asks for and what its files need.
struct BatchRequest {
    int threads = 1;      // threadsToRun of the request, >= 1
    double budget = 0.0;  // memoryBudget (core/run/runPlan.h), bytes; infinity for none
    // The bytes the largest file's run holds in one piece (onePieceBytes,
    // core/run/filterRun.h, and its engines), or 0 when unknown.
    double largestFileBytes = 0.0;
    int filesAtOnce = 0;  // asked for (--jobs, --nprocs), or 0 to choose
    int threadsEach = 0;  // asked for (--omp-nthreads), or 0 to choose
};

// fileCount >= 0 files. Files are independent, and one process a core
// beats one process with every core for all but the largest volumes (the
// engine's threads share its memory and its ring; processes share
// nothing): so as many files at once as there are threads, each with its
// share of the threads, as long as each share of the budget still holds the
// largest file's run in one piece; never more than there are files, at
// least one. What is asked for is taken (filesAtOnce and threadsEach at
// least 1); the other follows from it.
BatchShares shareBatch(int fileCount, const BatchRequest& request);

}  // namespace blocknlm
