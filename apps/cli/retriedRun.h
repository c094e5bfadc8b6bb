// A run that the program that started it may start again: a task of
// blocknlm.dask.denoise_files, which a cluster retries when its worker is
// lost, finds OUTPUT that its first attempt wrote. With --keep-complete such
// an OUTPUT, complete for the same request, is kept as the run's own.
#pragma once

#include <optional>
#include <string>

#include "apps/cli/denoiseOptions.h"
#include "apps/cli/provenance.h"

namespace blocknlm::cli {

// What OUTPUT's header records of the run, so that a later attempt can tell
// it is complete for its request: the input (and the mask) by their
// absolute names with their size, times and SHA-256, and the options asked
// for. Throws CliError(exitInput) when a source cannot be read.
DerivativeRecord retryRecordOf(const ParsedOptions& parsed, const DenoiseOptions& options);

// The record in OUTPUT's header when OUTPUT is a regular file that blocknlm
// wrote from the same sources (as they are now) with the same options asked
// for; nullopt otherwise (absent, another run's, another tool's).
std::optional<std::string> completeOutputRecord(const ParsedOptions& parsed, const DenoiseOptions& options);

}  // namespace blocknlm::cli
