// blocknlm denoise INPUT OUTPUT: the filter on a NIfTI image or series.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/cli/commandLine.h"
#include "apps/cli/fileBatch.h"
#include "apps/cli/maskImage.h"
#include "apps/cli/niftiImage.h"
#include "apps/cli/outputFile.h"
#include "apps/cli/preview.h"
#include "apps/cli/provenance.h"
#include "apps/cli/progressBar.h"
#include "apps/cli/sampleChecks.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/seriesEngine.h"
#include "core/engine/tileEngine.h"
#include "core/engine/workerPool.h"
#include "core/memoryBudget.h"
#include "core/parameters.h"

namespace blocknlm::cli {

namespace {

constexpr const char* nonFiniteText =
    "NaN and infinite samples: the filter sees them as 0 and the noise estimate leaves them out; OUTPUT keeps "
    "them as they were, at their voxels. An image without a finite sample is refused.";

struct DenoiseOptions {
    std::vector<std::string> files;  // INPUT OUTPUT, or the inputs with --output-dir
    std::string outputDirectory;
    std::string input, output, preview, noiseMap, sidecar;
    std::string searchRadius = "5";
    std::string patchRadius = "1";
    std::string strength = "auto";
    std::string noise = "auto";
    std::string threads = "0";
    std::string datatype = "float32";
    std::string memory;  // GiB; empty for a safe share of the available memory
    std::string mask;
    bool force = false;
    bool quiet = false;
};

// The option values, each parsed once.
struct ParsedOptions {
    FilterParameters parameters;  // filterStrength 0 until known
    std::optional<double> strength;  // none for auto
    int threads = 0;
    NoiseModel noise = NoiseModel::automatic;
    OutputType outputType = OutputType::float32;
    double memoryBudget = 0.0;  // bytes; 0 for a safe share of the available memory
};

// The first problem of the one validator, said with the option's name.
void requireValid(const FilterParameters& parameters, int threads, const std::string& strengthText) {
    const std::optional<ParameterProblem> problem = validate(parameters, threads);
    if (!problem) return;
    switch (problem->parameter) {
        case Parameter::searchRadius: usageError("--search-radius " + std::to_string(parameters.searchRadius) + " " + problem->reason);
        case Parameter::patchRadius: usageError("--patch-radius " + std::to_string(parameters.patchRadius) + " " + problem->reason);
        case Parameter::filterStrength: usageError("--strength " + strengthText + " " + problem->reason);
        case Parameter::threads: usageError("--threads " + std::to_string(threads) + " " + problem->reason);
    }
}

ParsedOptions parseOptions(const CLI::App& command, const DenoiseOptions& options) {
    requireName("OUTPUT", options.output, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--preview", options.preview);
    if (!options.preview.empty()) requireName("--preview", options.preview, {".png"});
    requireNonEmpty(command, "--noise-map", options.noiseMap);
    if (!options.noiseMap.empty()) requireName("--noise-map", options.noiseMap, {".nii", ".nii.gz"});
    requireNonEmpty(command, "--json", options.sidecar);
    if (!options.sidecar.empty()) requireName("--json", options.sidecar, {".json"});
    ParsedOptions parsed;
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    // The command line takes no negative radius: it would only copy the input.
    parsed.parameters.searchRadius = static_cast<int>(parseWhole("--search-radius", options.searchRadius, 0, intMax));
    parsed.parameters.patchRadius = static_cast<int>(parseWhole("--patch-radius", options.patchRadius, 0, intMax));
    parsed.threads = static_cast<int>(parseWhole("--threads", options.threads, 0, maxThreads));
    parsed.parameters.filterStrength = 1.0;
    if (options.strength != "auto") {
        const double value = parseReal("--strength", options.strength, "a positive number or auto");
        if (!(value > 0.0)) usageError("--strength must be a positive number or auto, not '" + options.strength + "'");
        if (!strengthSquaresInRange(value))
            usageError("--strength " + options.strength +
                       " squares outside the normal double range; choose a strength near the image's noise level");
        parsed.strength = value;
        parsed.parameters.filterStrength = value;
    }
    requireValid(parsed.parameters, parsed.threads, options.strength);
    parsed.noise = parseNoiseModel(options.noise);
    parsed.outputType = parseOutputType(options.datatype);
    requireNonEmpty(command, "--memory", options.memory, "a number of GiB");
    requireNonEmpty(command, "--mask", options.mask);
    requireNonEmpty(command, "--output-dir", options.outputDirectory, "a folder name");
    // Two outputs, or an output and the mask, that name one file would
    // overwrite each other.
    const std::pair<const char*, const std::string*> named[] = {
        {"OUTPUT", &options.output}, {"--noise-map", &options.noiseMap}, {"--json", &options.sidecar},
        {"--preview", &options.preview}, {"--mask", &options.mask}};
    for (std::size_t i = 0; i < std::size(named); ++i)
        for (std::size_t j = i + 1; j < std::size(named); ++j)
            if (!named[i].second->empty() && !named[j].second->empty() &&
                sameFileName(*named[i].second, *named[j].second))
                usageError(std::string(named[j].first) + " '" + *named[j].second + "' names the same file as " +
                           named[i].first + " '" + *named[i].second + "'; give each its own name");
    if (!options.memory.empty()) {
        const double gibibytes = parseReal("--memory", options.memory, "a positive number of GiB");
        if (!(gibibytes > 0.0)) usageError("--memory must be a positive number of GiB, not '" + options.memory + "'");
        parsed.memoryBudget = gibibytes * 1024.0 * 1024.0 * 1024.0;
    }
    return parsed;
}

// Several volumes of a series at once, as the plan says (core/engine/seriesEngine.h).
template <class Estimator>
void filterImage(const Image& image, const std::vector<double>& input, std::vector<double>& output,
                 const FilterParameters& parameters, const Estimator& estimator, const SeriesPlan& plan,
                 bool showProgress, const std::uint8_t* mask) {
    SeriesEngine<Estimator> engine({image.extents[0], image.extents[1], image.extents[2]}, parameters, estimator, plan);
    ProgressBar progress(showProgress, "denoising", engine.blockCount() * image.volumeCount);
    const ProgressReport report = [&](std::int64_t done, std::int64_t) { progress.update(done); };
    engine.run(input.data(), output.data(), image.volumeCount, report, nullptr, mask);
    progress.finish();
}

// What the samples decide before the filter runs: the noise model, the
// strength, and the refusals that depend on them.
struct Decision {
    bool rician = true;
    std::vector<std::optional<double>> sigmas;  // each volume's estimate, for the record
};

// The files written beside OUTPUT, each committed with it or not at all.
struct ExtraOutputs {
    std::optional<OutputFile> preview, noiseMap, sidecar;
};

// The voxels --mask names, one byte each for one volume, and what follows
// from them.
struct FilterMask {
    std::vector<std::uint8_t> voxels;  // empty without --mask
    std::int64_t insideCount = 0;
    bool given() const { return !voxels.empty(); }
    bool empty() const { return given() && insideCount == 0; }
    const std::uint8_t* data() const { return given() ? voxels.data() : nullptr; }
    // The mask's planes, for the noise estimate's object.
    ObjectReader planes(std::int64_t planeVoxels) const {
        return [this, planeVoxels](int firstPlane, int) {
            return reinterpret_cast<const unsigned char*>(voxels.data() + firstPlane * planeVoxels);
        };
    }
};

// estimates[t] = estimate(t) for every volume t, one volume at a time on each
// of threads threads. Each estimate depends on its volume alone, so they are
// those made one after another. Where the threads cannot be started, nothing
// is estimated here and the caller estimates each volume when it needs it.
void estimateEveryVolume(std::vector<std::optional<NoiseEstimate>>& estimates,
                         const std::function<NoiseEstimate(std::int64_t)>& estimate, int threads) {
    const auto volumeCount = static_cast<std::int64_t>(estimates.size());
    std::vector<std::exception_ptr> failures(estimates.size());
    std::atomic<std::int64_t> nextVolume{0};
    std::optional<WorkerPool> pool;
    try {
        pool.emplace(threads);
    } catch (const std::system_error&) {
        return;
    }
    pool->runOnAll([&](int) {
        for (std::int64_t t = nextVolume++; t < volumeCount; t = nextVolume++) {
            // Carried to the calling thread, which raises the first as the
            // estimates one after another would have.
            try {
                estimates[static_cast<std::size_t>(t)] = estimate(t);
            } catch (...) {
                failures[static_cast<std::size_t>(t)] = std::current_exception();
            }
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// estimateThreads: how many volumes' estimates may be made at once, where
// the samples are in memory (1: one after another).
Decision decide(ParsedOptions& parsed, const DenoiseOptions& options, const Image& image, const SampleSummary& summary,
                const VolumeSamples& volumeSamples, const FilterMask& mask, bool talk, bool guardScale = true,
                int estimateThreads = 1) {
    Decision decision;
    decision.rician = chooseRician(parsed.noise, summary, options.input, talk);
    if (outputDatatype(parsed.outputType, image.datatype) == DT_FLOAT32) {
        if (summary.largestMagnitude > std::numeric_limits<float>::max())
            throw CliError(exitOutput, "cannot write '" + options.output + "': the samples reach " +
                                           numberText(summary.largestMagnitude) +
                                           ", beyond the float32 range; write it with --datatype float64");
        if (summary.largestMagnitude > 0.0 && summary.largestMagnitude < std::numeric_limits<float>::min())
            throw CliError(exitOutput, "cannot write '" + options.output + "': the largest sample magnitude is " +
                                           numberText(summary.largestMagnitude) +
                                           ", below the float32 range; write it with --datatype float64");
        // An integer image scaled far from 0 has steps that float32 cannot
        // hold: 0.1 at 1e9 becomes 64.
        const double slope = std::fabs(image.header->scl_slope);
        const bool integer = image.datatype != DT_FLOAT32 && image.datatype != DT_FLOAT64;
        if (integer && slope > 0.0 && std::isfinite(slope) && summary.largestMagnitude / slope > 16777216.0)
            throw CliError(exitOutput, "cannot write '" + options.output + "': its samples reach " +
                                           numberText(summary.largestMagnitude) + " in steps of " + numberText(slope) +
                                           ", finer than float32 holds there; write it with --datatype float64 or "
                                           "--datatype input");
    }
    // Nothing is filtered under an empty mask: no strength is needed.
    if (mask.empty()) return decision;
    const ObjectReader objectPlanes = mask.planes(static_cast<std::int64_t>(image.extents[0]) * image.extents[1]);
    const ObjectReader* object = mask.given() ? &objectPlanes : nullptr;
    // Each volume's estimate once: for the strength, the scale's guard and
    // the record.
    std::vector<std::optional<NoiseEstimate>> estimates(static_cast<std::size_t>(image.volumeCount));
    const auto estimateVolume = [&](std::int64_t t) {
        return estimateNoise([&](int firstPlane, int planeCount) { return volumeSamples(t, firstPlane, planeCount); },
                             image.extents[0], image.extents[1], image.extents[2], decision.rician, object);
    };
    // The record needs every volume's estimate; a series has them made at once.
    const bool recordsEveryEstimate = guardScale || !parsed.strength;
    if (recordsEveryEstimate && estimateThreads > 1 && image.volumeCount > 1)
        estimateEveryVolume(estimates, estimateVolume,
                            static_cast<int>(std::min<std::int64_t>(estimateThreads, image.volumeCount)));
    const VolumeEstimate estimateOf = [&](std::int64_t t) {
        std::optional<NoiseEstimate>& known = estimates[static_cast<std::size_t>(t)];
        if (!known) known = estimateVolume(t);
        return *known;
    };
    std::string strengthName = "--strength";
    if (!parsed.strength) {
        const NoiseEstimate noise = estimateOrRefuse(estimateOf, image.volumeCount, options.input, talk);
        requireVarianceAboveFloor(options.input, noise.sigma);
        parsed.parameters.filterStrength = automaticStrengthFactor * noise.sigma;
        strengthName = "the estimated strength";
        if (talk)
            std::fprintf(stderr, "blocknlm: estimated noise sigma %.6g (SNR %.1f); strength %.6g (%.3g sigma)\n",
                         noise.sigma, noise.signalToNoise, parsed.parameters.filterStrength, automaticStrengthFactor);
    } else if (guardScale) {
        // The estimate only guards the scale here; where it cannot be had, the
        // strength given stands alone.
        const NoiseEstimate noise = estimateOf(0);
        if (noise.failure.empty()) requireVarianceAboveFloor(options.input, noise.sigma);
    }
    const Extents extents{image.extents[0], image.extents[1], image.extents[2]};
    requireSquaresInRange(options.input, summary, extents, parsed.parameters, strengthName);
    // The record keeps the estimate of every volume, where it can be had.
    if (recordsEveryEstimate)
        for (std::int64_t t = 0; t < image.volumeCount; ++t) {
            const NoiseEstimate noise = estimateOf(t);
            decision.sigmas.push_back(unusableEstimateReason(noise, numberText).empty() ? std::optional(noise.sigma)
                                                                                         : std::nullopt);
        }
    return decision;
}

[[noreturn]] void threadsRefused(int threads, const std::system_error& error) {
    throw CliError(exitOutOfMemory, "cannot start " + std::to_string(threads) + " threads (" + error.what() +
                                        "); use fewer --threads");
}

void reportWritten(const DenoiseOptions& options, const ExtraOutputs& extras) {
    std::fprintf(stderr, "blocknlm: wrote %s", options.output.c_str());
    if (extras.preview) std::fprintf(stderr, ", %s", options.preview.c_str());
    if (extras.noiseMap) std::fprintf(stderr, ", %s", options.noiseMap.c_str());
    if (extras.sidecar) std::fprintf(stderr, ", %s", options.sidecar.c_str());
    std::fprintf(stderr, "\n");
}

RunRecord recordOf(const ParsedOptions& parsed, const DenoiseOptions& options, const Decision& decision,
                   const FilterMask& mask) {
    RunRecord record;
    record.filtered = !mask.empty();
    record.version = BLOCKNLM_VERSION;
    record.input = options.input;
    record.mask = options.mask;
    record.noise = decision.rician ? "rician" : "gaussian";
    record.noiseChosen = parsed.noise == NoiseModel::automatic;
    record.searchRadius = parsed.parameters.searchRadius;
    record.patchRadius = parsed.parameters.patchRadius;
    record.strength = parsed.parameters.filterStrength;
    record.strengthEstimated = !parsed.strength;
    record.sigmas = decision.sigmas;
    return record;
}

// The sidecar, then every file committed together.
void commitAll(OutputFile& output, ExtraOutputs& extras, const RunRecord& record) {
    if (extras.sidecar) {
        const std::string json = sidecarJson(record);
        extras.sidecar->writeAll(std::vector<unsigned char>(json.begin(), json.end()));
    }
    std::vector<OutputFile*> files{&output};
    for (std::optional<OutputFile>* extra : {&extras.preview, &extras.noiseMap, &extras.sidecar})
        if (*extra) files.push_back(&**extra);
    commitTogether(files);
}

// The whole image in memory at once: samples, output and the engine's work
// volumes.
// What a run reports to a run of several files.
struct FileSummary {
    std::optional<double> sigma;  // the first volume's estimate
    double strength = 0.0;
};

int runWhole(ParsedOptions& parsed, const DenoiseOptions& options, OpenedImage& opened, OutputFile& output,
             ExtraOutputs& extras, const SeriesPlan& plan, const FilterMask& mask, FileSummary& summaryOut) {
    const Image& image = opened.image;
    const SampleSummary summary = readAndSummarise(opened);
    const bool talk = !options.quiet;
    const std::int64_t plane = static_cast<std::int64_t>(image.extents[0]) * image.extents[1];
    const VolumeSamples volumeSamples = [&](std::int64_t volume, int firstPlane, int) {
        return image.samples.data() + volume * image.voxelsPerVolume() + firstPlane * plane;
    };
    // The estimates of a series at once, as many as the run has threads. Each
    // takes 3 bytes a voxel of its volume, at most one a volume: less than the
    // two copies of the samples that the run's memory check counted and that
    // are made only after.
    const Decision decision = decide(parsed, options, image, summary, volumeSamples, mask, talk, true, plan.threads);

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
    std::vector<double> denoised(image.samples.size());
    const bool showProgress = talk && isatty(STDERR_FILENO);
    const double strength = parsed.parameters.filterStrength;
    try {
        // Under an empty mask every voxel keeps its sample, below.
        if (!mask.empty() && decision.rician)
            filterImage(image, *seen, denoised, parsed.parameters, RicianEstimator{riceBias(strength)}, plan,
                        showProgress, mask.data());
        else if (!mask.empty())
            filterImage(image, *seen, denoised, parsed.parameters, PlainEstimator{}, plan, showProgress, mask.data());
    } catch (const std::system_error& error) {
        threadsRefused(plan.threads, error);
    }
    filterInput = {};
    // Outside the mask, and at non-finite samples, the input as it was.
    const std::size_t voxels = static_cast<std::size_t>(image.voxelsPerVolume());
    for (std::size_t i = 0; i < denoised.size(); ++i)
        if (!std::isfinite(image.samples[i]) || (mask.given() && mask.voxels[i % voxels] == 0))
            denoised[i] = image.samples[i];

    const RunRecord record = recordOf(parsed, options, decision, mask);
    if (!record.sigmas.empty()) summaryOut.sigma = record.sigmas.front();
    summaryOut.strength = record.strength;
    const Provenance provenance{shortDescription(record), provenanceJson(record)};
    writeImage(output.descriptor(), options.output, output.compressed(), image, denoised, parsed.outputType, provenance);
    if (extras.noiseMap) {
        // The residual, input - OUTPUT as stored (rounded to its datatype),
        // in float32: 0 outside the mask and where the input is not finite,
        // since OUTPUT keeps the input there.
        std::vector<double> residual(denoised.size());
        storedValues(image, parsed.outputType, denoised.data(), denoised.size(), residual.data());
        for (std::size_t i = 0; i < residual.size(); ++i)
            residual[i] = std::isfinite(image.samples[i]) ? image.samples[i] - residual[i] : 0.0;
        writeImage(extras.noiseMap->descriptor(), options.noiseMap, extras.noiseMap->compressed(), image, residual,
                   OutputType::float32, provenance);
    }
    if (extras.preview) {
        const PreviewVolume volume{image.samples.data(), denoised.data(), image.extents, image.spacing};
        const std::vector<unsigned char> png = renderPreview(volume);
        if (png.empty()) throw CliError(exitOutput, "cannot write '" + options.preview + "': the PNG writer failed");
        extras.preview->writeAll(png);
    }
    commitAll(output, extras, record);
    if (talk) reportWritten(options, extras);
    return exitSuccess;
}

// The bytes a run by tiles of edge e needs: the input box and the output box
// as doubles with a flag a voxel (the input box's for a mask), the tile engine, and the rows of the mapped
// output, full width, that one row of tiles holds at once (outputBytes a
// sample).
double tileBytes(Extents volume, int edge, const FilterParameters& parameters, int threads, int outputBytes) {
    const Extents tile{std::min(edge, volume.nx), std::min(edge, volume.ny), std::min(edge, volume.nz)};
    const std::int64_t halo = tileHalo(parameters);
    const auto grown = [&](int n, int t) { return static_cast<double>(std::min<std::int64_t>(n, t + 2 * halo)); };
    const double inputVoxels = grown(volume.nx, tile.nx) * grown(volume.ny, tile.ny) * grown(volume.nz, tile.nz);
    const double outputVoxels = static_cast<double>(tile.nx) * tile.ny * tile.nz;
    const double outputRows = static_cast<double>(tile.ny) * tile.nz;
    return 9.0 * inputVoxels + 9.0 * outputVoxels +
           static_cast<double>(tileEngineWorkBytes(volume, tile, parameters, threads)) +
           static_cast<double>(volume.nx) * outputRows * outputBytes;
}

template <class Estimator>
void filterByTiles(const Image& image, const FilterParameters& parameters, const Estimator& estimator, int threads,
                   int edge, const BoxReader* reader, MappedOutput& sink, bool showProgress, const FilterMask& mask) {
    const Extents volume{image.extents[0], image.extents[1], image.extents[2]};
    const Extents largest{std::min(edge, volume.nx), std::min(edge, volume.ny), std::min(edge, volume.nz)};
    TileEngine<Estimator> engine(volume, largest, parameters, estimator, threads);
    // The largest input box: a tile's grown by the halo on both sides, unless
    // the volume is narrower.
    const std::int64_t halo = tileHalo(parameters);
    const auto grown = [&](int n, int t) { return static_cast<std::size_t>(std::min<std::int64_t>(n, t + 2 * halo)); };
    std::vector<double> input(grown(volume.nx, largest.nx) * grown(volume.ny, largest.ny) * grown(volume.nz, largest.nz));
    std::vector<double> result(static_cast<std::size_t>(largest.nx) * largest.ny * largest.nz);
    std::vector<unsigned char> keep(result.size());  // whether a voxel of the output box keeps its sample
    std::vector<std::uint8_t> boxMask(mask.given() ? input.size() : 0);  // the mask of the input box
    const std::int64_t tilesPerVolume = static_cast<std::int64_t>((volume.nx + largest.nx - 1) / largest.nx) *
                                        ((volume.ny + largest.ny - 1) / largest.ny) *
                                        ((volume.nz + largest.nz - 1) / largest.nz);
    ProgressBar progress(showProgress, "denoising", tilesPerVolume * image.volumeCount);
    std::int64_t tilesDone = 0;
    for (std::int64_t t = 0; t < image.volumeCount; ++t)
        for (int z0 = 0; z0 < volume.nz; z0 += largest.nz) {
            for (int y0 = 0; y0 < volume.ny; y0 += largest.ny) {
                for (int x0 = 0; x0 < volume.nx; x0 += largest.nx) {
                    const TileBox box{x0, std::min(volume.nx, x0 + largest.nx), y0, std::min(volume.ny, y0 + largest.ny),
                                      z0, std::min(volume.nz, z0 + largest.nz)};
                    const TileBox in = tileInputBox(volume, box, parameters);
                    const std::array<std::int64_t, 3> low{in.x0, in.y0, in.z0}, high{in.x1, in.y1, in.z1};
                    if (reader) {
                        reader->readBox(t, low, high, input.data());
                    } else {
                        std::size_t at = 0;
                        for (int z = in.z0; z < in.z1; ++z)
                            for (int y = in.y0; y < in.y1; ++y) {
                                const double* row = image.samples.data() +
                                                    ((t * volume.nz + z) * volume.ny + y) * volume.nx + in.x0;
                                std::copy(row, row + (in.x1 - in.x0), input.data() + at);
                                at += static_cast<std::size_t>(in.x1 - in.x0);
                            }
                    }
                    // Non-finite samples are 0 to the filter, and come back
                    // as they were at the voxels of the output box, read
                    // again from where they came (they are rare; a flag a
                    // voxel costs less than a copy of the box).
                    const std::size_t boxX = static_cast<std::size_t>(box.x1 - box.x0);
                    const std::size_t boxY = static_cast<std::size_t>(box.y1 - box.y0);
                    const std::size_t inX = static_cast<std::size_t>(in.x1 - in.x0);
                    const std::size_t inY = static_cast<std::size_t>(in.y1 - in.y0);
                    // visit(at, from) for every voxel of the output box: its
                    // index in the box and in the input box.
                    const auto forEachOutputVoxel = [&](auto visit) {
                        for (std::size_t z = 0; z < static_cast<std::size_t>(box.z1 - box.z0); ++z)
                            for (std::size_t y = 0; y < boxY; ++y)
                                for (std::size_t x = 0; x < boxX; ++x)
                                    visit((z * boxY + y) * boxX + x,
                                          ((z + static_cast<std::size_t>(box.z0 - in.z0)) * inY + y +
                                           static_cast<std::size_t>(box.y0 - in.y0)) * inX + x +
                                              static_cast<std::size_t>(box.x0 - in.x0));
                    };
                    bool anyNonFinite = false;
                    forEachOutputVoxel([&](std::size_t at, std::size_t from) {
                        const bool nonFinite = !std::isfinite(input[from]);
                        keep[at] = nonFinite;
                        anyNonFinite = anyNonFinite || nonFinite;
                    });
                    for (std::size_t i = 0; i < static_cast<std::size_t>(in.voxels()); ++i)
                        if (!std::isfinite(input[i])) input[i] = 0.0;
                    if (mask.given()) {
                        std::size_t at = 0;
                        for (int z = in.z0; z < in.z1; ++z)
                            for (int y = in.y0; y < in.y1; ++y) {
                                const std::uint8_t* row = mask.voxels.data() + voxelIndex(in.x0, y, z, volume.nx, volume.ny);
                                std::copy(row, row + (in.x1 - in.x0), boxMask.data() + at);
                                at += static_cast<std::size_t>(in.x1 - in.x0);
                            }
                    }
                    if (!mask.empty())
                        engine.run(box, input.data(), result.data(), {}, nullptr, mask.given() ? boxMask.data() : nullptr);
                    // Outside the mask the input as it was (non-finite
                    // samples come back below).
                    if (mask.given())
                        forEachOutputVoxel([&](std::size_t at, std::size_t from) {
                            if (boxMask[from] == 0) result[at] = input[from];
                        });
                    if (anyNonFinite)
                        for (std::size_t z = 0; z < static_cast<std::size_t>(box.z1 - box.z0); ++z)
                            for (std::size_t y = 0; y < boxY; ++y)
                                for (std::size_t x = 0; x < boxX; ++x) {
                                    const std::size_t at = (z * boxY + y) * boxX + x;
                                    if (!keep[at]) continue;
                                    const std::array<std::int64_t, 3> voxel{
                                        box.x0 + static_cast<std::int64_t>(x), box.y0 + static_cast<std::int64_t>(y),
                                        box.z0 + static_cast<std::int64_t>(z)};
                                    if (reader)
                                        reader->readBox(t, voxel, {voxel[0] + 1, voxel[1] + 1, voxel[2] + 1}, &result[at]);
                                    else
                                        result[at] = image.samples[static_cast<std::size_t>(
                                            ((t * volume.nz + voxel[2]) * volume.ny + voxel[1]) * volume.nx + voxel[0])];
                                }
                    sink.writeBox(t, {box.x0, box.y0, box.z0}, {box.x1, box.y1, box.z1}, result.data());
                    progress.update(++tilesDone);
                }
                // A row of tiles is done: its output need not stay in this
                // run's memory. Pages the next row of tiles shares come back
                // from the file's cache.
                sink.releaseRows(t, y0, std::min(volume.ny, y0 + largest.ny), z0, std::min(volume.nz, z0 + largest.nz));
            }
        }
    progress.finish();
}

// A volume larger than the memory budget, filtered tile by tile: the input
// read a box at a time (or whole when compressed), the output mapped
// into its private file, and only one tile's work in memory at a time.
int runByTiles(ParsedOptions& parsed, const DenoiseOptions& options, OpenedImage& opened, OutputFile& output,
               ExtraOutputs& extras, int threads, double budget, const FilterMask& mask, FileSummary& summaryOut) {
    const Image& image = opened.image;
    const Extents volume{image.extents[0], image.extents[1], image.extents[2]};
    const std::string why = " (the image needs more than the memory budget of " +
                            memorySizeText(static_cast<std::uint64_t>(budget)) + " whole; raise --memory for a run in one piece)";
    if (extras.preview) usageError("--preview is not made by a run by tiles" + why);
    if (extras.noiseMap) usageError("--noise-map is not made by a run by tiles" + why);
    if (output.compressed())
        usageError("OUTPUT '" + options.output + "' must be .nii for a run by tiles" + why + "; compress it afterwards");
    // Two phases, one after the other, each within the budget beside the
    // samples a compressed input needs whole: the noise estimate (3 bytes a
    // voxel of one volume, and two planes of doubles read from the file),
    // then the tiles, of the largest edge that fits.
    const double whole = (opened.compressed ? 8.0 * static_cast<double>(image.sampleCount()) : 0.0) +
                         static_cast<double>(mask.voxels.size());
    const double plane = static_cast<double>(volume.nx) * static_cast<double>(volume.ny);
    const double estimateBytes =
        3.0 * static_cast<double>(image.voxelsPerVolume()) + (opened.compressed ? 0.0 : 16.0 * plane);
    const bool estimateFits = whole + estimateBytes <= budget;
    if (!parsed.strength && !estimateFits)
        throw CliError(exitOutOfMemory, "estimating the noise of '" + options.input + "' needs " +
                                            memorySizeText(static_cast<std::uint64_t>(whole + estimateBytes)) +
                                            ", more than the memory budget of " +
                                            memorySizeText(static_cast<std::uint64_t>(budget)) +
                                            "; raise --memory or give --strength" +
                                            (opened.compressed ? ", or give an uncompressed .nii" : ""));
    // A given strength is checked against the image's scale only where the
    // estimate fits.
    const bool guardScale = estimateFits;
    const auto bytesPerSampleOf = [](int datatype) {
        int bytes = 0, swapSize = 0;
        nifti_datatype_sizes(datatype, &bytes, &swapSize);
        return bytes;
    };
    const int outputBytes = bytesPerSampleOf(outputDatatype(parsed.outputType, image.datatype));
    const auto tilesNeed = [&](int candidate) {
        return whole + tileBytes(volume, candidate, parsed.parameters, threads, outputBytes);
    };
    int edge = 0;
    for (int candidate : {512, 384, 256, 192, 128, 96, 64, 48, 32, 24, 16, 12, 8})
        if (tilesNeed(candidate) <= budget) {
            edge = candidate;
            break;
        }
    if (edge == 0)
        throw CliError(exitOutOfMemory, "denoising '" + options.input + "' by tiles needs at least " +
                                            memorySizeText(static_cast<std::uint64_t>(tilesNeed(8))) +
                                            ", more than the memory budget of " +
                                            memorySizeText(static_cast<std::uint64_t>(budget)) +
                                            "; raise --memory, use fewer --threads or a smaller --patch-radius" +
                                            (opened.compressed ? ", or give an uncompressed .nii" : ""));
    const bool talk = !options.quiet;
    if (talk)
        std::fprintf(stderr, "blocknlm: running by tiles of %d voxels (the budget is %s)\n", edge,
                     memorySizeText(static_cast<std::uint64_t>(budget)).c_str());

    std::optional<BoxReader> reader;
    if (opened.compressed) readSamples(opened);
    else reader.emplace(opened);
    // One pass over every sample for the summary, in pieces of a row.
    SampleSummary summary;
    constexpr int pieceLength = 1 << 20;
    std::vector<double> piece(static_cast<std::size_t>(std::min(volume.nx, pieceLength)));
    for (std::int64_t t = 0; t < image.volumeCount; ++t)
        for (int z = 0; z < volume.nz; ++z) {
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
        }
    finishSummary(summary, options.input);
    piece = {};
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
    const Decision decision = decide(parsed, options, image, summary, volumeSamples, mask, talk, guardScale);
    planes = {};

    const RunRecord record = recordOf(parsed, options, decision, mask);
    if (!record.sigmas.empty()) summaryOut.sigma = record.sigmas.front();
    summaryOut.strength = record.strength;
    MappedOutput sink(output.descriptor(), options.output, image, parsed.outputType,
                      {shortDescription(record), provenanceJson(record)});
    const bool showProgress = talk && isatty(STDERR_FILENO);
    const double strength = parsed.parameters.filterStrength;
    const BoxReader* source = reader ? &*reader : nullptr;
    try {
        if (decision.rician)
            filterByTiles(image, parsed.parameters, RicianEstimator{riceBias(strength)}, threads, edge, source, sink,
                          showProgress, mask);
        else
            filterByTiles(image, parsed.parameters, PlainEstimator{}, threads, edge, source, sink, showProgress, mask);
    } catch (const std::system_error& error) {
        threadsRefused(threads, error);
    }
    sink.finish();
    commitAll(output, extras, record);
    if (talk) reportWritten(options, extras);
    return exitSuccess;
}

int runDenoiseFile(const CLI::App& command, const DenoiseOptions& options, FileSummary& summary) {
    ParsedOptions parsed = parseOptions(command, options);
    // The mask is read as the input is: no output may replace it.
    std::vector<std::string> inputs{options.input};
    if (!options.mask.empty()) inputs.push_back(options.mask);
    OutputFile output(options.output, options.force, inputs);
    ExtraOutputs extras;
    if (!options.preview.empty()) extras.preview.emplace(options.preview, options.force, inputs);
    if (!options.noiseMap.empty()) extras.noiseMap.emplace(options.noiseMap, options.force, inputs);
    if (!options.sidecar.empty()) extras.sidecar.emplace(options.sidecar, options.force, inputs);

    OpenedImage opened = openImage(options.input);
    const Image& image = opened.image;
    const Extents extents{image.extents[0], image.extents[1], image.extents[2]};
    const int largestExtent = std::max({extents.nx, extents.ny, extents.nz});
    // A patch wider than the image only repeats mirrored samples, at a cost
    // of (2r+1)^3 a block.
    if (parsed.parameters.patchRadius > largestExtent)
        usageError("--patch-radius " + std::to_string(parsed.parameters.patchRadius) +
                   " is larger than the image's largest extent (" + std::to_string(largestExtent) +
                   " voxels); 1 suits most volumes");
    FilterMask mask;
    if (!options.mask.empty()) {
        mask.voxels = readMask(options.mask, image, options.input);
        for (std::uint8_t inside : mask.voxels) mask.insideCount += inside;
        if (mask.empty() && !options.quiet)
            std::fprintf(stderr, "blocknlm: warning: MASK '%s' holds no voxel; OUTPUT is INPUT unfiltered\n",
                         options.mask.c_str());
    }
    const int threads = threadsToRun(parsed.threads);
    // In one piece: the input, the output, the samples the filter sees, the
    // engines of the series, and the preview's two copies of one volume.
    const double imageBytes = 8.0 * static_cast<double>(image.sampleCount());
    const double previewBytes = (extras.preview ? 16.0 * static_cast<double>(image.voxelsPerVolume()) : 0.0) +
                                (extras.noiseMap ? imageBytes : 0.0);
    const double samplesBytes = 3.0 * imageBytes + previewBytes + static_cast<double>(mask.voxels.size());
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    // A safe share of what is available, unless --memory says otherwise:
    // the page cache of the files needs room too.
    // Never more than is available, whatever --memory says.
    double budget = parsed.memoryBudget > 0.0 ? parsed.memoryBudget
                    : available            ? 0.75 * static_cast<double>(*available)
                                           : std::numeric_limits<double>::infinity();
    if (available) budget = std::min(budget, static_cast<double>(*available));
    // Volumes of a series at once only as far as their engines fit beside
    // the samples; one engine with every thread otherwise.
    const double engineBudget = std::max(0.0, budget - samplesBytes);
    const SeriesPlan plan = planSeries(extents, parsed.parameters, threads, image.volumeCount,
                                       engineBudget < 0x1p64 ? static_cast<std::uint64_t>(engineBudget)
                                                             : std::numeric_limits<std::uint64_t>::max());
    const double wholeBytes = samplesBytes + static_cast<double>(seriesWorkBytes(extents, parsed.parameters, plan));
    // The engine for whole volumes counts voxels in an int; a larger volume
    // is always filtered by tiles, whose indexes are 64-bit.
    const bool fitsOnePiece = image.voxelsPerVolume() <= std::numeric_limits<int>::max();
    if (fitsOnePiece && wholeBytes <= budget) {
        requireMemory(wholeBytes, "denoising '" + options.input + "' with " + std::to_string(threads) + " threads",
                      "use fewer --threads or a smaller --patch-radius, or free memory");
        return runWhole(parsed, options, opened, output, extras, plan, mask, summary);
    }
    return runByTiles(parsed, options, opened, output, extras, threads, budget, mask, summary);
}

// Several inputs into --output-dir: each file in a child process of its own,
// several at once with the threads shared among them, so that one file's
// failure, or crash, stops no other. Each file's result is what a run of
// that file alone with the same threads gives, and the engine's result does
// not depend on the thread count.
int runDenoiseFiles(const CLI::App& command, const DenoiseOptions& options) {
    for (const auto& [option, value] : {std::pair{"--preview", &options.preview}, std::pair{"--noise-map", &options.noiseMap},
                                        std::pair{"--json", &options.sidecar}})
        if (!value->empty())
            usageError(std::string(option) + " names one file, so it cannot be given with --output-dir");
    struct stat folder;
    if (stat(options.outputDirectory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        throw CliError(exitOutput, "--output-dir '" + options.outputDirectory + "' is not a folder; make it first");
    if (access(options.outputDirectory.c_str(), W_OK) != 0)
        throw CliError(exitOutput, "--output-dir '" + options.outputDirectory + "' is not writable");
    // What every file would fail on is found once, before any run.
    if (!options.mask.empty()) openImage(options.mask);
    DenoiseOptions first = options;
    first.input = options.files.front();
    first.output = denoisedName(first.input, options.outputDirectory);
    const ParsedOptions parsed = parseOptions(command, first);
    std::vector<std::string> outputs;
    for (const std::string& input : options.files) {
        outputs.push_back(denoisedName(input, options.outputDirectory));
        for (std::size_t i = 0; i + 1 < outputs.size(); ++i)
            if (outputs[i] == outputs.back())
                usageError("'" + options.files[i] + "' and '" + input + "' would both be written to '" +
                           outputs.back() + "'; give them one at a time");
    }
    // A few files at once, each with a share of the threads and of the
    // memory: more at once would multiply the work memory for little gain.
    const int files = static_cast<int>(options.files.size());
    const int threads = threadsToRun(parsed.threads);
    const int concurrency = std::max(1, std::min(files, threads / 4));
    const int threadsEach = std::max(1, threads / concurrency);
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    const double budget = parsed.memoryBudget > 0.0 ? parsed.memoryBudget
                          : available             ? 0.75 * static_cast<double>(*available)
                                                  : 0.0;
    char memoryEach[32] = "";
    if (budget > 0.0) std::snprintf(memoryEach, sizeof memoryEach, "%.9g", budget / concurrency / (1024.0 * 1024.0 * 1024.0));
    const bool talk = !options.quiet;
    if (talk)
        std::fprintf(stderr, "blocknlm: %d files, %d at a time with %d threads each\n", files, concurrency, threadsEach);

    struct Row {
        std::string status, sigma = "-", strength = "-";
        double seconds = 0.0;
        bool ok = false;
    };
    std::vector<Row> rows(static_cast<std::size_t>(files));
    std::vector<std::chrono::steady_clock::time_point> started(rows.size());
    const auto job = [&](int i, int resultDescriptor) -> int {
        DenoiseOptions one = options;
        one.input = options.files[static_cast<std::size_t>(i)];
        one.output = outputs[static_cast<std::size_t>(i)];
        one.threads = std::to_string(threadsEach);
        if (budget > 0.0) one.memory = memoryEach;
        FileSummary summary;
        const int status = runReportingErrors([&] { return runDenoiseFile(command, one, summary); });
        if (status != exitSuccess) return status;
        char line[96];
        const int length = std::snprintf(line, sizeof line, "%.6g %.6g\n", summary.sigma.value_or(-1.0), summary.strength);
        if (write(resultDescriptor, line, static_cast<std::size_t>(length)) < 0) {
            // The summary only loses its figures.
        }
        return status;
    };
    for (auto& start : started) start = std::chrono::steady_clock::now();
    int failed = 0;
    runInChildren(files, concurrency, [&](int i, int descriptor) {
        return job(i, descriptor);
    }, [&](int i, const ChildOutcome& outcome) {
        Row& row = rows[static_cast<std::size_t>(i)];
        row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started[static_cast<std::size_t>(i)]).count();
        row.ok = outcome.status == exitSuccess;
        if (!row.ok) ++failed;
        // Its messages, each line under the file's name.
        for (std::size_t at = 0; at < outcome.messages.size();) {
            const std::size_t end = outcome.messages.find('\n', at);
            const std::string lineText = outcome.messages.substr(at, end - at);
            if (talk || !row.ok) std::fprintf(stderr, "[%s] %s\n", options.files[static_cast<std::size_t>(i)].c_str(), lineText.c_str());
            if (!row.ok && !outcome.signal && lineText.rfind("blocknlm: ", 0) == 0) row.status = lineText.substr(10);
            at = end == std::string::npos ? outcome.messages.size() : end + 1;
        }
        double sigma = -1.0, strength = 0.0;
        if (row.ok && std::sscanf(outcome.result.c_str(), "%lf %lf", &sigma, &strength) == 2) {
            if (sigma > 0.0) row.sigma = numberText(sigma);
            row.strength = numberText(strength);
        }
        if (outcome.signal) row.status = "stopped by signal " + std::to_string(outcome.signal);
        row.status = row.ok ? "wrote " + outputs[static_cast<std::size_t>(i)]
                            : "failed (exit " + std::to_string(outcome.status) + ")" +
                                  (row.status.empty() ? "" : ": " + row.status);
    }, [&](int i) { started[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now(); });
    if (talk) {
        std::size_t width = 4;
        for (const std::string& input : options.files) width = std::max(width, input.size());
        std::printf("%-*s  %10s  %10s  %8s  %s\n", static_cast<int>(width), "file", "sigma", "strength", "seconds", "status");
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::printf("%-*s  %10s  %10s  %8.2f  %s\n", static_cast<int>(width), options.files[i].c_str(),
                        rows[i].sigma.c_str(), rows[i].strength.c_str(), rows[i].seconds, rows[i].status.c_str());
        std::fflush(stdout);
    }
    if (failed > 0) {
        std::fprintf(stderr, "blocknlm: some files failed: %d of %d\n", failed, files);
        return exitSomeFilesFailed;
    }
    return exitSuccess;
}

int runDenoise(const CLI::App& command, const DenoiseOptions& options) {
    if (!options.outputDirectory.empty()) return runDenoiseFiles(command, options);
    if (options.files.size() != 2)
        usageError("denoise takes INPUT OUTPUT, or several inputs with --output-dir DIR, but " +
                   std::to_string(options.files.size()) + (options.files.size() == 1 ? " file was" : " files were") +
                   " given");
    DenoiseOptions one = options;
    one.input = options.files[0];
    one.output = options.files[1];
    FileSummary summary;
    return runDenoiseFile(command, one, summary);
}

}  // namespace

Command addDenoiseCommand(CLI::App& parent) {
    auto options = std::make_shared<DenoiseOptions>();
    CLI::App* command = parent.add_subcommand("denoise", "Denoise INPUT into OUTPUT");
    command->add_option("FILES", options->files,
                        "INPUT OUTPUT: a NIfTI-1 or NIfTI-2 image (.nii, .nii.gz), 1-D to 4-D, and the NIfTI image "
                        "to write (.nii, .nii.gz); or, with --output-dir, any number of inputs")
        ->required()
        ->type_name("INPUT OUTPUT | INPUT...");
    command->add_option("--output-dir", options->outputDirectory,
                        "write each input to DIR/<stem>_desc-denoised<suffix>.nii.gz, BIDS entities and suffix "
                        "kept (sub-01_T1w.nii.gz becomes sub-01_desc-denoised_T1w.nii.gz); a file that fails does "
                        "not stop the others (exit 6)")
        ->type_name("DIR");
    command->add_option("-s,--search-radius", options->searchRadius, "search radius in voxels")
        ->type_name("INT")->capture_default_str();
    command->add_option("-p,--patch-radius", options->patchRadius,
                        "patch radius in voxels, 0 to " + std::to_string(maxPatchRadius) +
                            " and at most the image's largest extent")
        ->type_name("INT")->capture_default_str();
    command->add_option("--strength", options->strength,
                        std::string("filter strength h, or auto for h = 1.05 x the estimated noise sigma: ") + estimatorText)
        ->capture_default_str();
    command->add_option("--noise", options->noise,
                        "noise model: rician (magnitude MRI), gaussian, or auto: rician unless some sample is negative")
        ->capture_default_str();
    command->add_option("-j,--threads,--nthreads", options->threads,
                        "threads, up to " + std::to_string(maxThreads) + "; 0 means all available cores (unlike MRtrix3, where "
                        "it means no threading)")
        ->type_name("INT")->capture_default_str();
    command->add_option("--datatype", options->datatype,
                        "output datatype: float32, float64, or input (the input's type and scaling, rounded and "
                        "clamped)")
        ->capture_default_str();
    command->add_option("--memory", options->memory,
                        "memory budget in GiB (default: three quarters of the memory available, cgroup limits "
                        "honoured); an image that needs more is filtered tile by tile, with the same result");
    command->add_option("-x,--mask", options->mask,
                        "NIfTI image on INPUT's grid (same extents, affine within 1e-4), 3-D: its non-zero voxels "
                        "are filtered, the others keep their samples; with --strength auto they are the object")
        ->type_name("MASK");
    command->add_flag("--force", options->force, "overwrite an existing OUTPUT");
    command->add_flag("-q,--quiet", options->quiet, "no progress and no messages");
    command->add_option("--preview", options->preview, "write a PNG of the middle slices of input, output and difference");
    command->add_option("--noise-map", options->noiseMap,
                        "also write the residual, INPUT - OUTPUT, in float32 here (.nii, .nii.gz), committed with OUTPUT")
        ->type_name("PATH");
    command->add_option("--json", options->sidecar,
                        "also write a BIDS-style JSON sidecar here: GeneratedBy, Sources, the parameters and the "
                        "estimated noise sigma of each volume")
        ->type_name("PATH");
    command->footer(std::string(nonFiniteText) + "\n\n" + exitCodesText);
    return {command, [command, options] { return runDenoise(*command, *options); }};
}

}  // namespace blocknlm::cli
