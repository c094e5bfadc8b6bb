// blocknlm denoise INPUT OUTPUT: the run of one file, in one piece or by
// tiles as the memory plan says.
#pragma once

#include <CLI/CLI.hpp>

#include "apps/cli/denoiseOptions.h"
#include "apps/cli/denoiseRun.h"

namespace blocknlm::cli {

// Denoises options.input into options.output; returns the exit code of a
// success, throws CliError for a refusal. summary receives what a batch
// reports of it.
int runDenoiseFile(const CLI::App& command, const DenoiseOptions& options, FileSummary& summary);

}  // namespace blocknlm::cli
