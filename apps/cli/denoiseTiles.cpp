// A volume larger than the memory budget, filtered tile by tile through the
// run's tile driver (core/run/tiledRun.h): the input read a box at a time
// (or whole when compressed), the output mapped into its private file, and
// only one tile's work in memory at a time.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "apps/cli/commandLine.h"
#include "apps/cli/denoiseRun.h"
#include "apps/cli/progressBar.h"
#include "apps/cli/runPolicyTerms.h"
#include "core/engine/tileEngine.h"
#include "core/memoryBudget.h"
#include "core/run/filterRun.h"
#include "core/run/tiledRun.h"

namespace blocknlm::cli {

namespace {

// The input's samples, from its file a box at a time, or from memory when
// it had to be read whole.
// A box read from the file is checked against the file as it was opened and
// against the summary that the run was decided on: a file overwritten during
// the run is refused, not filtered into a mix of two images with guards that
// no longer hold.
class ImageBoxes : public BoxSource {
public:
    ImageBoxes(const OpenedImage& opened, const BoxReader* reader, const SampleSummary& summary)
        : opened(opened), image(opened.image), reader(reader), summary(summary), input(opened.path) {}

    void readBox(std::int64_t volume, const TileBox& box, double* samples) override {
        if (reader) {
            reader->readBox(volume, {box.x0, box.y0, box.z0}, {box.x1, box.y1, box.z1}, samples);
            requireUnchanged(opened);
            refuseIf(checkSamplesWithinSummary(summary, samples, static_cast<std::size_t>(box.voxels()),
                                               commandLineTerms()),
                     input);
            return;
        }
        MemoryBoxes({image.extents[0], image.extents[1], image.extents[2]}, image.samples.data(), nullptr)
            .readBox(volume, box, samples);
    }

private:
    const OpenedImage& opened;
    const Image& image;
    const BoxReader* reader;
    const SampleSummary& summary;
    const std::string& input;
};

// OUTPUT, mapped: each row of tiles let go once written.
class MappedBoxes : public BoxSink {
public:
    explicit MappedBoxes(MappedOutput& output) : output(output) {}

