// blocknlm noise INPUT: the estimated noise sigma, as --strength auto uses it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "apps/cli/commandLine.h"
#include "apps/cli/runPolicyTerms.h"

namespace blocknlm::cli {

namespace {

struct NoiseOptions {
    std::string input;
    std::string noise = "auto";
};

int runNoise(const NoiseOptions& options) {
    const NoiseModel model = parseNoiseModel(options.noise);
    OpenedImage opened = openImage(options.input);
    requireMemory(8.0 * static_cast<double>(opened.image.sampleCount()) * 1.5, "reading '" + options.input + "'",
                  "free memory");
    const SampleSummary summary = readAndSummarise(opened);
    const bool rician = chooseRician(model, summary, options.input, false);
    const NoiseEstimate estimate = estimateOrRefuse(opened.image, options.input, rician);
    std::printf("%.6g\n", estimate.sigma);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw CliError(exitOutput, std::string("cannot write the estimate to standard output: ") + std::strerror(errno));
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
    command->add_option("--noise", options->noise,
                        "noise model: auto (rician unless some sample is negative), rician or gaussian (no Rician "
                        "correction)")
        ->capture_default_str();
    command->footer(exitCodesText);
    return {command, [options] { return runNoise(*options); }};
}

}  // namespace blocknlm::cli
