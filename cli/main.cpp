// blocknlm: blockwise non-local means denoising of NIfTI volumes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "brenvik/brenvikEngine.h"
#include "cli/cliError.h"
#include "cli/niftiImage.h"
#include "cli/noiseEstimate.h"
#include "cli/outputFile.h"
#include "cli/phantom.h"
#include "cli/preview.h"
#include "cli/progressBar.h"
#include "filter/pluginCall.h"
#include "filter/workerPool.h"
#include "kestal/kestalEngine.h"

namespace blocknlm::cli {

namespace {

// Shared by the help of --strength and of the noise command. The divisor 0.6745 is the median
// absolute deviation of a normal distribution with sigma 1, so a median detail of 2.0 gives sigma
// 2.0 / 0.6745 = 2.965.
constexpr const char* estimatorText =
    "the median absolute deviation of the finest 3-D Haar wavelet detail band (HHH) over the object's "
    "homogeneous voxels, sigma = MAD / 0.6745 (Donoho & Johnstone, Biometrika 81(3), 1994), corrected for "
    "Rician data at low SNR with Koay & Basser's factor (J Magn Reson 179(2), 2006)";

// The numbers are written out by hand here, so this text must change together with the exit
// constants that the code returns.
constexpr const char* exitCodesText =
    "Exit codes: 0 success; 2 invalid command line or option; 3 INPUT cannot be read, is not NIfTI, is "
    "damaged or unsupported; 4 OUTPUT exists (without --force), is INPUT, or cannot be written; 5 out of "
    "memory; 128+N stopped by signal N (130 for Ctrl-C). A failed run leaves no output file behind.";

// Raw option values as the command line parser stores them. The initialisers are also the defaults
// printed in the help, and an empty preview means that no preview is wanted.
struct DenoiseOptions {
    std::string input, output, preview;
    int searchRadius = 5;
    int patchRadius = 1;
    std::string strength = "auto";
    std::string noise = "rician";
    int threads = 0;
    std::string datatype = "float32";
    bool force = false;
    bool quiet = false;
};

// An empty clean path means that the noise-free volume is not written.
struct PhantomOptions {
    std::string output, clean;
    std::vector<int> size{128, 128, 128};
    double noisePercent = 3.0;
    std::uint64_t seed = 1;
    bool force = false;
};

// Being noreturn lets callers such as isRician end on this call without a return value.
[[noreturn]] void usageError(const std::string& message) { throw CliError(exitUsage, message); }

// The length is compared first because the unsigned subtraction would wrap around for a text
// shorter than the ending.
bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

void requireNiftiName(const std::string& option, const std::string& path) {
    if (!endsWith(path, ".nii") && !endsWith(path, ".nii.gz"))
        usageError(option + " '" + path + "' must end in .nii or .nii.gz");
}

bool isRician(const std::string& noise) {
    if (noise == "rician") return true;
    if (noise == "gaussian") return false;
    usageError("--noise must be rician or gaussian, not '" + noise + "'");
}

// "auto", or a positive finite number.
std::optional<double> parseStrength(const std::string& text) {
    if (text == "auto") return std::nullopt;
    std::size_t used = 0;
    double value = 0.0;
    // std::stod throws for text that doesn't start with a number and for a value out of range. It
    // also stops quietly at the first character it can't use, so the count of characters consumed
    // has to be checked afterwards.
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Trailing text fails the first test: "1.5x" consumes 3 of 4 characters. Empty text passes
    // that test with 0 of 0, but value is still 0.0 and fails the last one. The spellings "inf"
    // and "nan" parse, and isfinite rejects them.
    if (used != text.size() || !std::isfinite(value) || !(value > 0.0))
        usageError("--strength must be a positive number or auto, not '" + text + "'");
    return value;
}

// The option values that need parsing, each parsed once.
struct ParsedDenoiseOptions {
    bool rician;
    OutputType outputType;
    std::optional<double> strength;  // none for auto
};

// Runs before a file is opened or created, so a mistyped option costs no reading or filtering
// time.
ParsedDenoiseOptions checkDenoiseOptions(const DenoiseOptions& options) {
    requireNiftiName("OUTPUT", options.output);
    if (!options.preview.empty() && !endsWith(options.preview, ".png"))
        usageError("--preview '" + options.preview + "' must end in .png");
    if (options.searchRadius < 0) usageError("--search-radius must be 0 or more, not " + std::to_string(options.searchRadius));
    // The patch of radius r has (2r+1)^3 voxels, which must be countable in an int.
    if (options.patchRadius < 0 || options.patchRadius > 644)
        usageError("--patch-radius must be from 0 to 644 (1 suits most volumes), not " +
                   std::to_string(options.patchRadius));
    if (options.threads < 0 || options.threads > maxThreads)
        usageError("--threads must be from 0 (all available cores) to " + std::to_string(maxThreads) + ", not " +
                   std::to_string(options.threads));
    return {isRician(options.noise), parseOutputType(options.datatype), parseStrength(options.strength)};
}

// Filters each volume of a series separately with one engine, built once because all volumes share
// their extents. The output must already have as many samples as the image.
template <class Estimator>
void filterImage(const Image& image, std::vector<double>& output, const FilterParameters& parameters,
                 const Estimator& estimator, int threads, bool showProgress) {
    BlockEngine<Estimator> engine({image.extents[0], image.extents[1], image.extents[2]}, parameters, estimator,
                                  threads);
    const std::int64_t voxels = image.voxelsPerVolume();
    const std::int64_t blocks = engine.blockCount();
    // The bar counts blocks over the whole series, so it runs from start to end once and not once
    // per volume.
    ProgressBar progress(showProgress, "denoising", blocks * image.volumeCount);
    for (std::int64_t volume = 0; volume < image.volumeCount; ++volume) {
        // The engine counts within one volume, so the blocks of the earlier volumes are added:
        // with 1000 blocks each, block 250 of volume index 2 shows as 2250.
        const ProgressReport report = [&](std::int64_t done, std::int64_t) { progress.update(volume * blocks + done); };
        engine.run(image.samples.data() + volume * voxels, output.data() + volume * voxels, report);
    }
    progress.finish();
}

// Checks the options, reads the image, settles the strength, filters, and writes to temporary
// paths. The final names come into play at the commits, once all writing has succeeded.
int runDenoise(const DenoiseOptions& options) {
    const auto [rician, outputType, givenStrength] = checkDenoiseOptions(options);
    const std::vector<std::string> inputs{options.input};
    // Set up before the image is read, so that an output refused here stops the run before the
    // slow work.
    OutputFile output(options.output, options.force, inputs);
    std::optional<OutputFile> preview;
    if (!options.preview.empty()) preview.emplace(options.preview, options.force, inputs);

    const Image image = readImage(options.input);
    const bool talk = !options.quiet;
    double strength = 0.0;
    if (givenStrength) {
        strength = *givenStrength;
    } else {
        // The pointer and the three extents describe the first volume, so a 4-D series is filtered
        // throughout with the sigma of its first volume.
        const NoiseEstimate noise = estimateNoise(image.samples.data(), image.extents[0], image.extents[1],
                                                  image.extents[2], rician);
        // Written as a negation so that a NaN sigma is refused as well as zero or a negative one.
        if (!(noise.sigma > 0.0))
            throw CliError(exitInput, "cannot estimate the noise of '" + options.input +
                                          "': it has no object voxels; give --strength explicitly");
        strength = noise.sigma;
        if (talk)
            std::fprintf(stderr, "blocknlm: estimated noise sigma %.6g (SNR %.1f); strength %.6g\n", noise.sigma,
                         noise.signalToNoise, strength);
    }

    const int threads = options.threads == 0 ? availableCores() : options.threads;
    const FilterParameters parameters{options.searchRadius, options.patchRadius, strength};
    // Sized in full up front, because filterImage writes through pointers into this vector and
    // doesn't grow it.
    std::vector<double> denoised(image.samples.size());
    // Progress is drawn only on a terminal, which keeps it out of redirected logs.
    const bool showProgress = talk && isatty(STDERR_FILENO);
    // The noise model picks the engine's template argument, so the choice is made once here. The
    // Rician bias follows the strength in use, whether it was given or estimated.
    if (rician)
        filterImage(image, denoised, parameters, brenvik::RicianEstimator{brenvik::riceBias(strength)}, threads,
                    showProgress);
    else
        filterImage(image, denoised, parameters, kestal::PlainEstimator{}, threads, showProgress);

    writeImage(output.temporaryPath(), image, denoised, outputType);
    if (preview) {
        // Holds bare pointers into image and denoised, so both must stay alive and unresized until
        // writePreview returns. They point at the first volume, which is the one previewed for a
        // series.
        const PreviewVolume volume{image.samples.data(), denoised.data(), image.extents, image.spacing};
        if (!writePreview(preview->temporaryPath(), volume))
            throw CliError(exitOutput, "cannot write '" + options.preview + "': the PNG writer failed");
    }
    // Neither file is committed until both have been written, so a failed preview also leaves the
    // main output uncommitted.
    output.commit();
    if (preview) preview->commit();
    if (talk) {
        std::fprintf(stderr, "blocknlm: wrote %s", options.output.c_str());
        if (preview) std::fprintf(stderr, " and %s", options.preview.c_str());
        std::fprintf(stderr, "\n");
    }
    return exitSuccess;
}

// Prints the bare number on standard output, so that a script can pass it on to --strength.
int runNoise(const std::string& input, const std::string& noise) {
    const bool rician = isRician(noise);
    const Image image = readImage(input);
    const NoiseEstimate estimate =
        estimateNoise(image.samples.data(), image.extents[0], image.extents[1], image.extents[2], rician);
    std::printf("%.6g\n", estimate.sigma);
    return exitSuccess;
}

int runPhantom(const PhantomOptions& options) {
    requireNiftiName("OUTPUT", options.output);
    if (!options.clean.empty()) requireNiftiName("--clean", options.clean);
    // The count is tested first, since the other terms index the vector. The product is taken in
    // double because it can overflow an int: 2048 cubed is 8589934592, which is then refused
    // properly.
    if (options.size.size() != 3 || options.size[0] < 1 || options.size[1] < 1 || options.size[2] < 1 ||
        static_cast<double>(options.size[0]) * options.size[1] * options.size[2] > 2147483647.0)
        usageError("--size must be three positive extents NX,NY,NZ of at most 2147483647 voxels in all");
    // The negated comparison also refuses NaN, and the second test refuses infinity.
    if (!(options.noisePercent >= 0.0) || !std::isfinite(options.noisePercent))
        usageError("--noise-percent must be 0 or more");
    // The list of inputs is empty because the phantom is generated and there is no source file to
    // protect.
    OutputFile output(options.output, options.force, {});
    std::optional<OutputFile> clean;
    if (!options.clean.empty()) clean.emplace(options.clean, options.force, std::vector<std::string>{});
    const Phantom phantom =
        makePhantom({options.size[0], options.size[1], options.size[2], options.noisePercent, options.seed});
    // Supplies just the geometry and header. The samples are handed to writeImage separately, so
    // the noisy and the clean file share this one header, description included.
    const Image image = makeImage(options.size[0], options.size[1], options.size[2], 1.0,
                                  "blocknlm phantom, Rician noise " + std::to_string(options.noisePercent) + "%");
    writeImage(output.temporaryPath(), image, phantom.noisy, OutputType::float32);
    if (clean) writeImage(clean->temporaryPath(), image, phantom.clean, OutputType::float32);
    // Both files are complete on disk before the first one is committed.
    output.commit();
    if (clean) clean->commit();
    return exitSuccess;
}

// The error is averaged over all samples, including every volume of a series, while the peak comes
// from the reference alone. Swapping the arguments can therefore change the result.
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
    // With a peak of 100 and a mean square error of 25 the ratio is 10000 / 25 = 400, which prints
    // 26.02. Images that match exactly divide by zero and print inf, provided the peak isn't zero.
    std::printf("%.2f\n", 10.0 * std::log10(peak * peak / meanSquare));
    return exitSuccess;
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{"blocknlm: blockwise non-local means denoising of 3-D and 4-D NIfTI volumes"};
    app.set_version_flag("--version", std::string("blocknlm ") + BLOCKNLM_VERSION);
    // Exactly one subcommand must be given; otherwise parse throws and the usage exit code is
    // returned.
    app.require_subcommand(1);
    app.footer(exitCodesText);

