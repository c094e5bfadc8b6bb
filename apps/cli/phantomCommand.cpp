// blocknlm phantom OUTPUT: a synthetic head with Rician noise.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/cli/commandLine.h"
#include "apps/cli/nifti/niftiImage.h"
#include "apps/cli/files/outputFile.h"
#include "core/volume.h"
#include "synthetic/phantom.h"

namespace blocknlm::cli {

namespace {

struct PhantomOptions {
    std::string output, clean;
    std::string size = "128,128,128";
    std::string noisePercent = "3";
    std::string seed = "1";
    std::string noiseProfile = "uniform";
    bool force = false;
};

// Beyond this the noise buries the head a hundred times over; larger values
// only reach infinities.
constexpr double largestNoisePercent = 10000.0;

NoiseProfile parseNoiseProfile(const std::string& text) {
    if (text == "uniform") return NoiseProfile::uniform;
    if (text == "rising") return NoiseProfile::rising;
    usageError("--noise-profile must be uniform or rising, not '" + text + "'");
}

// What the image header says of its noise: sigma at the centre and, when it
// rises, at the scalp, both as percentages of the brightest tissue.
std::string noiseText(double noisePercent, NoiseProfile profile) {
    std::string text = "Rician noise " + numberText(noisePercent) + "%";
    if (profile == NoiseProfile::rising)
        text += " rising to " + numberText(risingNoiseScalpFactor * noisePercent) + "% at the scalp";
    return text;
}

int runPhantom(const CLI::App& command, const PhantomOptions& options) {
    requireName("OUTPUT", options.output, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--clean", options.clean);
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
        if (static_cast<double>(size[0]) * size[1] * size[2] > static_cast<double>(maxVolumeVoxels))
            usageError("--size must give at most 2147483647 voxels in all, not '" + options.size + "'");
    }
    const double noisePercent =
        parseReal("--noise-percent", options.noisePercent, "a number from 0 to " + numberText(largestNoisePercent));
    if (noisePercent < 0.0 || noisePercent > largestNoisePercent)
        usageError("--noise-percent must be from 0 to " + numberText(largestNoisePercent) + ", not " +
                   options.noisePercent);
    const auto seed = static_cast<std::uint64_t>(
        parseWhole("--seed", options.seed, 0, std::numeric_limits<std::int64_t>::max()));
    const NoiseProfile noiseProfile = parseNoiseProfile(options.noiseProfile);
    // The clean and the noisy phantom as doubles.
    requireMemory(16.0 * size[0] * size[1] * size[2], "a phantom of " + options.size + " voxels",
                  "choose a smaller --size");
    OutputFile output(options.output, options.force, {});
    std::optional<OutputFile> clean;
    if (!options.clean.empty()) clean.emplace(options.clean, options.force, std::vector<std::string>{});
    const Phantom phantom = makePhantom({size[0], size[1], size[2], noisePercent, seed, noiseProfile});
    const Image image =
        makeImage(size[0], size[1], size[2], 1.0, "blocknlm phantom, " + noiseText(noisePercent, noiseProfile));
    writeImage(output.descriptor(), options.output, output.compressed(), image, phantom.noisy, OutputType::float32);
    if (clean)
        writeImage(clean->descriptor(), options.clean, clean->compressed(), image, phantom.clean, OutputType::float32);
    std::vector<OutputFile*> files{&output};
    if (clean) files.push_back(&*clean);
    commitTogether(files);
    return exitSuccess;
}

}  // namespace

Command addPhantomCommand(CLI::App& parent) {
    auto options = std::make_shared<PhantomOptions>();
    CLI::App* command = parent.add_subcommand(
        "phantom", "Write a synthetic head-like phantom with Rician noise, reproducible for a given seed");
    command->add_option("OUTPUT", options->output, "NIfTI image to write (.nii, .nii.gz)")->required();
    command->add_option("--size", options->size, "extents NX,NY,NZ")->capture_default_str();
    command->add_option("--noise-percent", options->noisePercent,
                        "noise sigma as a percentage of the brightest tissue (intensity 100); with "
                        "--noise-profile rising, the sigma at the head's centre")
        ->capture_default_str();
    takeAnyCase(command->add_option("--noise-profile", options->noiseProfile,
                                    "uniform: the same sigma everywhere; rising: sigma grows smoothly from the head's "
                                    "centre to " + numberText(risingNoiseScalpFactor) +
                                        " times that at the scalp and in the air, as multi-channel coils with "
                                        "parallel imaging give"),
                {"uniform", "rising"})
        ->capture_default_str();
    command->add_option("--seed", options->seed, "random seed")->capture_default_str();
    command->add_option("--clean", options->clean, "also write the noise-free phantom here");
    command->add_flag("--force", options->force, "overwrite existing files");
    command->footer(exitCodesFor({{exitOutput, "OUTPUT or --clean exists (without --force) or cannot be written"},
                                  {exitOutOfMemory, "not enough memory for the --size asked for"}},
                                 "A failed run leaves no output file behind."));
    return {command, [command, options] { return runPhantom(*command, *options); }};
}

}  // namespace blocknlm::cli
