// blocknlm: blockwise non-local means denoising of NIfTI volumes.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/engine/ricianBlockEngine.h"
#include "apps/cli/cliError.h"
#include "apps/cli/niftiImage.h"
#include "core/noiseEstimate.h"
#include "apps/cli/outputFile.h"
#include "synthetic/phantom.h"
#include "apps/cli/preview.h"
#include "apps/cli/progressBar.h"
#include "core/memoryBudget.h"
#include "hosts/mex/pluginCallChecks.h"
#include "core/engine/workerPool.h"
#include "core/engine/plainBlockEngine.h"

namespace blocknlm::cli {

namespace {

constexpr const char* estimatorText =
    "the median absolute deviation of the finest 3-D Haar wavelet detail band (HHH) over the object's "
    "homogeneous voxels, sigma = MAD / 0.6745 (Donoho & Johnstone, Biometrika 81(3), 1994), corrected for "
    "Rician data at low SNR with Koay & Basser's factor (J Magn Reson 179(2), 2006)";

constexpr const char* exitCodesText =
    "Exit codes: 0 success; 2 invalid command line or option; 3 INPUT cannot be read, is not NIfTI, is "
    "damaged or unsupported, or does not suit the options; 4 OUTPUT exists (without --force), is INPUT, or "
    "cannot be written; 5 not enough memory, or threads that cannot be started; 128+N stopped by signal N "
    "(130 for Ctrl-C). A failed run leaves no output file behind.";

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

struct PhantomOptions {
    std::string output, clean;
    std::string size = "128,128,128";
    std::string noisePercent = "3";
    std::string seed = "1";
    bool force = false;
};

[[noreturn]] void usageError(const std::string& message) { throw CliError(exitUsage, message); }

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that ends in one of the endings and has something before it.
void requireName(const std::string& option, const std::string& path, std::initializer_list<const char*> endings) {
    std::string list;
    for (const char* ending : endings) {
        if (endsWith(path, ending)) {
            if (nameOf(path).size() == std::strlen(ending))
                usageError(option + " '" + path + "' needs a file name before " + ending);
            return;
        }
        list += list.empty() ? ending : std::string(" or ") + ending;
    }
    usageError(option + " '" + path + "' must end in " + list);
}

// Whole numbers in decimal only: no empty value, no octal or hexadecimal,
// nothing after the digits.
std::int64_t parseWhole(const std::string& option, const std::string& text, std::int64_t low, std::int64_t high,
                        const std::string& hint = "") {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    const std::string range = " from " + std::to_string(low) + " to " + std::to_string(high) + hint;
    if (text.empty() || stop != end || error == std::errc::invalid_argument)
        usageError(option + " must be a whole number" + range + ", not '" + text + "'");
    if (error == std::errc::result_out_of_range || value < low || value > high)
        usageError(option + " must be" + range + ", not " + text);
    return value;
}

double parseReal(const std::string& option, const std::string& text, const std::string& requirement) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (text.empty() || stop != end || error != std::errc() || !std::isfinite(value))
        usageError(option + " must be " + requirement + ", not '" + text + "'");
    return value;
}

enum class NoiseModel { automatic, rician, gaussian };

NoiseModel parseNoiseModel(const std::string& noise) {
    if (noise == "auto") return NoiseModel::automatic;
    if (noise == "rician") return NoiseModel::rician;
    if (noise == "gaussian") return NoiseModel::gaussian;
    usageError("--noise must be auto, rician or gaussian, not '" + noise + "'");
}

// "auto", or a positive finite number.
std::optional<double> parseStrength(const std::string& text) {
    if (text == "auto") return std::nullopt;
    const double value = parseReal("--strength", text, "a positive number or auto");
    if (!(value > 0.0)) usageError("--strength must be a positive number or auto, not '" + text + "'");
    return value;
}

// The option values, each parsed once.
struct ParsedDenoiseOptions {
    int searchRadius, patchRadius, threads;
    NoiseModel noise;
    OutputType outputType;
    std::optional<double> strength;  // none for auto
};

ParsedDenoiseOptions checkDenoiseOptions(const DenoiseOptions& options) {
    requireName("OUTPUT", options.output, {".nii", ".nii.gz"});
    if (!options.preview.empty()) requireName("--preview", options.preview, {".png"});
    ParsedDenoiseOptions parsed{};
    parsed.searchRadius = static_cast<int>(
        parseWhole("--search-radius", options.searchRadius, 0, std::numeric_limits<int>::max()));
    // The patch of radius r has (2r+1)^3 voxels, which must be countable in an int.
    parsed.patchRadius = static_cast<int>(
        parseWhole("--patch-radius", options.patchRadius, 0, maxPatchRadius, " (1 suits most volumes)"));
    parsed.threads =
        static_cast<int>(parseWhole("--threads", options.threads, 0, maxThreads, ", 0 meaning all available cores"));
    parsed.noise = parseNoiseModel(options.noise);
    parsed.outputType = parseOutputType(options.datatype);
    parsed.strength = parseStrength(options.strength);
    return parsed;
}

std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Refuses, before allocating, work that needs more memory than there is.
void requireMemory(double bytes, const std::string& what, const std::string& remedy) {
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    if (!available || bytes <= static_cast<double>(*available)) return;
    const std::uint64_t needed =
        bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
    throw CliError(exitOutOfMemory, what + " needs " + memorySizeText(needed) + " of memory, but only " +
                                        memorySizeText(*available) + " is available; " + remedy);
}

// What the samples of an image hold, over its finite samples.
struct SampleSummary {
    std::int64_t finite = 0, nonFinite = 0;
    double lowest = 0.0, largestMagnitude = 0.0;
    double smallestNonZeroMagnitude = 0.0;  // 0 when every finite sample is 0
};

SampleSummary summarise(const std::vector<double>& samples) {
    SampleSummary summary;
    double lowest = std::numeric_limits<double>::infinity(), largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();
    for (double v : samples) {
        if (!std::isfinite(v)) {
            ++summary.nonFinite;
            continue;
        }
        ++summary.finite;
        lowest = std::min(lowest, v);
        const double magnitude = std::fabs(v);
        largest = std::max(largest, magnitude);
        if (magnitude > 0.0) smallest = std::min(smallest, magnitude);
    }
    if (summary.finite > 0) summary.lowest = lowest;
    summary.largestMagnitude = largest;
    summary.smallestNonZeroMagnitude = std::isfinite(smallest) ? smallest : 0.0;
    return summary;
}

// The estimators square sample differences and, for Rician data, samples,
// and sum them with weights over the search window; the strength enters as
// h^2 (and 2h^2). Outside the normal double range those squares overflow to
// infinity or underflow to zero, and the filter would return zeros or the
// input without saying so.
void requireSquaresInRange(const std::string& input, const SampleSummary& summary, double strength,
                           const std::string& strengthName, const Extents& extents, int searchRadius) {
    double positions = 1.0;
    for (int n : {extents.nx, extents.ny, extents.nz})
        positions *= std::min<double>(n, 2.0 * searchRadius + 1.0);
    const double largestSquare = std::numeric_limits<double>::max() / std::max(4.0, positions + 1.0);
    const double smallestSquare = std::numeric_limits<double>::min();
    const std::string subject = "cannot denoise '" + input + "': ";
    if (summary.largestMagnitude * summary.largestMagnitude > largestSquare)
        throw CliError(exitInput, subject + "its samples reach " + numberText(summary.largestMagnitude) +
                                      ", whose squares overflow the filter's sums; scale the image down first");
    if (summary.smallestNonZeroMagnitude > 0.0 &&
        summary.smallestNonZeroMagnitude * summary.smallestNonZeroMagnitude < smallestSquare)
        throw CliError(exitInput, subject + "its smallest non-zero sample magnitude " +
                                      numberText(summary.smallestNonZeroMagnitude) +
                                      " squares below the normal double range; scale the image up first");
    const double strengthSquare = strength * strength;
    if (strengthSquare < smallestSquare || !(2.0 * strengthSquare <= std::numeric_limits<double>::max()))
        throw CliError(exitInput, subject + strengthName + " " + numberText(strength) +
                                      " squares outside the normal double range; scale the image or choose a strength "
                                      "near its noise level");
}

NoiseEstimate estimateOrRefuse(const Image& image, const std::string& input, bool rician) {
    const NoiseEstimate noise =
        estimateNoise(image.samples.data(), image.extents[0], image.extents[1], image.extents[2], rician);
    if (!noise.failure.empty() || !(noise.sigma > 0.0) || !std::isfinite(noise.sigma))
        throw CliError(exitInput, "cannot estimate the noise of '" + input + "': " +
                                      (noise.failure.empty() ? std::string("the estimate is not positive")
                                                             : noise.failure) +
                                      "; give --strength explicitly");
    return noise;
}

// Rician data is magnitude data, which is never negative.
bool chooseRician(NoiseModel model, const SampleSummary& summary, const std::string& input, bool talk) {
    const bool negative = summary.lowest < 0.0;
    if (model == NoiseModel::rician && negative)
        throw CliError(exitInput, "cannot denoise '" + input + "' with --noise rician: it has negative samples (down to " +
                                      numberText(summary.lowest) +
                                      "), so it is not magnitude data; use --noise gaussian");
    if (model != NoiseModel::automatic) return model == NoiseModel::rician;
    if (talk)
        std::fprintf(stderr, "blocknlm: noise model %s\n",
                     negative ? ("gaussian (the samples go down to " + numberText(summary.lowest) + ")").c_str()
                              : "rician (no sample is negative)");
    return !negative;
}

SampleSummary readAndSummarise(OpenedImage& opened, const std::string& input) {
    readSamples(opened);
    const SampleSummary summary = summarise(opened.image.samples);
    if (summary.finite == 0)
        throw CliError(exitInput, "cannot read '" + input + "': it holds no finite sample (all " +
                                      std::to_string(summary.nonFinite) + " are NaN or infinite)");
    return summary;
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

int runDenoise(const DenoiseOptions& options) {
    const ParsedDenoiseOptions parsed = checkDenoiseOptions(options);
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
    if (parsed.patchRadius > largestExtent)
        usageError("--patch-radius " + std::to_string(parsed.patchRadius) + " is larger than the image's largest extent (" +
                   std::to_string(largestExtent) + " voxels); 1 suits most volumes");
    const int threads = parsed.threads == 0 ? availableCores() : parsed.threads;
    const FilterParameters planned{parsed.searchRadius, parsed.patchRadius, 1.0};
    // The input, the output, the samples the filter sees, and the engine.
    const double imageBytes = 8.0 * static_cast<double>(image.sampleCount());
    requireMemory(3.0 * imageBytes + static_cast<double>(engineWorkBytes(extents, planned, threads)),
                  "denoising '" + options.input + "' with " + std::to_string(threads) + " threads",
                  "use fewer --threads or a smaller --patch-radius, or free memory");

    const SampleSummary summary = readAndSummarise(opened, options.input);
    const bool talk = !options.quiet;
    const bool rician = chooseRician(parsed.noise, summary, options.input, talk);
    if (parsed.outputType == OutputType::float32 && summary.largestMagnitude > std::numeric_limits<float>::max())
        throw CliError(exitOutput, "cannot write '" + options.output + "': the samples reach " +
                                       numberText(summary.largestMagnitude) +
                                       ", beyond the float32 range; write it with --datatype float64");

    double strength = 0.0;
    std::string strengthName = "--strength";
    if (parsed.strength) {
        strength = *parsed.strength;
    } else {
        const NoiseEstimate noise = estimateOrRefuse(image, options.input, rician);
        strength = noise.sigma;
        strengthName = "the estimated strength";
        if (talk)
            std::fprintf(stderr, "blocknlm: estimated noise sigma %.6g (SNR %.1f); strength %.6g\n", noise.sigma,
                         noise.signalToNoise, strength);
    }
    requireSquaresInRange(options.input, summary, strength, strengthName, extents, parsed.searchRadius);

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
    const FilterParameters parameters{parsed.searchRadius, parsed.patchRadius, strength};
    std::vector<double> denoised(image.samples.size());
    const bool showProgress = talk && isatty(STDERR_FILENO);
    try {
        if (rician)
            filterImage(image, *seen, denoised, parameters, brenvik::RicianEstimator{brenvik::riceBias(strength)},
                        threads, showProgress);
        else
            filterImage(image, *seen, denoised, parameters, kestal::PlainEstimator{}, threads, showProgress);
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

int runNoise(const std::string& input, const std::string& noise) {
    const NoiseModel model = parseNoiseModel(noise);
    OpenedImage opened = openImage(input);
    requireMemory(8.0 * static_cast<double>(opened.image.sampleCount()) * 2.0, "reading '" + input + "'",
                  "free memory");
    const SampleSummary summary = readAndSummarise(opened, input);
    const bool rician = chooseRician(model, summary, input, false);
    const NoiseEstimate estimate = estimateOrRefuse(opened.image, input, rician);
    std::printf("%.6g\n", estimate.sigma);
    return exitSuccess;
}

int runPhantom(const PhantomOptions& options) {
    requireName("OUTPUT", options.output, {".nii", ".nii.gz"});
    if (!options.clean.empty()) {
        requireName("--clean", options.clean, {".nii", ".nii.gz"});
        if (sameDestination(options.output, options.clean))
            usageError("--clean '" + options.clean + "' names the same file as OUTPUT; choose another name");
    }
    std::vector<int> size;
    {
        std::stringstream parts(options.size);
        std::string part;
        while (std::getline(parts, part, ','))
            size.push_back(static_cast<int>(parseWhole("--size", part, 1, std::numeric_limits<int>::max())));
        if (size.size() != 3 || options.size.back() == ',')
            usageError("--size must be three positive extents NX,NY,NZ, not '" + options.size + "'");
        if (static_cast<double>(size[0]) * size[1] * size[2] > 2147483647.0)
            usageError("--size must give at most 2147483647 voxels in all, not '" + options.size + "'");
    }
    const double noisePercent = parseReal("--noise-percent", options.noisePercent, "a number of 0 or more");
    if (noisePercent < 0.0) usageError("--noise-percent must be 0 or more, not " + options.noisePercent);
    const auto seed = static_cast<std::uint64_t>(
        parseWhole("--seed", options.seed, 0, std::numeric_limits<std::int64_t>::max()));
    // The clean and the noisy phantom as doubles.
    requireMemory(16.0 * size[0] * size[1] * size[2], "a phantom of " + options.size + " voxels",
                  "choose a smaller --size");
    OutputFile output(options.output, options.force, {});
    std::optional<OutputFile> clean;
    if (!options.clean.empty()) clean.emplace(options.clean, options.force, std::vector<std::string>{});
    const Phantom phantom = makePhantom({size[0], size[1], size[2], noisePercent, seed});
    const Image image = makeImage(size[0], size[1], size[2], 1.0,
                                  "blocknlm phantom, Rician noise " + numberText(noisePercent) + "%");
    writeImage(output.descriptor(), options.output, output.compressed(), image, phantom.noisy, OutputType::float32);
    if (clean) writeImage(clean->descriptor(), options.clean, clean->compressed(), image, phantom.clean, OutputType::float32);
    std::vector<OutputFile*> files{&output};
    if (clean) files.push_back(&*clean);
    commitTogether(files);
    return exitSuccess;
}

int runPsnr(const std::string& referencePath, const std::string& imagePath) {
    const Image reference = readImage(referencePath);
    const Image image = readImage(imagePath);
    if (reference.samples.size() != image.samples.size())
        throw CliError(exitInput, "'" + imagePath + "' and '" + referencePath + "' differ in size");
    double peak = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < reference.samples.size(); ++i) {
        peak = std::max(peak, std::fabs(reference.samples[i]));
        const double difference = image.samples[i] - reference.samples[i];
        squares += difference * difference;
    }
    const double meanSquare = squares / static_cast<double>(reference.samples.size());
    std::printf("%.2f\n", 10.0 * std::log10(peak * peak / meanSquare));
    return exitSuccess;
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{"blocknlm: blockwise non-local means denoising of 3-D and 4-D NIfTI volumes"};
    app.set_version_flag("--version", std::string("blocknlm ") + BLOCKNLM_VERSION);
    app.require_subcommand(1);
    app.footer(exitCodesText);

    DenoiseOptions denoise;
    CLI::App* denoiseCommand = app.add_subcommand("denoise", "Denoise INPUT into OUTPUT");
    denoiseCommand->add_option("INPUT", denoise.input, "NIfTI-1 or NIfTI-2 image (.nii, .nii.gz), 3-D or 4-D")->required();
    denoiseCommand->add_option("OUTPUT", denoise.output, "NIfTI image to write (.nii, .nii.gz)")->required();
    denoiseCommand->add_option("-s,--search-radius", denoise.searchRadius, "search radius in voxels")
        ->type_name("INT")->capture_default_str();
    denoiseCommand->add_option("-p,--patch-radius", denoise.patchRadius,
                               "patch radius in voxels, 0 to " + std::to_string(maxPatchRadius) +
                                   " and at most the image's largest extent")
        ->type_name("INT")->capture_default_str();
    denoiseCommand->add_option("--strength", denoise.strength,
                               std::string("filter strength h, or auto for h = the estimated noise sigma: ") + estimatorText)
        ->capture_default_str();
    denoiseCommand->add_option("--noise", denoise.noise,
                               "noise model: rician (magnitude MRI), gaussian, or auto: rician unless some sample is "
                               "negative")
        ->capture_default_str();
    denoiseCommand->add_option("-j,--threads", denoise.threads, "threads; 0 means all available cores")
        ->type_name("INT")->capture_default_str();
    denoiseCommand->add_option("--datatype", denoise.datatype,
                               "output datatype: float32, float64, or input (rounded and clamped to the input's)")
        ->capture_default_str();
    denoiseCommand->add_flag("--force", denoise.force, "overwrite an existing OUTPUT");
    denoiseCommand->add_flag("-q,--quiet", denoise.quiet, "no progress and no messages");
    denoiseCommand->add_option("--preview", denoise.preview, "write a PNG of the middle slices of input, output and difference");
    denoiseCommand->footer(std::string(nonFiniteText) + "\n\n" + exitCodesText);

    std::string noiseInput, noiseModel = "auto";
    CLI::App* noiseCommand = app.add_subcommand("noise", std::string("Print the estimated noise sigma of INPUT: ") + estimatorText);
    noiseCommand->add_option("INPUT", noiseInput, "NIfTI image; a series is estimated on its first volume")->required();
    noiseCommand->add_option("--noise", noiseModel, "noise model: auto, rician or gaussian (no Rician correction)")->capture_default_str();

    PhantomOptions phantom;
    CLI::App* phantomCommand = app.add_subcommand(
        "phantom", "Write a synthetic head-like phantom with Rician noise, reproducible for a given seed");
    phantomCommand->add_option("OUTPUT", phantom.output, "NIfTI image to write (.nii, .nii.gz)")->required();
    phantomCommand->add_option("--size", phantom.size, "extents NX,NY,NZ")->capture_default_str();
    phantomCommand->add_option("--noise-percent", phantom.noisePercent,
                               "noise sigma as a percentage of the brightest tissue (intensity 100)")->capture_default_str();
    phantomCommand->add_option("--seed", phantom.seed, "random seed")->capture_default_str();
    phantomCommand->add_option("--clean", phantom.clean, "also write the noise-free phantom here");
    phantomCommand->add_flag("--force", phantom.force, "overwrite existing files");

    std::string psnrReference, psnrImage;
    CLI::App* psnrCommand = app.add_subcommand(
        "psnr", "Print the PSNR in dB of IMAGE against REFERENCE, the peak being REFERENCE's largest magnitude");
    psnrCommand->add_option("REFERENCE", psnrReference, "noise-free NIfTI image")->required();
    psnrCommand->add_option("IMAGE", psnrImage, "NIfTI image of the same size")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? exitSuccess : exitUsage;
    }
    try {
        removeTemporaryFilesOnSignals();
        if (*denoiseCommand) return runDenoise(denoise);
        if (*noiseCommand) return runNoise(noiseInput, noiseModel);
        if (*phantomCommand) return runPhantom(phantom);
        if (*psnrCommand) return runPsnr(psnrReference, psnrImage);
    } catch (const CliError& error) {
        std::fprintf(stderr, "blocknlm: %s\n", error.what());
        return error.code;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "blocknlm: out of memory; filter a smaller image or free memory\n");
        return exitOutOfMemory;
    }
    return exitUsage;
}

}  // namespace blocknlm::cli

int main(int argc, char** argv) { return blocknlm::cli::run(argc, argv); }
