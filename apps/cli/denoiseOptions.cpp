#include "apps/cli/denoiseOptions.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "apps/cli/commandLine.h"
#include "apps/cli/runPolicyTerms.h"

namespace blocknlm::cli {

const char* const nonFiniteText =
    "NaN and infinite samples: the filter sees them as 0 and the noise estimate leaves them out; OUTPUT keeps "
    "them as they were, at their voxels. An image without a finite sample is refused.";

namespace {

// The first problem of the one validator, said with the option's name.
void requireValid(const FilterParameters& parameters, int threads, const std::string& strengthText) {
    const std::optional<ParameterProblem> problem = validate(parameters, threads);
    if (!problem) return;
    switch (problem->parameter) {
        case Parameter::searchRadius: usageError("--search-radius " + std::to_string(parameters.searchRadius) + " " + problem->reason);
        case Parameter::patchRadius: usageError("--patch-radius " + std::to_string(parameters.patchRadius) + " " + problem->reason);
        case Parameter::filterStrength: usageError("--strength " + strengthText + " " + problem->reason);
        case Parameter::threads: usageError("--threads " + std::to_string(threads) + " " + problem->reason);
    }
}

// Two outputs, or an output and the mask, that name one file would
// overwrite each other.
void requireDistinctNames(const DenoiseOptions& options) {
    const std::pair<const char*, const std::string*> named[] = {
        {"OUTPUT", &options.output}, {"--noise-map", &options.noiseMap}, {"--sigma-map", &options.sigmaMap},
        {"--json", &options.sidecar}, {"--preview", &options.preview}, {"--mask", &options.mask}};
    for (std::size_t i = 0; i < std::size(named); ++i)
        for (std::size_t j = i + 1; j < std::size(named); ++j)
            if (!named[i].second->empty() && !named[j].second->empty() &&
                sameFileName(*named[i].second, *named[j].second))
                usageError(std::string(named[j].first) + " '" + *named[j].second + "' names the same file as " +
                           named[i].first + " '" + *named[i].second + "'; give each its own name");
}

}  // namespace

ParsedOptions parseOptions(const CLI::App& command, const DenoiseOptions& options) {
    requireName("OUTPUT", options.output, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--preview", options.preview);
    if (!options.preview.empty()) requireName("--preview", options.preview, {".png"});
    requireNonEmpty(command, "--noise-map", options.noiseMap);
    if (!options.noiseMap.empty()) requireName("--noise-map", options.noiseMap, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--sigma-map", options.sigmaMap);
    if (!options.sigmaMap.empty()) requireName("--sigma-map", options.sigmaMap, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--json", options.sidecar);
    if (!options.sidecar.empty()) requireName("--json", options.sidecar, {".json"});
    ParsedOptions parsed;
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    // The command line takes no negative radius: it would only copy the input.
    parsed.parameters.searchRadius = static_cast<int>(parseWhole("--search-radius", options.searchRadius, 0, intMax));
    parsed.parameters.patchRadius = static_cast<int>(parseWhole("--patch-radius", options.patchRadius, 0, intMax));
    parsed.threads = static_cast<int>(parseWhole("--threads", options.threads, 0, maxThreads));
    parsed.parameters.filterStrength = 1.0;
    if (options.strength != "auto") {
        const double value = parseReal("--strength", options.strength, "a positive number or auto");
        refuseIf(checkGivenStrength(value, options.strength, commandLineTerms()), options.input);
        parsed.strength = value;
        parsed.parameters.filterStrength = value;
    }
    requireValid(parsed.parameters, parsed.threads, options.strength);
    parsed.noise = parseNoiseModel(options.noise);
    parsed.noiseLevel = parseNoiseLevel(options.noiseLevel);
    // The map sets the strength, in units of its sigma: a strength in the
    // samples' units cannot go with it.
    if (parsed.strength && parsed.noiseLevel == NoiseLevel::map)
        usageError("--noise-level map sets the strength from the noise map, in units of its sigma; leave --strength "
                   "at auto, or give --strength " + options.strength + " without --noise-level map");
    if (parsed.strength && !options.sigmaMap.empty())
        usageError("--sigma-map needs --strength auto: with --strength " + options.strength +
                   " the run follows no noise estimate; leave --strength at auto, or leave out --sigma-map");
    parsed.outputType = parseOutputType(options.datatype);
    requireNonEmpty(command, "--memory", options.memory, "a number of GiB");
    requireNonEmpty(command, "--mask", options.mask);
    requireNonEmpty(command, "--output-dir", options.outputDirectory, "a folder name");
    requireDistinctNames(options);
    if (!options.memory.empty()) {
        const double gibibytes = parseReal("--memory", options.memory, "a positive number of GiB");
        if (!(gibibytes > 0.0)) usageError("--memory must be a positive number of GiB, not '" + options.memory + "'");
        parsed.memoryBudget = gibibytes * 1024.0 * 1024.0 * 1024.0;
    }
    if (options.memoryBytes) parsed.memoryBudget = options.memoryBytes;
    return parsed;
}

RequestedOptions requestedOptionsOf(const ParsedOptions& parsed, const DenoiseOptions& options) {
    RequestedOptions requested;
    requested.version = BLOCKNLM_VERSION;
    requested.searchRadius = parsed.parameters.searchRadius;
    requested.patchRadius = parsed.parameters.patchRadius;
    requested.strength = parsed.strength;
    requested.noise = options.noise;
    requested.noiseLevel = options.noiseLevel;
    requested.datatype = options.datatype;
    return requested;
}

void addFilterOptions(CLI::App& command, DenoiseOptions& options) {
    command.add_option("-s,--search-radius", options.searchRadius, "search radius in voxels")
        ->type_name("INT")->capture_default_str();
    command.add_option("-p,--patch-radius", options.patchRadius,
                       "patch radius in voxels, 0 to " + std::to_string(maxPatchRadius) +
                           " and at most the image's largest extent")
        ->type_name("INT")->capture_default_str();
    // Each word in any case (ANTs writes Rician), stored as the run's records
    // spell it.
    takeAnyCase(command.add_option("--strength", options.strength,
                                   "filter strength h, or auto for h = " + numberText(automaticStrengthFactor) +
                                       " x the estimated noise sigma, the volume's or its local map's (see "
                                       "--noise-level): " + estimatorText),
                {"auto"})
        ->capture_default_str();
    takeAnyCase(command.add_option("--noise", options.noise,
                                   "noise model: rician (magnitude MRI), gaussian, or auto: rician unless some sample "
                                   "is negative"),
                {"auto", "rician", "gaussian"})
        ->capture_default_str();
    takeAnyCase(command.add_option("--noise-level", options.noiseLevel,
                       "what --strength auto follows: map, a local map of the noise sigma (h = " +
                           numberText(automaticStrengthFactor) + " x sigma(x), "
                       "for coils whose noise rises towards the edges of the head); global, one sigma for the "
                       "whole volume; or auto: the map where its spread over the object (90th over 10th "
                       "percentile) exceeds " + numberText(noiseMapSpreadThreshold) + ", else global"),
                {"auto", "global", "map"})
        ->capture_default_str();
    command.add_option("-j,--threads,--nthreads", options.threads,
                       "threads, up to " + std::to_string(maxThreads) + "; 0 means all available cores (unlike MRtrix3, where "
                       "it means no threading)")
        ->type_name("INT")->capture_default_str();
    takeAnyCase(command.add_option("--datatype", options.datatype,
                                   "output datatype: float32, float64, or input (the input's type and scaling, "
                                   "rounded and clamped)"),
                {"float32", "float64", "input"})
        ->capture_default_str();
    command.add_option("--memory", options.memory,
                       "memory budget in GiB (default: three quarters of the memory available, cgroup limits "
                       "honoured); an image that needs more is filtered tile by tile, with the same result");
}

void addDenoiseOptions(CLI::App& command, DenoiseOptions& options) {
    command.add_option("FILES", options.files,
                       "INPUT OUTPUT: a NIfTI-1 or NIfTI-2 image (.nii, .nii.gz), 1-D to 4-D, and the NIfTI image "
                       "to write (.nii, .nii.gz); or, with --output-dir, any number of inputs")
        ->required()
        ->type_name("INPUT OUTPUT | INPUT...");
    command.add_option("--output-dir", options.outputDirectory,
                       "write each input to DIR/<stem>_desc-denoised<suffix>, with the input's extension, BIDS "
                       "entities and suffix kept (sub-01_T1w.nii.gz becomes sub-01_desc-denoised_T1w.nii.gz), in "
                       "DIR/sub-01/[ses-1/]anat/ "
                       "for an input in such folders; DIR and those folders are made as needed; a file that fails "
                       "does not stop the others (exit 6)")
        ->type_name("DIR");
    addFilterOptions(command, options);
    command.add_option("-x,--mask", options.mask,
                       "NIfTI image on INPUT's grid (same extents, affine within " + exponentText(maskAffineTolerance) +
                           "), 3-D: its non-zero voxels "
                       "are filtered, the others keep their samples; with --strength auto they are the object")
        ->type_name("MASK");
    command.add_flag("--force", options.force, "overwrite an existing OUTPUT");
    command.add_flag("-q,--quiet", options.quiet, "no progress and no messages");
    command.add_option("--jobs", options.jobs,
                       "with --output-dir: files denoised at once (default: as many as the threads, each with its "
                       "share of them, while each share of the memory holds the largest file whole)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    command.add_option("--preview", options.preview, "write a PNG of the middle slices of input, output and difference");
    command.add_option("--noise-map", options.noiseMap,
                       "also write the residual, INPUT - OUTPUT, in float32 here (.nii, .nii.gz), committed with OUTPUT")
        ->type_name("PATH");
    command.add_option("--sigma-map", options.sigmaMap,
                       "also write the noise sigma the run followed, in float32 on INPUT's grid (.nii, .nii.gz): "
                       "the map's sigma at each voxel, or the global sigma throughout; committed with OUTPUT; needs "
                       "--strength auto")
        ->type_name("PATH");
    // A PATH with INPUT OUTPUT, none with --output-dir: CLI11 then takes
    // the word after --json as its value, which the batch gives back to
    // the inputs (denoiseBatch.cpp).
    command.add_option("--json", options.sidecar,
                       "also write a BIDS-style JSON sidecar here: GeneratedBy, Sources, the parameters and the "
                       "estimated noise sigma of each volume; with --output-dir, give no PATH: each output gets "
                       "its sidecar beside it, <output name>.json, with its sources and the options asked for")
        ->type_name("[PATH]")
        ->expected(0, 1);
    // Not in the help: the record's way to blocknlm.dask.denoise_files,
    // which opens the descriptor itself.
    command.add_option("--record-fd", options.recordDescriptor, "write the run's record to this open descriptor")
        ->group("");
    command.footer(std::string(nonFiniteText) + "\n\n" +
                   exitCodesFor({{exitInput, "INPUT or the mask cannot be read, is not NIfTI, is damaged or "
                                             "unsupported, or does not suit the options"},
                                 {exitOutput, "OUTPUT or another file asked for exists (without --force), is INPUT, "
                                              "or cannot be written"},
                                 {exitOutOfMemory, "not enough memory, or threads that cannot be started"},
                                 {exitSomeFilesFailed, "some inputs failed, of several with --output-dir (the others "
                                                       "were written)"}},
                                "A failed run leaves no output file behind."));
}

}  // namespace blocknlm::cli
