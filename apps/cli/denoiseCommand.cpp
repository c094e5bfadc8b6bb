// blocknlm denoise INPUT OUTPUT: the filter on a NIfTI image or series.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/cli/commandLine.h"
#include "apps/cli/niftiImage.h"
#include "apps/cli/outputFile.h"
#include "apps/cli/preview.h"
#include "apps/cli/progressBar.h"
#include "apps/cli/sampleChecks.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/memoryBudget.h"
#include "core/parameters.h"

namespace blocknlm::cli {

namespace {

constexpr const char* nonFiniteText =
    "NaN and infinite samples: the filter sees them as 0 and the noise estimate leaves them out; OUTPUT keeps "
    "them as they were, at their voxels. An image without a finite sample is refused.";

struct DenoiseOptions {
    std::string input, output, preview;
    std::string searchRadius = "5";
    std::string patchRadius = "1";
    std::string strength = "auto";
    std::string noise = "auto";
    std::string threads = "0";
    std::string datatype = "float32";
    bool force = false;
    bool quiet = false;
};

// The option values, each parsed once.
struct ParsedOptions {
    FilterParameters parameters;  // filterStrength 0 until known
    std::optional<double> strength;  // none for auto
    int threads = 0;
    NoiseModel noise = NoiseModel::automatic;
    OutputType outputType = OutputType::float32;
};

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

ParsedOptions parseOptions(const CLI::App& command, const DenoiseOptions& options) {
    requireName("OUTPUT", options.output, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--preview", options.preview);
    if (!options.preview.empty()) requireName("--preview", options.preview, {".png"});
    ParsedOptions parsed;
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    // The command line takes no negative radius: it would only copy the input.
    parsed.parameters.searchRadius = static_cast<int>(parseWhole("--search-radius", options.searchRadius, 0, intMax));
    parsed.parameters.patchRadius = static_cast<int>(parseWhole("--patch-radius", options.patchRadius, 0, intMax));
    parsed.threads = static_cast<int>(parseWhole("--threads", options.threads, 0, intMax));
    parsed.parameters.filterStrength = 1.0;
    if (options.strength != "auto") {
        const double value = parseReal("--strength", options.strength, "a positive number or auto");
        if (!(value > 0.0)) usageError("--strength must be a positive number or auto, not '" + options.strength + "'");
        if (!strengthSquaresInRange(value))
            usageError("--strength " + options.strength +
                       " squares outside the normal double range; choose a strength near the image's noise level");
        parsed.strength = value;
        parsed.parameters.filterStrength = value;
    }
    requireValid(parsed.parameters, parsed.threads, options.strength);
    parsed.noise = parseNoiseModel(options.noise);
    parsed.outputType = parseOutputType(options.datatype);
    return parsed;
}

template <class Estimator>
void filterImage(const Image& image, const std::vector<double>& input, std::vector<double>& output,
                 const FilterParameters& parameters, const Estimator& estimator, int threads, bool showProgress) {
    BlockEngine<Estimator> engine({image.extents[0], image.extents[1], image.extents[2]}, parameters, estimator,
                                  threads);
    const std::int64_t voxels = image.voxelsPerVolume();
    const std::int64_t blocks = engine.blockCount();
    ProgressBar progress(showProgress, "denoising", blocks * image.volumeCount);
    for (std::int64_t volume = 0; volume < image.volumeCount; ++volume) {
        const ProgressReport report = [&](std::int64_t done, std::int64_t) { progress.update(volume * blocks + done); };
        engine.run(input.data() + volume * voxels, output.data() + volume * voxels, report);
    }
    progress.finish();
}

int runDenoise(const CLI::App& command, const DenoiseOptions& options) {
    ParsedOptions parsed = parseOptions(command, options);
    const std::vector<std::string> inputs{options.input};
    OutputFile output(options.output, options.force, inputs);
    std::optional<OutputFile> preview;
    if (!options.preview.empty()) preview.emplace(options.preview, options.force, inputs);

    OpenedImage opened = openImage(options.input);
    const Image& image = opened.image;
    const Extents extents{image.extents[0], image.extents[1], image.extents[2]};
    const int largestExtent = std::max({extents.nx, extents.ny, extents.nz});
    // A patch wider than the image only repeats mirrored samples, at a cost
    // of (2r+1)^3 a block.
    if (parsed.parameters.patchRadius > largestExtent)
        usageError("--patch-radius " + std::to_string(parsed.parameters.patchRadius) +
                   " is larger than the image's largest extent (" + std::to_string(largestExtent) +
                   " voxels); 1 suits most volumes");
    const int threads = threadsToRun(parsed.threads);
    // The input, the output, the samples the filter sees, the engine, and
    // the preview's two copies of one volume.
    const double imageBytes = 8.0 * static_cast<double>(image.sampleCount());
    const double previewBytes = preview ? 16.0 * static_cast<double>(image.voxelsPerVolume()) : 0.0;
    requireMemory(3.0 * imageBytes + previewBytes +
                      static_cast<double>(engineWorkBytes(extents, parsed.parameters, threads)),
                  "denoising '" + options.input + "' with " + std::to_string(threads) + " threads",
                  "use fewer --threads or a smaller --patch-radius, or free memory");

    const SampleSummary summary = readAndSummarise(opened);
    const bool talk = !options.quiet;
    const bool rician = chooseRician(parsed.noise, summary, options.input, talk);
    if (outputDatatype(parsed.outputType, image.datatype) == DT_FLOAT32) {
        if (summary.largestMagnitude > std::numeric_limits<float>::max())
            throw CliError(exitOutput, "cannot write '" + options.output + "': the samples reach " +
                                           numberText(summary.largestMagnitude) +
                                           ", beyond the float32 range; write it with --datatype float64");
        if (summary.largestMagnitude > 0.0 && summary.largestMagnitude < std::numeric_limits<float>::min())
            throw CliError(exitOutput, "cannot write '" + options.output + "': the largest sample magnitude is " +
                                           numberText(summary.largestMagnitude) +
                                           ", below the float32 range; write it with --datatype float64");
        // An integer image scaled far from 0 has steps that float32 cannot
        // hold: 0.1 at 1e9 becomes 64.
        const double slope = std::fabs(image.header->scl_slope);
        const bool integer = image.datatype != DT_FLOAT32 && image.datatype != DT_FLOAT64;
        if (integer && slope > 0.0 && std::isfinite(slope) && summary.largestMagnitude / slope > 16777216.0)
            throw CliError(exitOutput, "cannot write '" + options.output + "': its samples reach " +
                                           numberText(summary.largestMagnitude) + " in steps of " + numberText(slope) +
                                           ", finer than float32 holds there; write it with --datatype float64 or "
                                           "--datatype input");
    }

    std::string strengthName = "--strength";
    if (!parsed.strength) {
        const NoiseEstimate noise = estimateOrRefuse(image, options.input, rician, talk);
        requireVarianceAboveFloor(options.input, noise.sigma);
        parsed.parameters.filterStrength = noise.sigma;
        strengthName = "the estimated strength";
        if (talk)
            std::fprintf(stderr, "blocknlm: estimated noise sigma %.6g (SNR %.1f); strength %.6g\n", noise.sigma,
                         noise.signalToNoise, noise.sigma);
    } else {
        // The estimate only guards the scale here; where it cannot be had, the
        // strength given stands alone.
        const NoiseEstimate noise =
            estimateNoise(image.samples.data(), image.extents[0], image.extents[1], image.extents[2], rician);
        if (noise.failure.empty()) requireVarianceAboveFloor(options.input, noise.sigma);
    }
    requireSquaresInRange(options.input, summary, extents, parsed.parameters, strengthName);

    // The filter sees non-finite samples as 0; the output keeps them as
    // they were, at their voxels.
    std::vector<double> filterInput;
    const std::vector<double>* seen = &image.samples;
    if (summary.nonFinite > 0) {
        filterInput = image.samples;
        for (double& v : filterInput)
            if (!std::isfinite(v)) v = 0.0;
        seen = &filterInput;
    }
    std::vector<double> denoised(image.samples.size());
    const bool showProgress = talk && isatty(STDERR_FILENO);
    const double strength = parsed.parameters.filterStrength;
    try {
        if (rician)
            filterImage(image, *seen, denoised, parsed.parameters, RicianEstimator{riceBias(strength)},
                        threads, showProgress);
        else
            filterImage(image, *seen, denoised, parsed.parameters, PlainEstimator{}, threads, showProgress);
    } catch (const std::system_error& error) {
        throw CliError(exitOutOfMemory, "cannot start " + std::to_string(threads) + " threads (" + error.what() +
                                            "); use fewer --threads");
    }
    filterInput = {};
    for (std::size_t i = 0; i < denoised.size(); ++i)
        if (!std::isfinite(image.samples[i])) denoised[i] = image.samples[i];

    writeImage(output.descriptor(), options.output, output.compressed(), image, denoised, parsed.outputType);
    if (preview) {
        const PreviewVolume volume{image.samples.data(), denoised.data(), image.extents, image.spacing};
        const std::vector<unsigned char> png = renderPreview(volume);
        if (png.empty()) throw CliError(exitOutput, "cannot write '" + options.preview + "': the PNG writer failed");
        preview->writeAll(png);
    }
    std::vector<OutputFile*> files{&output};
    if (preview) files.push_back(&*preview);
    commitTogether(files);
    if (talk) {
        std::fprintf(stderr, "blocknlm: wrote %s", options.output.c_str());
        if (preview) std::fprintf(stderr, " and %s", options.preview.c_str());
        std::fprintf(stderr, "\n");
    }
    return exitSuccess;
}

}  // namespace

Command addDenoiseCommand(CLI::App& parent) {
    auto options = std::make_shared<DenoiseOptions>();
    CLI::App* command = parent.add_subcommand("denoise", "Denoise INPUT into OUTPUT");
    command->add_option("INPUT", options->input, "NIfTI-1 or NIfTI-2 image (.nii, .nii.gz), 1-D to 4-D")->required();
    command->add_option("OUTPUT", options->output, "NIfTI image to write (.nii, .nii.gz)")->required();
    command->add_option("-s,--search-radius", options->searchRadius, "search radius in voxels")
        ->type_name("INT")->capture_default_str();
    command->add_option("-p,--patch-radius", options->patchRadius,
                        "patch radius in voxels, 0 to " + std::to_string(maxPatchRadius) +
                            " and at most the image's largest extent")
        ->type_name("INT")->capture_default_str();
    command->add_option("--strength", options->strength,
                        std::string("filter strength h, or auto for h = the estimated noise sigma: ") + estimatorText)
        ->capture_default_str();
    command->add_option("--noise", options->noise,
                        "noise model: rician (magnitude MRI), gaussian, or auto: rician unless some sample is negative")
        ->capture_default_str();
    command->add_option("-j,--threads", options->threads,
                        "threads, up to " + std::to_string(maxThreads) + "; 0 means all available cores")
        ->type_name("INT")->capture_default_str();
    command->add_option("--datatype", options->datatype,
                        "output datatype: float32, float64, or input (the input's type and scaling, rounded and "
                        "clamped)")
        ->capture_default_str();
    command->add_flag("--force", options->force, "overwrite an existing OUTPUT");
    command->add_flag("-q,--quiet", options->quiet, "no progress and no messages");
    command->add_option("--preview", options->preview, "write a PNG of the middle slices of input, output and difference");
    command->footer(std::string(nonFiniteText) + "\n\n" + exitCodesText);
    return {command, [command, options] { return runDenoise(*command, *options); }};
}

}  // namespace blocknlm::cli
