// Several files in one run: blocknlm denoise INPUT... --output-dir DIR, and
// the images of a dataset with blocknlm bids.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/cli/denoiseOptions.h"
#include "apps/cli/files/uniqueDescriptor.h"

namespace blocknlm::cli {

// One file of a batch: its run's options, or what became of it before any run.
struct BatchFile {
    std::string label;       // how the table and the messages name it
    DenoiseOptions options;  // input, output, mask and sidecar set
    // With a sidecar: how it names the input and the mask (a BIDS URI or an
    // absolute path); each is described as it is when the file's run starts.
    std::string inputName, maskName;
    // Where its outputs go: the folder the user named, held open by the
    // batch for every child, and the folders below it ("sub-01/anat", or
    // empty), which each child opens from it without following links.
    std::shared_ptr<const UniqueDescriptor> outputTop;
    std::string outputTopPath, outputBelow;
    // Settled before any run: kept (an output complete for the same request)
    // or failed, with why, for the table.
    enum class Plan { run, keep, fail } plan = Plan::run;
    std::string reason;
};

// Runs each file of plan run in a child process of its own, several at once
// with the threads and the memory (of parsed) shared among them as
// shareBatch (core/run/batchPlan.h) shares them by the files' sizes, read
// from their headers, and choices, so that one
// file's failure, or crash, stops no other; then a table of every file on
// stdout (unless quiet). Returns 0, or 6 when some failed, were settled as
// failed, or could not be started. A signal that stops the runs ends the
// command by that signal, after the table.
// What the user asked of the batch's shares: files at once (--jobs,
// --nprocs) and the threads of each (--omp-nthreads), 0 to choose.
struct BatchChoices {
    int filesAtOnce = 0;
    int threadsEach = 0;
};

int runBatch(const CLI::App& command, const ParsedOptions& parsed, const std::vector<BatchFile>& files, bool quiet,
             const BatchChoices& choices = {});

// Opens (makes, with make) the folder of file's outputs below its top,
// refusing links (openFolderBelow); an empty descriptor when it is missing
// and not made. Throws CliError(exitOutput).
UniqueDescriptor openOutputFolder(const BatchFile& file, bool make);

// blocknlm denoise INPUT... --output-dir DIR: each input to its name in DIR
// (batchOutputName), DIR and its folders made as needed.
int runDenoiseFiles(const CLI::App& command, const DenoiseOptions& options);

}  // namespace blocknlm::cli
