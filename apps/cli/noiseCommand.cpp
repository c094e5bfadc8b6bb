// blocknlm noise INPUT: the estimated noise sigma, as --strength auto uses it,
// and with --map the local noise map of the same volume.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/commandLine.h"
#include "apps/cli/maskImage.h"
#include "apps/cli/files/outputFile.h"
#include "apps/cli/provenance.h"
#include "apps/cli/runPolicyTerms.h"
#include "apps/cli/sigmaImage.h"

namespace blocknlm::cli {

namespace {

struct NoiseOptions {
    std::string input;
    std::string noise = "auto";
    std::string map, mask;
    bool force = false;
};

// What the map's image records: the estimate it came with.
RunRecord recordOf(const NoiseOptions& options, bool rician, const NoiseEstimate& estimate,
                   const NoiseMapEstimate& map) {
    RunRecord record;
    record.version = BLOCKNLM_VERSION;
    record.input = options.input;
    record.mask = options.mask;
    record.noise = rician ? "rician" : "gaussian";
    record.noiseChosen = options.noise == "auto";
    record.sigmas = {estimate.sigma};
    record.noiseMap = noiseMapFacts(map);
    return record;
}

int runNoise(const CLI::App& command, const NoiseOptions& options) {
    const NoiseModel model = parseNoiseModel(options.noise);
    requireNonEmpty(command, "--map", options.map);
    if (!options.map.empty()) requireName("--map", options.map, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--mask", options.mask);
    // The map is written as denoise writes its outputs: never over INPUT or
    // MASK, nor over a file without --force, and complete or not at all.
    std::vector<std::string> inputs{options.input};
    if (!options.mask.empty()) inputs.push_back(options.mask);
    std::optional<OutputFile> mapFile;
    if (!options.map.empty()) mapFile.emplace(options.map, options.force, inputs);

    OpenedImage opened = openImage(options.input);
    const Image& image = opened.image;
    requireMemory(8.0 * static_cast<double>(image.sampleCount()) * 1.5 +
                      (options.mask.empty() ? 0.0 : static_cast<double>(image.voxelsPerVolume())),
                  "reading '" + options.input + "'", "free memory");
    const SampleSummary summary = readAndSummarise(opened);
    const bool rician = chooseRician(model, summary, options.input, false);
    // With a mask, the estimate's object is the mask, as for denoise --mask.
    std::vector<std::uint8_t> mask;
    if (!options.mask.empty()) {
        std::int64_t insideCount = 0;
        mask = readMask(options.mask, image, options.input, insideCount);
    }
    const std::int64_t plane = static_cast<std::int64_t>(image.extents[0]) * image.extents[1];
    const ObjectReader maskPlanes = [&](int firstPlane, int) {
        return reinterpret_cast<const unsigned char*>(mask.data() + firstPlane * plane);
    };
    std::optional<NoiseMapEstimate> map;
    const NoiseEstimate estimate = estimateOrRefuse(image, options.input, rician,
                                                    options.mask.empty() ? nullptr : &maskPlanes,
                                                    mapFile ? &map : nullptr);
    if (mapFile) {
        const RunRecord record = recordOf(options, rician, estimate, *map);
        const Provenance provenance{"blocknlm " + record.version + " noise map, " + record.noise,
                                    noiseMapJson(record)};
        writeSigmaImage(*mapFile, image, &map->map, estimate.sigma, provenance);
        const std::string unjudged = unjudgedSpreadReason(*map);
        std::fprintf(stderr, "blocknlm: noise map %s (%s), %s to %s in all\n", objectRangeText(*map).c_str(),
                     (unjudged.empty() ? "spread " + shortNumberText(map->spread) : unjudged).c_str(),
                     shortNumberText(map->lowest).c_str(), shortNumberText(map->highest).c_str());
    }
    std::printf("%.6g\n", estimate.sigma);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw CliError(exitOutput, std::string("cannot write the estimate to standard output: ") + std::strerror(errno));
    // Only once the estimate is out: a run that fails leaves no map.
    if (mapFile) commitTogether({&*mapFile});
    return exitSuccess;
}

}  // namespace

Command addNoiseCommand(CLI::App& parent) {
    auto options = std::make_shared<NoiseOptions>();
    CLI::App* command =
        parent.add_subcommand("noise", std::string("Print the estimated noise sigma of INPUT: ") + estimatorText);
    command->add_option("INPUT", options->input,
                        "NIfTI image; a series is estimated on its first volume that allows an estimate")
        ->required();
    takeAnyCase(command->add_option("--noise", options->noise,
                                    "noise model: auto (rician unless some sample is negative), rician or gaussian "
                                    "(no Rician correction)"),
                {"auto", "rician", "gaussian"})
        ->capture_default_str();
    command->add_option("--map", options->map,
                        "also write the local noise map of that volume here (.nii, .nii.gz): its sigma at each "
                        "voxel in float32 on INPUT's grid, as denoise --noise-level map follows it; its range and "
                        "spread are said on stderr")
        ->type_name("PATH");
    command->add_option("-x,--mask", options->mask,
                        "NIfTI image on INPUT's grid (same extents, affine within " + exponentText(maskAffineTolerance) +
                           "), 3-D: its non-zero voxels "
                        "are the object the noise is estimated in, as for denoise --mask")
        ->type_name("MASK");
    command->add_flag("--force", options->force, "overwrite an existing --map file");
    command->footer(exitCodesFor({{exitInput, "INPUT or the mask cannot be read, is not NIfTI, is damaged or "
                                              "unsupported, does not suit the options, or allows no noise estimate"},
                                  {exitOutput, "the --map file exists (without --force), is INPUT or the mask, or "
                                               "cannot be written, or the estimate cannot be written to standard "
                                               "output"},
                                  {exitOutOfMemory, "not enough memory"}},
                                 "A failed run leaves no --map file behind."));
    return {command, [command, options] { return runNoise(*command, *options); }};
}

}  // namespace blocknlm::cli