    // The parser keeps references to these fields and writes to them during parse, so the
    // variables must outlive that call. Their initial values are what capture_default_str copies
    // into the help.
    DenoiseOptions denoise;
    CLI::App* denoiseCommand = app.add_subcommand("denoise", "Denoise INPUT into OUTPUT");
    denoiseCommand->add_option("INPUT", denoise.input, "NIfTI-1 or NIfTI-2 image (.nii, .nii.gz), 3-D or 4-D")->required();
    denoiseCommand->add_option("OUTPUT", denoise.output, "NIfTI-1 image to write (.nii, .nii.gz)")->required();
    denoiseCommand->add_option("-s,--search-radius", denoise.searchRadius, "search radius in voxels")->capture_default_str();
    denoiseCommand->add_option("-p,--patch-radius", denoise.patchRadius, "patch radius in voxels, 0 to 644")->capture_default_str();
    denoiseCommand->add_option("--strength", denoise.strength,
                               std::string("filter strength h, or auto for h = the estimated noise sigma: ") + estimatorText)
        ->capture_default_str();
    denoiseCommand->add_option("--noise", denoise.noise, "noise model: rician (magnitude MRI) or gaussian")->capture_default_str();
    denoiseCommand->add_option("-j,--threads", denoise.threads, "threads; 0 means all available cores")->capture_default_str();
    denoiseCommand->add_option("--datatype", denoise.datatype,
                               "output datatype: float32, float64, or input (rounded and clamped to the input's)")
        ->capture_default_str();
    denoiseCommand->add_flag("--force", denoise.force, "overwrite an existing OUTPUT");
    denoiseCommand->add_flag("-q,--quiet", denoise.quiet, "no progress and no messages");
    denoiseCommand->add_option("--preview", denoise.preview, "write a PNG of the middle slices of input, output and difference");
    denoiseCommand->footer(exitCodesText);

