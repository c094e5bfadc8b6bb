#include "apps/cli/runPolicyTerms.h"

#include <cstdio>

#include "apps/cli/commandLine.h"
#include "apps/cli/volumeEstimates.h"

namespace blocknlm::cli {

const FrontEndTerms& commandLineTerms() {
    static const FrontEndTerms terms{
        "--strength",
        "--noise rician",
        "--noise gaussian",
        "give --strength explicitly",
        "write it with --datatype float64",
        "raise --memory, use fewer --threads or a smaller --patch-radius, or free memory",
        numberText,
        "--noise-level map",
        "--patch-radius ",
    };
    return terms;
}

void refuse(const RunRefusal& refusal, const std::string& input, const std::string& output) {
    ExitCode code = exitInput;
    switch (refusal.kind) {
        case RunRefusal::argument: code = exitUsage; break;
        case RunRefusal::input: code = exitInput; break;
        case RunRefusal::output: code = exitOutput; break;
        case RunRefusal::memory: code = exitOutOfMemory; break;
    }
    std::string subject;
    switch (refusal.subject) {
        case RunRefusal::reading: subject = "cannot read '" + input + "': "; break;
        case RunRefusal::denoising: subject = "cannot denoise '" + input + "': "; break;
        case RunRefusal::estimating: subject = "cannot estimate the noise of '" + input + "': "; break;
        case RunRefusal::writing: subject = "cannot write '" + output + "': "; break;
        case RunRefusal::planning: subject = input.empty() ? "" : "cannot denoise '" + input + "': "; break;
    }
    throw CliError(code, subject + refusal.reason);
}

SampleSummary readAndSummarise(OpenedImage& opened) {
    readSamples(opened);
    const SampleSummary summary = summarise(opened.image.samples.data(), opened.image.samples.size());
    refuseIf(checkSomeSampleFinite(summary), opened.path);
    return summary;
}

bool chooseRician(NoiseModel model, const SampleSummary& summary, const std::string& input, bool talk) {
    bool rician = true;
    refuseIf(chooseNoiseModel(model, summary, commandLineTerms(), rician), input);
    if (talk && model == NoiseModel::automatic)
        std::fprintf(stderr, "blocknlm: noise model %s\n",
                     rician ? "rician (no sample is negative)"
                            : ("gaussian (the samples go down to " + numberText(summary.lowest) + ")").c_str());
    return rician;
}

NoiseEstimate estimateOrRefuse(const Image& image, const std::string& input, bool rician, const ObjectReader* object,
                               std::optional<NoiseMapEstimate>* map) {
    const std::int64_t plane = static_cast<std::int64_t>(image.extents[0]) * image.extents[1];
    VolumeEstimates estimates(
        [&](std::int64_t volume, int firstPlane, int) {
            return image.samples.data() + volume * image.voxelsPerVolume() + firstPlane * plane;
        },
        image.extents, image.volumeCount, rician, object, map != nullptr);
    const VolumeNoiseEstimator estimateOf = [&](std::int64_t volume, bool) { return estimates.estimate(volume); };
    SeriesEstimate series;
    refuseIf(estimateSeries(estimateOf, image.volumeCount, rician, commandLineTerms(), series), input);
    if (map) *map = estimates.map(series.volume);
    return series.estimate;
}

}  // namespace blocknlm::cli
