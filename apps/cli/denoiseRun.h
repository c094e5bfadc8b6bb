// What the run of one file shares between its two forms, in one piece
// (denoiseFile.cpp) and by tiles (denoiseTiles.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/cli/denoiseOptions.h"
#include "apps/cli/nifti/niftiImage.h"
#include "apps/cli/files/outputFile.h"
#include "apps/cli/provenance.h"
#include "apps/cli/volumeEstimates.h"
#include "core/noise/noiseEstimate.h"
#include "core/run/runPlan.h"
#include "core/run/runPolicy.h"

namespace blocknlm::cli {

// The files written beside OUTPUT, each committed with it or not at all.
struct ExtraOutputs {
    std::optional<OutputFile> preview, noiseMap, sigmaMap, sidecar;
};

// The voxels --mask names, one byte each for one volume.
struct FilterMask {
    std::vector<std::uint8_t> voxels;  // empty without --mask
    MaskFacts facts;
    bool given() const { return facts.given; }
    bool empty() const { return facts.empty(); }
    const std::uint8_t* data() const { return given() ? voxels.data() : nullptr; }
    // The mask's planes, for the noise estimate's object.
    ObjectReader planes(std::int64_t planeVoxels) const {
        return [this, planeVoxels](int firstPlane, int) {
            return reinterpret_cast<const unsigned char*>(voxels.data() + firstPlane * planeVoxels);
        };
    }
};

// What a run reports to a run of several files.
struct FileSummary {
    std::optional<double> sigma;  // the first volume's estimate
    double strength = 0.0;
    bool strengthFollowsMap = false;  // strength is in units of the noise map's sigma
    std::string record;  // the run's record, as --json writes it (sidecarJson)
};

// One file's run, as far as it is known before the samples are read.
struct FileRun {
    const ParsedOptions& parsed;
    const DenoiseOptions& options;
    OpenedImage& opened;
    OutputFile& output;
    ExtraOutputs& extras;
    const FilterMask& mask;
    int threads = 1;
    bool talk = true;
};

// Whether the run makes the noise map of the volume its strength comes from:
// the automatic strength, unless the noise level is global or nothing is
// filtered.
inline bool estimatesNoiseMap(const FileRun& run) {
    return !run.parsed.strength && run.parsed.noiseLevel != NoiseLevel::global && !run.mask.empty();
}

// The run's decision (core/run/runPolicy.h) with the command line's own
// guards on the output datatype, said on stderr when talk. estimateThreads:
// how many volumes' estimates may be made at once, where the samples are in
// memory (1: one after another). Throws the refusal's CliError.
RunDecision decide(const FileRun& run, const SampleSummary& summary, const VolumeSamples& volumeSamples,
                   bool guardScale, int estimateThreads);

RunRecord recordOf(const FileRun& run, const RunDecision& decision);
// What a batch reports of the run.
void summariseFile(const RunRecord& record, FileSummary& summary);
// --sigma-map, when given: the sigma the run followed at each voxel, written
// a piece at a time (never the whole image at once).
void writeSigmaMap(const FileRun& run, const RunDecision& decision, const Provenance& provenance);
// The sidecar, then every file committed together.
void commitAll(const FileRun& run, const RunRecord& record);
void reportWritten(const FileRun& run);
[[noreturn]] void threadsRefused(int threads, const std::system_error& error);

// The file by tiles of the largest edge that fits budget.
int runFileByTiles(const FileRun& run, double budget, FileSummary& summaryOut);

// The bytes a run by tiles of one edge needs beside what its input holds
// whole: the run's tiles and the output rows of one row of tiles in the
// mapped OUTPUT (outputBytes a sample).
double fileTileBytes(const FileRun& run, int edge, int outputBytes);

}  // namespace blocknlm::cli
