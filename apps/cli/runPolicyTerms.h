// The run's rules (core/run/) in the command line's words: its option names,
// its numbers, and the exit code and message of each refusal.
#pragma once

#include <optional>
#include <string>

#include "apps/cli/nifti/niftiImage.h"
#include "core/run/runPolicy.h"

namespace blocknlm::cli {

const FrontEndTerms& commandLineTerms();

// Throws the CliError of a refusal: exit 2, 3, 4 or 5 by its kind, and
// "cannot denoise 'INPUT': ..." (or read, estimate the noise of, write
// 'OUTPUT') by its subject.
[[noreturn]] void refuse(const RunRefusal& refusal, const std::string& input, const std::string& output = {});
inline void refuseIf(const std::optional<RunRefusal>& refusal, const std::string& input,
                     const std::string& output = {}) {
    if (refusal) refuse(*refusal, input, output);
}

// Reads the samples of opened and summarises them; an image without any
// finite sample is refused (exit 3).
SampleSummary readAndSummarise(OpenedImage& opened);

// The noise model the run takes, said on stderr when talk and automatic
// chose it; Rician on negative samples is refused (exit 3).
bool chooseRician(NoiseModel model, const SampleSummary& summary, const std::string& input, bool talk);

// The estimate of the first volume of the image's series that allows one, or
// the refusal (exit 3) that asks for --strength. object, when given, is the
// mask's planes; map, when given, receives that volume's noise map, made in
// the same pass over its samples.
NoiseEstimate estimateOrRefuse(const Image& image, const std::string& input, bool rician,
                               const ObjectReader* object = nullptr, std::optional<NoiseMapEstimate>* map = nullptr);

}  // namespace blocknlm::cli
