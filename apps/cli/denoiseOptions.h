// The options of blocknlm denoise, as typed and as parsed: each value read
// once, with the limits of the one validator and the run's rules for a given
// strength.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/cli/nifti/niftiImage.h"
#include "apps/cli/provenance.h"
#include "core/parameters.h"
#include "core/run/runPolicy.h"

namespace blocknlm::cli {

extern const char* const nonFiniteText;

struct DenoiseOptions {
    std::vector<std::string> files;  // INPUT OUTPUT, or the inputs with --output-dir
    std::string outputDirectory;
    std::string input, output, preview, noiseMap, sidecar;
    std::string sigmaMap;  // --sigma-map: the noise sigma the run followed, per voxel
    std::string searchRadius = "5";
    std::string patchRadius = "1";
    std::string strength = "auto";
    std::string noise = "auto";
    std::string noiseLevel = "auto";
    std::string threads = "0";
    std::string datatype = "float32";
    std::string memory;  // GiB; empty for a safe share of the available memory
    // The budget in bytes that a batch gives each of its files, in place of
    // --memory: the same number, never written out and read again.
    std::optional<double> memoryBytes;
    std::string mask;
    bool force = false;
    bool quiet = false;
    // Set by a batch: the folder that OUTPUT and its sidecar are written in,
    // held open (below the folder the user named, opened without following
    // links: openFolderBelow); -1 to open OUTPUT's folder by its path.
    int outputFolder = -1;
    // --record-fd: an open descriptor that the run's record (as --json
    // writes it) goes to once OUTPUT is written, for a program that runs
    // blocknlm and must not read its messages' wording; -1 for none.
    int recordDescriptor = -1;
    // --keep-complete: an OUTPUT that the same request made already (its
    // header says so) is kept as this run's, for a program that may start
    // a run again (retriedRun.h); and OUTPUT's header records the request.
    bool keepComplete = false;
    // --jobs: with --output-dir, the files run at once; 0 to choose.
    int jobs = 0;
    // Set by a batch for each of its files that gets a sidecar: the names of
    // its sources and the options asked for (provenance.h).
    std::optional<DerivativeRecord> derivative;
};

// The option values, each parsed once.
struct ParsedOptions {
    FilterParameters parameters;     // filterStrength 1 until known
    std::optional<double> strength;  // none for auto
    int threads = 0;
    NoiseModel noise = NoiseModel::automatic;
    NoiseLevel noiseLevel = NoiseLevel::automatic;  // map only with the automatic strength
    OutputType outputType = OutputType::float32;
    std::optional<double> memoryBudget;  // bytes, when --memory is given
};

// Registers every option of denoise on command, into options.
void addDenoiseOptions(CLI::App& command, DenoiseOptions& options);
// Registers the options that set how each file is filtered, which bids
// shares with denoise: the radii, the strength, the noise model and level,
// the threads, the datatype and the memory.
void addFilterOptions(CLI::App& command, DenoiseOptions& options);

// What a sidecar records as asked for (provenance.h), from options that
// parsed into parsed.
RequestedOptions requestedOptionsOf(const ParsedOptions& parsed, const DenoiseOptions& options);

// Parses the values of one file's run (input and output set). Throws
// CliError(exitUsage) saying which option is wrong and how.
ParsedOptions parseOptions(const CLI::App& command, const DenoiseOptions& options);

}  // namespace blocknlm::cli