    std::string noiseInput, noiseModel = "rician";
    CLI::App* noiseCommand = app.add_subcommand("noise", std::string("Print the estimated noise sigma of INPUT: ") + estimatorText);
    noiseCommand->add_option("INPUT", noiseInput, "NIfTI image; a series is estimated on its first volume")->required();
    noiseCommand->add_option("--noise", noiseModel, "noise model: rician or gaussian (no Rician correction)")->capture_default_str();

    PhantomOptions phantom;
    CLI::App* phantomCommand = app.add_subcommand(
        "phantom", "Write a synthetic head-like phantom with Rician noise, reproducible for a given seed");
    phantomCommand->add_option("OUTPUT", phantom.output, "NIfTI image to write (.nii, .nii.gz)")->required();
    // The comma delimiter splits 64,64,32 into three values, which replace the default 128s.
    // runPhantom checks the count and the range again.
    phantomCommand->add_option("--size", phantom.size, "extents NX,NY,NZ")->delimiter(',')->expected(3)->capture_default_str();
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
        // CLI11 also throws for --help and --version. Its exit function prints the right text and
        // returns 0 for those; its various other codes are all folded into the one usage code.
        const int code = app.exit(error);
        return code == 0 ? exitSuccess : exitUsage;
    }
    try {
        // Installed before any command runs, because each command that writes creates its
        // temporary files soon after it starts.
        removeTemporaryFilesOnSignals();
        // A subcommand converts to true when it was named on the command line.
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
    // A fallback for the case that no subcommand matched, which require_subcommand already reports
    // as a parse error.
    return exitUsage;
}

}  // namespace blocknlm::cli

int main(int argc, char** argv) { return blocknlm::cli::run(argc, argv); }
