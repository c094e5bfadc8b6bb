#include "apps/cli/denoiseFile.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "apps/cli/commandLine.h"
#include "apps/cli/files/contentDigest.h"
#include "apps/cli/maskImage.h"
#include "apps/cli/preview.h"
#include "apps/cli/progressBar.h"
#include "apps/cli/retriedRun.h"
#include "apps/cli/runPolicyTerms.h"
#include "apps/cli/sigmaImage.h"
#include "core/memoryBudget.h"
#include "core/run/filterRun.h"

namespace blocknlm::cli {

namespace {

// What float32 cannot hold of an image in NIfTI: beyond what every front end
// refuses, an integer image scaled far from 0 has steps that float32 cannot
// hold (0.1 at 1e9 becomes 64).
void requireFloat32Holds(const FileRun& run, const SampleSummary& summary) {
    const Image& image = run.opened.image;
    if (outputDatatype(run.parsed.outputType, image.datatype) != DT_FLOAT32) return;
    refuseIf(checkFloat32Result(summary, commandLineTerms()), run.options.input, run.options.output);
    const double slope = std::fabs(image.header->scl_slope);
    const bool integer = image.datatype != DT_FLOAT32 && image.datatype != DT_FLOAT64;
    if (integer && slope > 0.0 && std::isfinite(slope) && summary.largestMagnitude / slope > 16777216.0)
        throw CliError(exitOutput, "cannot write '" + run.options.output + "': its samples reach " +
                                       numberText(summary.largestMagnitude) + " in steps of " + numberText(slope) +
                                       ", finer than float32 holds there; write it with --datatype float64 or "
                                       "--datatype input");
}

// Which noise level the automatic strength took, and why.
void sayNoiseLevel(const FileRun& run, const RunDecision& decision) {
    const bool asked = run.parsed.noiseLevel != NoiseLevel::automatic;
    if (!decision.noiseMap) {
        std::fprintf(stderr, "blocknlm: noise level global (as --noise-level global asks)\n");
        return;
    }
    const NoiseMapEstimate& map = *decision.noiseMap;
    const std::string unjudged = unjudgedSpreadReason(map);
    const std::string spread = unjudged.empty() ? "spread " + shortNumberText(map.spread) : unjudged;
    const std::string threshold = shortNumberText(noiseMapSpreadThreshold);
    if (decision.usesMap)
        std::fprintf(stderr, "blocknlm: noise level map (%ssigma %s, %s); strength %.3g sigma(x)\n",
                     asked ? "as --noise-level map asks; " : "", objectRangeText(map).c_str(),
                     (asked ? spread : spread + " above " + threshold).c_str(), decision.parameters.filterStrength);
    else if (!unjudged.empty())
        std::fprintf(stderr, "blocknlm: noise level global (%s)\n", unjudged.c_str());
    else
        std::fprintf(stderr, "blocknlm: noise level global (the map's %s is at most %s)\n", spread.c_str(),
                     threshold.c_str());
}

void sayDecision(const FileRun& run, const RunDecision& decision, const SampleSummary& summary) {
    if (!run.talk) return;
    if (decision.noiseChosen)
        std::fprintf(stderr, "blocknlm: noise model %s\n",
                     decision.rician ? "rician (no sample is negative)"
                                     : ("gaussian (the samples go down to " + numberText(summary.lowest) + ")").c_str());
    if (decision.filterNothing)
        std::fprintf(stderr, "blocknlm: warning: MASK '%s' holds no voxel; OUTPUT is INPUT unfiltered\n",
                     run.options.mask.c_str());
    if (!decision.strengthEstimated) return;
    if (decision.estimatedVolume > 0)
        std::fprintf(stderr, "blocknlm: noise estimated on volume %lld of the series (in the first: %s)\n",
                     static_cast<long long>(decision.estimatedVolume + 1), decision.firstEstimateFailure.c_str());
    sayNoiseLevel(run, decision);
    // Under the map the strength was said with the level, in its units.
    if (decision.usesMap)
        std::fprintf(stderr, "blocknlm: estimated noise sigma %.6g (SNR %.1f) for the volume as a whole\n",
                     decision.estimate->sigma, decision.estimate->signalToNoise);
    else
        std::fprintf(stderr, "blocknlm: estimated noise sigma %.6g (SNR %.1f); strength %.6g (%.3g sigma)%s\n",
                     decision.estimate->sigma, decision.estimate->signalToNoise, decision.parameters.filterStrength,
                     automaticStrengthFactor,
                     decision.clearsAir ? (", " + shortNumberText(noiseMapAirFactor) + " times that in the clear air "
                                           "away from the object").c_str()
                                        : "");
}

}  // namespace

RunDecision decide(const FileRun& run, const SampleSummary& summary, const VolumeSamples& volumeSamples,
                   bool guardScale, int estimateThreads) {
    const Image& image = run.opened.image;
    const FrontEndTerms& terms = commandLineTerms();
    // The noise model's refusal before the output's, as the options read.
    bool rician = true;
    refuseIf(chooseNoiseModel(run.parsed.noise, summary, terms, rician), run.options.input);
    requireFloat32Holds(run, summary);
    const ObjectReader objectPlanes = run.mask.planes(static_cast<std::int64_t>(image.extents[0]) * image.extents[1]);
    const ObjectReader* object = run.mask.given() ? &objectPlanes : nullptr;
    // Each volume's estimate once: for the strength, the scale's guard and
    // the record; and the map with the strength's, in the same pass.
    VolumeEstimates estimates(volumeSamples, image.extents, image.volumeCount, rician, object, estimatesNoiseMap(run));
    RunRequest request;
    request.parameters = run.parsed.parameters;
    request.automaticStrength = !run.parsed.strength;
    request.noise = run.parsed.noise;
    request.noiseLevel = run.parsed.noiseLevel;
    request.guardScale = guardScale;
    // The record needs every volume's estimate; a series has them made at once.
    request.recordEveryEstimate = guardScale || !run.parsed.strength;
    if (request.recordEveryEstimate && !run.mask.empty() && estimateThreads > 1 && image.volumeCount > 1)
        estimates.estimateEvery(static_cast<int>(std::min<std::int64_t>(estimateThreads, image.volumeCount)));
    const VolumeNoiseEstimator estimateOf = [&](std::int64_t t, bool) { return estimates.estimate(t); };
    const VolumeNoiseMapEstimator mapOf = [&](std::int64_t t, bool) { return estimates.map(t); };
    RunDecision decision;
    const Extents extents{image.extents[0], image.extents[1], image.extents[2]};
    refuseIf(decideRun(request, summary, extents, image.volumeCount, run.mask.facts, estimateOf, terms, decision,
                       &mapOf),
             run.options.input, run.options.output);
    if (decision.filterMap()) requireFloat32Holds(run, resultBoundUnderMap(summary, decision.filterMap()));
    sayDecision(run, decision, summary);
    return decision;
}

void threadsRefused(int threads, const std::system_error& error) {
    throw CliError(exitOutOfMemory, "cannot start " + std::to_string(threads) + " threads (" + error.what() +
                                        "); use fewer --threads");
}

void reportWritten(const FileRun& run) {
    std::fprintf(stderr, "blocknlm: wrote %s", run.options.output.c_str());
    if (run.extras.preview) std::fprintf(stderr, ", %s", run.options.preview.c_str());
    if (run.extras.noiseMap) std::fprintf(stderr, ", %s", run.options.noiseMap.c_str());
    if (run.extras.sigmaMap) std::fprintf(stderr, ", %s", run.options.sigmaMap.c_str());
    if (run.extras.sidecar) std::fprintf(stderr, ", %s", run.options.sidecar.c_str());
    std::fprintf(stderr, "\n");
}

RunRecord recordOf(const FileRun& run, const RunDecision& decision) {
    RunRecord record;
    record.filtered = !decision.filterNothing;
    record.version = BLOCKNLM_VERSION;
    record.input = run.options.input;
    record.mask = run.options.mask;
    record.noise = decision.rician ? "rician" : "gaussian";
    record.noiseChosen = decision.noiseChosen;
    record.searchRadius = decision.parameters.searchRadius;
    record.patchRadius = decision.parameters.patchRadius;
    record.strength = decision.parameters.filterStrength;
    record.strengthEstimated = decision.strengthEstimated;
    record.sigmas = decision.sigmas;
    record.noiseLevel = decision.usesMap ? "map" : "global";
    record.noiseLevelChosen = decision.strengthEstimated && run.parsed.noiseLevel == NoiseLevel::automatic;
    if (decision.noiseMap)
        record.noiseMap = noiseMapFacts(*decision.noiseMap);
    record.derivative = run.options.derivative;
    return record;
}

void summariseFile(const RunRecord& record, FileSummary& summary) {
    if (!record.sigmas.empty()) summary.sigma = record.sigmas.front();
    summary.strength = record.strength;
    summary.strengthFollowsMap = record.strengthInMapUnits();
    summary.record = sidecarJson(record);
}

void writeSigmaMap(const FileRun& run, const RunDecision& decision, const Provenance& provenance) {
    if (!run.extras.sigmaMap) return;
    // An automatic strength always comes with its estimate (the options ask
    // for one, and an empty mask is refused with --sigma-map).
    const NoiseMap followed = followedSigmaMap(decision);
    writeSigmaImage(*run.extras.sigmaMap, run.opened.image, followed.empty() ? nullptr : &followed,
                    decision.estimate->sigma, provenance);
}

void commitAll(const FileRun& run, const RunRecord& record) {
    if (run.extras.sidecar) {
        // The sidecar of an output of several records the image's size and
        // digest, so that a rerun takes the pair as complete only if the
        // image there is the one it describes (a run killed between the two
        // renames leaves a new image beside an old sidecar).
        RunRecord withOutput = record;
        if (withOutput.derivative) {
            ContentDigest digest;
            try {
                digest = digestOfDescriptor(run.output.descriptor());
            } catch (const std::system_error& error) {
                throw CliError(exitOutput, "cannot write '" + run.options.output + "': " + error.code().message());
            }
            const std::string& output = run.options.output;
            withOutput.derivative->output = OutputRecord{output.substr(output.find_last_of('/') + 1), digest.bytes,
                                                         digest.sha256};
        }
        const std::string json = sidecarJson(withOutput);
        run.extras.sidecar->writeAll(std::vector<unsigned char>(json.begin(), json.end()));
    }
    // The sidecar first: a run killed between the commits then leaves a new
    // sidecar beside an image it does not describe, which a rerun redoes,
    // rather than an image with no sidecar, which it cannot tell from another's.
    std::vector<OutputFile*> files;
    if (run.extras.sidecar) files.push_back(&*run.extras.sidecar);
    files.push_back(&run.output);
    for (std::optional<OutputFile>* extra : {&run.extras.preview, &run.extras.noiseMap, &run.extras.sigmaMap})
        if (*extra) files.push_back(&**extra);
    commitTogether(files);
}

namespace {

// The residual, input - OUTPUT as stored (rounded to its datatype), in
// float32: 0 outside the mask and where the input is not finite, since
// OUTPUT keeps the input there.
void writeNoiseMap(const FileRun& run, const double* denoised, const Provenance& provenance, int threads) {
    const Image& image = run.opened.image;
    std::vector<double> residual(image.samples.size());
    storedValues(image, run.parsed.outputType, denoised, residual.size(), residual.data());
    for (std::size_t i = 0; i < residual.size(); ++i)
        residual[i] = std::isfinite(image.samples[i]) ? image.samples[i] - residual[i] : 0.0;
    writeImage(run.extras.noiseMap->descriptor(), run.options.noiseMap, run.extras.noiseMap->compressed(), image,
               residual, OutputType::float32, provenance, threads);
}

// Reads the samples on threads threads, each summarising what it read; the
// summary does not depend on the pieces (addToSummary), so neither does the
// run.
SampleSummary readAndSummariseOnThreads(OpenedImage& opened, int threads) {
    std::vector<SampleSummary> pieces(static_cast<std::size_t>(std::max(1, threads)));
    try {
        readSamples(opened, threads, [&](int thread, const double* samples, std::size_t count) {
            addToSummary(pieces[static_cast<std::size_t>(thread)], samples, count);
        });
    } catch (const std::system_error& error) {
        threadsRefused(threads, error);
    }
    SampleSummary summary;
    for (const SampleSummary& piece : pieces) {
        if (piece.finite > 0) {
            summary.lowest = summary.finite == 0 ? piece.lowest : std::min(summary.lowest, piece.lowest);
            summary.largestMagnitude = std::max(summary.largestMagnitude, piece.largestMagnitude);
        }
        summary.finite += piece.finite;
        summary.nonFinite += piece.nonFinite;
    }
    refuseIf(checkSomeSampleFinite(summary), opened.path);
    return summary;
}

// The whole image in memory at once: samples, output and the engine's work
// volumes. An uncompressed OUTPUT is written a volume at a time as the
// engines finish them, on their threads; a compressed one, which is written
// only in order, once all are done, compressed on the run's threads.
int runWhole(const FileRun& run, const SeriesPlan& plan, FileSummary& summaryOut) {
    const Image& image = run.opened.image;
    const SampleSummary summary = readAndSummariseOnThreads(run.opened, plan.threads);
    const std::int64_t plane = static_cast<std::int64_t>(image.extents[0]) * image.extents[1];
    const VolumeSamples volumeSamples = [&](std::int64_t volume, int firstPlane, int) {
        return image.samples.data() + volume * image.voxelsPerVolume() + firstPlane * plane;
    };
    // The estimates of a series at once, as many as the run has threads. Each
    // takes 3 bytes a voxel of its volume (4 for the one with the map), at
    // most one a volume: less than the two copies of the samples that the
    // run's memory check counted and that are made only after.
    const RunDecision decision = decide(run, summary, volumeSamples, true, plan.threads);
    const RunRecord record = recordOf(run, decision);
    summariseFile(record, summaryOut);
    const Provenance provenance{shortDescription(record), provenanceJson(record)};

    std::optional<VolumeOutput> volumes;
    if (!run.output.compressed())
        volumes.emplace(run.output.descriptor(), run.options.output, image, run.parsed.outputType, provenance);
    // Not zeroed: the engines write every sample, each volume's on the
    // thread that filters it.
    const std::unique_ptr<double[]> denoised(new double[image.samples.size()]);
    adviseHugePages(denoised.get(), image.samples.size() * sizeof(double));
    const bool showProgress = run.talk && isatty(STDERR_FILENO);
    std::optional<ProgressBar> progress;
    const ProgressReport report = [&](std::int64_t done, std::int64_t total) {
        if (!progress) progress.emplace(showProgress, "denoising", total);
        progress->update(done);
    };
    const VolumeDone written = [&](std::int64_t volume, const double* output) { volumes->writeVolume(volume, output); };
    const Extents extents{image.extents[0], image.extents[1], image.extents[2]};
    try {
        filterInOnePiece(decision, plan, extents, image.volumeCount, image.samples.data(), summary, run.mask.data(),
                         denoised.get(), decision.filterNothing || !showProgress ? ProgressReport{} : report, nullptr,
                         volumes ? written : VolumeDone{});
    } catch (const std::system_error& error) {
        threadsRefused(plan.threads, error);
    }
    if (progress) progress->finish();

    if (volumes) volumes->finish();
    else
        writeImage(run.output.descriptor(), run.options.output, run.output.compressed(), image, denoised.get(),
                   run.parsed.outputType, provenance, plan.threads);
    if (run.extras.noiseMap) writeNoiseMap(run, denoised.get(), provenance, plan.threads);
    writeSigmaMap(run, decision, provenance);
    if (run.extras.preview) {
        const PreviewVolume volume{image.samples.data(), denoised.get(), image.extents, image.spacing};
        const std::vector<unsigned char> png = renderPreview(volume);
        if (png.empty()) throw CliError(exitOutput, "cannot write '" + run.options.preview + "': the PNG writer failed");
        run.extras.preview->writeAll(png);
    }
    commitAll(run, record);
    if (run.talk) reportWritten(run);
    return exitSuccess;
}

std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// OUTPUT in the folder the batch holds for it, or in its folder by path.
OutputFile openOutput(const DenoiseOptions& options, const std::string& path, const std::vector<std::string>& inputs) {
    if (options.outputFolder < 0) return OutputFile(path, options.force, inputs);
    return OutputFile(options.outputFolder, nameOf(path), path, options.force, inputs);
}

FilterMask readFilterMask(const DenoiseOptions& options, const Image& image) {
    FilterMask mask;
    if (options.mask.empty()) return mask;
    mask.voxels = readMask(options.mask, image, options.input, mask.facts.insideCount);
    mask.facts.given = true;
    return mask;
}

}  // namespace

int runDenoiseFile(const CLI::App& command, const DenoiseOptions& options, FileSummary& summary) {
    const ParsedOptions parsed = parseOptions(command, options);
    if (options.keepComplete && !options.derivative) {
        if (const std::optional<std::string> kept = completeOutputRecord(parsed, options)) {
            summary.record = *kept;
            if (!options.quiet)
                std::fprintf(stderr, "blocknlm: kept %s: complete, from the same sources with the same options\n",
                             options.output.c_str());
            return exitSuccess;
        }
        DenoiseOptions recorded = options;
        recorded.derivative = retryRecordOf(parsed, options);
        return runDenoiseFile(command, recorded, summary);
    }
    // The mask is read as the input is: no output may replace it.
    std::vector<std::string> inputs{options.input};
    if (!options.mask.empty()) inputs.push_back(options.mask);
    OutputFile output = openOutput(options, options.output, inputs);
    ExtraOutputs extras;
    if (!options.preview.empty()) extras.preview.emplace(options.preview, options.force, inputs);
    if (!options.noiseMap.empty()) extras.noiseMap.emplace(options.noiseMap, options.force, inputs);
    if (!options.sigmaMap.empty()) extras.sigmaMap.emplace(options.sigmaMap, options.force, inputs);
    if (!options.sidecar.empty()) {
        if (options.outputFolder >= 0)
            extras.sidecar.emplace(options.outputFolder, nameOf(options.sidecar), options.sidecar, options.force, inputs);
        else
            extras.sidecar.emplace(options.sidecar, options.force, inputs);
    }

    OpenedImage opened = openImage(options.input);
    const Image& image = opened.image;
    const Extents extents{image.extents[0], image.extents[1], image.extents[2]};
    // Before the samples are read; decideRun says it again for every door.
    refuseIf(checkPatchRadius(parsed.parameters, extents, commandLineTerms()), options.input, options.output);
    const FilterMask mask = readFilterMask(options, image);
    if (mask.empty() && extras.sigmaMap)
        throw CliError(exitInput, "cannot denoise '" + options.input + "': MASK '" + options.mask +
                                      "' holds no voxel, so the run follows no noise sigma for --sigma-map; give a "
                                      "mask with voxels inside, or leave out --sigma-map");
    const FileRun run{parsed, options, opened, output, extras, mask, threadsToRun(parsed.threads), !options.quiet};
    // In one piece: the input, the output, the samples the filter sees, the
    // engines of the series, the preview's two copies of one volume and the
    // noise map.
    const double imageBytes = 8.0 * static_cast<double>(image.sampleCount());
    const double extraBytes = (extras.preview ? 16.0 * static_cast<double>(image.voxelsPerVolume()) : 0.0) +
                              (extras.noiseMap ? imageBytes : 0.0);
    const double wholeBytes =
        onePieceBytes(image.sampleCount(), imageBytes, static_cast<std::int64_t>(mask.voxels.size())) + extraBytes;
    const double budget = memoryBudget(parsed.memoryBudget, availableMemoryBytes());
    const RunShape shape{extents, image.volumeCount, parsed.parameters, run.threads};
    RunPlan plan;
    if (!planRun(shape, wholeBytes, budget, {}, commandLineTerms(), plan)) return runWhole(run, plan.series, summary);
    return runFileByTiles(run, budget, summary);
}

}  // namespace blocknlm::cli
