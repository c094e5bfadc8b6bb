// blocknlm denoise INPUT... --output-dir DIR: several inputs in one run.
#pragma once

#include <CLI/CLI.hpp>

#include "apps/cli/denoiseOptions.h"

namespace blocknlm::cli {

// Each file in a child process of its own, several at once with the threads
// and the memory shared among them, so that one file's failure, or crash,
// stops no other; exit 6 when some fail or could not be started. A signal
// that stops the runs ends the command by that signal, after the table.
int runDenoiseFiles(const CLI::App& command, const DenoiseOptions& options);

}  // namespace blocknlm::cli