    void writeBox(std::int64_t volume, const TileBox& box, const double* values) override {
        output.writeBox(volume, {box.x0, box.y0, box.z0}, {box.x1, box.y1, box.z1}, values);
    }
    // Its output need not stay in this run's memory. Pages the next row of
    // tiles shares come back from the file's cache.
    void rowOfTilesDone(std::int64_t volume, const TileBox& rows) override {
        output.releaseRows(volume, rows.y0, rows.y1, rows.z0, rows.z1);
    }

private:
    MappedOutput& output;
};

// One pass over every sample for the summary, in pieces of a row.
SampleSummary summariseByRows(const FileRun& run, const BoxReader* reader) {
    const Image& image = run.opened.image;
    const Extents volume{image.extents[0], image.extents[1], image.extents[2]};
    SampleSummary summary;
    constexpr int pieceLength = 1 << 20;
    std::vector<double> piece(static_cast<std::size_t>(std::min(volume.nx, pieceLength)));
    for (std::int64_t t = 0; t < image.volumeCount; ++t)
        for (int z = 0; z < volume.nz; ++z)
            for (int y = 0; y < volume.ny; ++y)
                for (int x = 0; x < volume.nx; x += pieceLength) {
                    const int end = static_cast<int>(std::min<std::int64_t>(volume.nx, std::int64_t{x} + pieceLength));
                    const double* samples = piece.data();
                    if (reader)
                        reader->readBox(t, {x, y, z}, {end, y + 1, z + 1}, piece.data());
                    else
                        samples = image.samples.data() + ((t * volume.nz + z) * volume.ny + y) * std::int64_t{volume.nx} + x;
                    addToSummary(summary, samples, static_cast<std::size_t>(end - x));
                }
    refuseIf(checkSomeSampleFinite(summary), run.options.input);
    return summary;
}

int bytesPerSampleOf(int datatype) {
    int bytes = 0, swapSize = 0;
    nifti_datatype_sizes(datatype, &bytes, &swapSize);
    return bytes;
}

// What the input holds whole beside the tiles: a compressed input's samples
// and the mask.
double heldWholeBytes(const FileRun& run) {
    const Image& image = run.opened.image;
    return (run.opened.compressed ? 8.0 * static_cast<double>(image.sampleCount()) : 0.0) +
           static_cast<double>(run.mask.voxels.size());
}

}  // namespace

double fileTileBytes(const FileRun& run, int edge, int outputBytes) {
    const Image& image = run.opened.image;
    const Extents volume{image.extents[0], image.extents[1], image.extents[2]};
    const double outputRows = static_cast<double>(std::min(edge, volume.ny)) * std::min(edge, volume.nz);
    return heldWholeBytes(run) + tileRunBytes(volume, edge, run.parsed.parameters, run.threads) +
           static_cast<double>(volume.nx) * outputRows * outputBytes;
}

namespace {

// What a run by tiles cannot make, refused before it: the files that need
// the whole result at once, and a compressed OUTPUT, which is written in
// order. Then its plan: the noise estimate and the tiles, one after the
// other, each within the budget beside what the input holds whole. Returns
// whether the estimate fits (a given strength is checked against the
// image's scale only then).
bool planTiles(const FileRun& run, double budget, RunPlan& plan) {
    const Image& image = run.opened.image;
    const DenoiseOptions& options = run.options;
    const Extents volume{image.extents[0], image.extents[1], image.extents[2]};
    const std::string why = " (the image needs more than the memory budget of " +
                            memorySizeText(static_cast<std::uint64_t>(budget)) +
                            " whole; raise --memory for a run in one piece)";
    if (run.extras.preview) usageError("--preview is not made by a run by tiles" + why);
    if (run.extras.noiseMap) usageError("--noise-map is not made by a run by tiles" + why);
    if (run.output.compressed())
        usageError("OUTPUT '" + options.output + "' must be .nii for a run by tiles" + why + "; compress it afterwards");
    // The noise estimate, its planes read from the file unless it is held
    // whole (compressed).
    const double whole = heldWholeBytes(run);
    const double estimateBytes = estimateWorkBytes(volume, estimatesNoiseMap(run), !run.opened.compressed);
    const bool estimateFits = whole + estimateBytes <= budget;
    if (!run.parsed.strength && !estimateFits)
        throw CliError(exitOutOfMemory, "estimating the noise of '" + options.input + "' needs " +
                                            memorySizeText(static_cast<std::uint64_t>(whole + estimateBytes)) +
                                            ", more than the memory budget of " +
                                            memorySizeText(static_cast<std::uint64_t>(budget)) +
                                            "; raise --memory or give --strength" +
                                            (run.opened.compressed ? ", or give an uncompressed .nii" : ""));
    const int outputBytes = bytesPerSampleOf(outputDatatype(run.parsed.outputType, image.datatype));
    const RunShape shape{volume, image.volumeCount, run.parsed.parameters, run.threads};
    // Never in one piece here: its bytes are beyond any budget.
    refuseIf(planRun(shape, std::numeric_limits<double>::infinity(), budget,
                     [&](int edge) { return fileTileBytes(run, edge, outputBytes); }, commandLineTerms(), plan),
             options.input);
    if (run.talk)
        std::fprintf(stderr, "blocknlm: running by tiles of %d voxels (the budget is %s)\n", plan.tileEdge,
                     memorySizeText(static_cast<std::uint64_t>(budget)).c_str());
    return estimateFits;
}

}  // namespace

int runFileByTiles(const FileRun& run, double budget, FileSummary& summaryOut) {
    const Image& image = run.opened.image;
    const DenoiseOptions& options = run.options;
    const Extents volume{image.extents[0], image.extents[1], image.extents[2]};
    RunPlan plan;
    const bool estimateFits = planTiles(run, budget, plan);

    std::optional<BoxReader> reader;
    if (run.opened.compressed) readSamples(run.opened);
    else reader.emplace(run.opened);
    const BoxReader* source = reader ? &*reader : nullptr;
    const SampleSummary summary = summariseByRows(run, source);
    // The noise estimate reads a plane or two at a time.
    const std::size_t planeLength = static_cast<std::size_t>(volume.nx) * static_cast<std::size_t>(volume.ny);
    std::vector<double> planes;
    const VolumeSamples volumeSamples = [&](std::int64_t t, int firstPlane, int planeCount) -> const double* {
        if (!reader)
            return image.samples.data() + t * image.voxelsPerVolume() + firstPlane * static_cast<std::int64_t>(planeLength);
        planes.resize(2 * planeLength);
        reader->readBox(t, {0, 0, firstPlane}, {volume.nx, volume.ny, firstPlane + planeCount}, planes.data());
        return planes.data();
    };
    // A given strength is checked against the image's scale only where the
    // estimate fits.
    const RunDecision decision = decide(run, summary, volumeSamples, estimateFits, 1);
    planes = {};

    const RunRecord record = recordOf(run, decision);
    summariseFile(record, summaryOut);
    const Provenance provenance{shortDescription(record), provenanceJson(record)};
    MappedOutput mapped(run.output.descriptor(), options.output, image, run.parsed.outputType, provenance);
    ImageBoxes boxes(run.opened, source, summary);
    MappedBoxes sink(mapped);
    MemoryMask mask(volume, run.mask.voxels.data());
    TiledRunRequest request{volume, image.volumeCount, decision.parameters, decision.rician, run.threads,
                            plan.tileEdge, std::nullopt};
    // Each tile divides its samples by the map and multiplies its result back.
    request.noiseMap = decision.filterMap();
    // Under an empty mask no tile holds a voxel to filter: each is copied.
    ProgressBar progress(run.talk && isatty(STDERR_FILENO), "denoising",
                         tileCount({0, volume.nx, 0, volume.ny, 0, volume.nz}, plan.tileEdge) * image.volumeCount);
    try {
        blocknlm::runByTiles(request, boxes, run.mask.given() ? &mask : nullptr, sink,
                   [&](std::int64_t done, std::int64_t) { progress.update(done); });
    } catch (const std::system_error& error) {
        threadsRefused(run.threads, error);
    }
    progress.finish();
    mapped.finish();
    // Once the tiles' work is gone: a few hundred KiB beside the map.
    writeSigmaMap(run, decision, provenance);
    // A write that changed no range still mixes two images: the last look
    // before the result is committed.
    if (source) requireUnchanged(run.opened);
    commitAll(run, record);
    if (run.talk) reportWritten(run);
    return exitSuccess;
}

}  // namespace blocknlm::cli
