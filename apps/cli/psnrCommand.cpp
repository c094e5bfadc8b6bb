// blocknlm psnr REFERENCE IMAGE: how close IMAGE is to a noise-free REFERENCE.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "apps/cli/commandLine.h"
#include "apps/cli/nifti/niftiImage.h"

namespace blocknlm::cli {

namespace {

struct PsnrOptions {
    std::string reference, image;
};

std::string shapeText(const Image& image) {
    std::string text = std::to_string(image.extents[0]) + "x" + std::to_string(image.extents[1]) + "x" +
                       std::to_string(image.extents[2]);
    if (image.volumeCount > 1) text += "x" + std::to_string(image.volumeCount);
    return text;
}

int runPsnr(const PsnrOptions& options) {
    OpenedImage reference = openImage(options.reference);
    OpenedImage image = openImage(options.image);
    if (reference.image.extents != image.image.extents || reference.image.volumeCount != image.image.volumeCount)
        throw CliError(exitInput, "'" + options.image + "' (" + shapeText(image.image) + ") and '" + options.reference +
                                      "' (" + shapeText(reference.image) + ") differ in shape");
    requireMemory(16.0 * static_cast<double>(reference.image.sampleCount()), "comparing the two images",
                  "free memory");
    readSamples(reference);
    readSamples(image);
    // The peak is REFERENCE's largest finite magnitude. Voxels where either
    // image is not finite have no error a number could state, and are left
    // out (and counted on stderr). Differences are taken in units of the
    // peak, so that neither huge nor tiny samples overflow or underflow.
    const std::vector<double>& truth = reference.image.samples;
    const std::vector<double>& test = image.image.samples;
    double peak = 0.0;
    for (double v : truth)
        if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    if (!(peak > 0.0))
        throw CliError(exitInput, "'" + options.reference + "' has no finite non-zero sample to take the peak from");
    double squares = 0.0;
    std::int64_t counted = 0, leftOut = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        if (!std::isfinite(truth[i]) || !std::isfinite(test[i])) {
            ++leftOut;
            continue;
        }
        const double difference = test[i] / peak - truth[i] / peak;
        squares += difference * difference;
        ++counted;
    }
    if (counted == 0)
        throw CliError(exitInput, "'" + options.image + "' and '" + options.reference +
                                      "' have no voxel where both are finite");
    if (leftOut > 0)
        std::fprintf(stderr, "blocknlm: %lld voxels where an image is NaN or infinite were left out\n",
                     static_cast<long long>(leftOut));
    const double meanSquare = squares / static_cast<double>(counted);
    if (meanSquare == 0.0) std::printf("inf\n");
    else std::printf("%.2f\n", -10.0 * std::log10(meanSquare));
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw CliError(exitOutput, std::string("cannot write the result to standard output: ") + std::strerror(errno));
    return exitSuccess;
}

}  // namespace

Command addPsnrCommand(CLI::App& parent) {
    auto options = std::make_shared<PsnrOptions>();
    CLI::App* command = parent.add_subcommand(
        "psnr", "Print the PSNR in dB of IMAGE against REFERENCE, the peak being REFERENCE's largest magnitude");
    command->add_option("REFERENCE", options->reference, "noise-free NIfTI image")->required();
    command->add_option("IMAGE", options->image, "NIfTI image of the same shape")->required();
    command->footer(exitCodesFor({{exitInput, "REFERENCE or IMAGE cannot be read, is not NIfTI, is damaged or "
                                              "unsupported, or the two differ in shape or have no finite voxel to "
                                              "compare"},
                                  {exitOutput, "the result cannot be written to standard output"},
                                  {exitOutOfMemory, "not enough memory"}}));
    return {command, [options] { return runPsnr(*options); }};
}

}  // namespace blocknlm::cli
