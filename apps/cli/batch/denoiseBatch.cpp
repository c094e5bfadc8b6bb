// Several files, each in a child process of its own, a few at once, with a
// table of what became of each: denoise --output-dir, and bids.
#include "apps/cli/batch/denoiseBatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/cli/commandLine.h"
#include "core/run/filterRun.h"
#include "apps/cli/nifti/niftiImage.h"
#include "apps/cli/runPolicyTerms.h"
#include "apps/cli/jsonValue.h"
#include "apps/cli/denoiseFile.h"
#include "apps/cli/batch/fileBatch.h"
#include "apps/cli/files/folders.h"
#include "core/memoryBudget.h"
#include "core/run/batchPlan.h"
#include "apps/cli/bids/bidsNames.h"
#include "core/run/runPlan.h"

namespace blocknlm::cli {

namespace {

// A file's line of the table that ends the run.
struct Row {
    std::string status, sigma = "-", strength = "-";
    double seconds = 0.0;
    bool ok = false;
    bool ran = true;
    bool settled = false;  // kept or failed before any run
    int signal = 0;        // the signal that stopped its run, or 0
};

// The row of a file whose child ended with outcome; its messages go to
// stderr, each line under the file's name (a failure's even when quiet).
Row rowOf(const ChildOutcome& outcome, const std::string& label, const std::string& output, bool talk) {
    Row row;
    if (!outcome.ran) {
        row.ran = false;
        row.status = "not run: " + outcome.note;
        return row;
    }
    row.ok = outcome.status == exitSuccess;
    row.signal = outcome.signal;
    for (std::size_t at = 0; at < outcome.messages.size();) {
        const std::size_t end = outcome.messages.find('\n', at);
        const std::string lineText = outcome.messages.substr(at, end - at);
        if (talk || !row.ok) std::fprintf(stderr, "[%s] %s\n", label.c_str(), lineText.c_str());
        at = end == std::string::npos ? outcome.messages.size() : end + 1;
    }
    // The child's record: the run's, as --json writes it, or its error.
    const std::optional<JsonValue> record = parseJson(outcome.result);
    if (record && !row.ok && !outcome.signal)
        if (const std::string* error = record->findText("Error")) row.status = *error;
    if (record && row.ok) {
        const JsonValue* sigmas = record->find("NoiseSigma");
        if (sigmas && !sigmas->items.empty() && sigmas->items.front().kind == JsonValue::Kind::number)
            row.sigma = numberText(sigmas->items.front().number);
        const JsonValue* strength = record->find("Strength");
        const std::string* units = record->findText("StrengthUnits");
        // A strength under the map is in units of its sigma at each voxel.
        if (strength && strength->kind == JsonValue::Kind::number)
            row.strength = numberText(strength->number) + (units && *units == "noise map sigma" ? "*map" : "");
    }
    if (outcome.signal) row.status = "stopped by signal " + std::to_string(outcome.signal);
    // Stopped by the batch itself: why says more than the signal.
    if (!outcome.note.empty() && (outcome.signal != 0 || outcome.status < 0)) row.status = outcome.note;
    row.status = row.ok ? "wrote " + output
                        : (outcome.status < 0 ? std::string("failed")
                                              : "failed (exit " + std::to_string(outcome.status) + ")") +
                              (row.status.empty() ? "" : ": " + row.status);
    return row;
}

// The row of a file settled before any run; a failure is said on stderr
// too, under the file's name, as a run's would be.
Row settledRow(const BatchFile& file, bool talk) {
    Row row;
    row.ran = false;
    row.settled = true;
    row.ok = file.plan == BatchFile::Plan::keep;
    row.status = (row.ok ? "kept: " : "failed: ") + file.reason;
    if (!row.ok || talk) std::fprintf(stderr, "[%s] blocknlm: %s\n", file.label.c_str(), file.reason.c_str());
    return row;
}

void printTable(const std::vector<BatchFile>& files, const std::vector<Row>& rows) {
    std::size_t width = 4;
    for (const BatchFile& file : files) width = std::max(width, file.label.size());
    std::printf("%-*s  %10s  %10s  %8s  %s\n", static_cast<int>(width), "file", "sigma", "strength", "seconds", "status");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char seconds[32] = "-";
        if (rows[i].ran) std::snprintf(seconds, sizeof seconds, "%.2f", rows[i].seconds);
        std::printf("%-*s  %10s  %10s  %8s  %s\n", static_cast<int>(width), files[i].label.c_str(),
                    rows[i].sigma.c_str(), rows[i].strength.c_str(), seconds, rows[i].status.c_str());
    }
    std::fflush(stdout);
}

// One file's run in its child: its sources described as they are now, for
// its sidecar, then the run; its figures for the table on resultDescriptor.
int runOneFile(const CLI::App& command, const ParsedOptions& parsed, const BatchFile& file, int threads,
               std::optional<double> memoryBytes, int resultDescriptor) {
    DenoiseOptions one = file.options;
    one.threads = std::to_string(threads);
    one.memoryBytes = memoryBytes;
    FileSummary summary;
    UniqueDescriptor outputFolder;
    std::string error;
    const int status = runReportingErrors([&] {
        // Opened again from the folder the user named, never by its path:
        // whoever may write there cannot have moved it meanwhile.
        if (file.outputTop) {
            outputFolder = openOutputFolder(file, true);
            one.outputFolder = outputFolder.get();
        }
        if (!one.sidecar.empty()) {
            DerivativeRecord derivative;
            derivative.sources.push_back(describeSource(one.input, file.inputName));
            if (!one.mask.empty()) derivative.sources.push_back(describeSource(one.mask, file.maskName));
            derivative.requestedOptions = requestedOptionsJson(requestedOptionsOf(parsed, one));
            derivative.skullStripped = inputIsSkullStripped(one.input);
            one.derivative = derivative;
        }
        return runDenoiseFile(command, one, summary);
    }, &error);
    // The parent reads the record, never the messages' wording.
    const std::string record = status == exitSuccess
                                   ? summary.record
                                   : "{\"Error\": " + jsonString(error) + ", \"ExitCode\": " + std::to_string(status) +
                                         "}\n";
    for (std::size_t done = 0; done < record.size();) {
        const ssize_t wrote = write(resultDescriptor, record.data() + done, record.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;  // the table only loses its figures
        done += static_cast<std::size_t>(wrote);
    }
    return status;
}

}  // namespace

UniqueDescriptor openOutputFolder(const BatchFile& file, bool make) {
    return openFolderBelow(file.outputTop->get(), file.outputTopPath, file.outputBelow, make);
}

// Each file's result is what a run of that file alone with the same threads
// gives, and the engine's result does not depend on the thread count.
namespace {

// The bytes the largest file of the batch holds in one piece with one
// thread, engines included, from the headers alone; 0 where none can be read
// (the file's own run will say why).
double largestFileBytes(const ParsedOptions& parsed, const std::vector<BatchFile>& files,
                        const std::vector<std::size_t>& toRun) {
    double largest = 0.0;
    for (const std::size_t at : toRun) {
        try {
            const OpenedImage opened = openImage(files[at].options.input);
            const Image& image = opened.image;
            const RunShape shape{{image.extents[0], image.extents[1], image.extents[2]}, image.volumeCount,
                                 parsed.parameters, 1};
            const double whole = onePieceBytes(image.sampleCount(), 8.0 * static_cast<double>(image.sampleCount()),
                                               files[at].options.mask.empty() ? 0 : image.voxelsPerVolume());
            RunPlan plan;
            if (!planRun(shape, whole, std::numeric_limits<double>::infinity(), {}, commandLineTerms(), plan))
                largest = std::max(largest, plan.bytes);
        } catch (const CliError&) {
        }
    }
    return largest;
}

}  // namespace

int runBatch(const CLI::App& command, const ParsedOptions& parsed, const std::vector<BatchFile>& files, bool quiet,
             const BatchChoices& choices) {
    std::vector<std::size_t> toRun;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].plan == BatchFile::Plan::run) toRun.push_back(i);
    const bool talk = !quiet;
    std::vector<Row> rows(files.size());
    int failed = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].plan != BatchFile::Plan::run) {
            rows[i] = settledRow(files[i], talk);
            failed += rows[i].ok ? 0 : 1;
        }
    const int count = static_cast<int>(toRun.size());
    BatchRequest request;
    request.threads = threadsToRun(parsed.threads);
    request.budget = memoryBudget(parsed.memoryBudget, availableMemoryBytes());
    request.largestFileBytes = count > 1 && choices.filesAtOnce == 0 ? largestFileBytes(parsed, files, toRun) : 0.0;
    request.filesAtOnce = choices.filesAtOnce;
    request.threadsEach = choices.threadsEach;
    const BatchShares shares = shareBatch(count, request);
    const int concurrency = shares.filesAtOnce, threadsEach = shares.threadsEach;
    // Each file's share of the budget, passed to its run as bytes.
    const std::optional<double> memoryEach =
        std::isfinite(shares.memoryEach) ? std::optional(shares.memoryEach) : std::nullopt;
    if (talk && count > 0)
        std::fprintf(stderr, "blocknlm: %d files, %d at a time with %d threads each\n", count, concurrency, threadsEach);

    std::vector<std::chrono::steady_clock::time_point> started(files.size(), std::chrono::steady_clock::now());
    BatchEnd end;
    if (count > 0)
        end = runInChildren(
            count, concurrency,
            [&](int i, int resultDescriptor) {
                return runOneFile(command, parsed, files[toRun[static_cast<std::size_t>(i)]], threadsEach, memoryEach,
                                  resultDescriptor);
            },
            [&](int i, const ChildOutcome& outcome) {
                const std::size_t at = toRun[static_cast<std::size_t>(i)];
                rows[at] = rowOf(outcome, files[at].label, files[at].options.output, talk);
                rows[at].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started[at]).count();
                if (!rows[at].ok) ++failed;
            },
            [&](int i) { started[toRun[static_cast<std::size_t>(i)]] = std::chrono::steady_clock::now(); });
    if (talk) printTable(files, rows);
    if (!end.failure.empty())
        std::fprintf(stderr, "blocknlm: the batch stopped, as %s; the runs under way were stopped\n",
                     end.failure.c_str());
    // A signal ends the batch by itself only if it stopped a run: one that
    // came as the last files were being committed undid nothing.
    const int total = static_cast<int>(files.size());
    const bool stoppedByTheSignal =
        end.signal != 0 && std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
            return (!row.ran && !row.settled) || row.signal == end.signal;
        });
    if (stoppedByTheSignal) {
        std::fprintf(stderr, "blocknlm: stopped by signal %d (%s): %d of %d files written\n", end.signal,
                     strsignal(end.signal), total - failed, total);
        endBySignal(end.signal);
    }
    if (end.signal != 0)
        std::fprintf(stderr, "blocknlm: %s arrived once every file had been run; nothing was undone\n",
                     strsignal(end.signal));
    if (failed > 0) {
        std::fprintf(stderr, "blocknlm: some files failed: %d of %d\n", failed, total);
        return exitSomeFilesFailed;
    }
    return exitSuccess;
}

namespace {

// The inputs, with a word that --json took back among them: with
// --output-dir, --json takes no PATH, but CLI11 gives it the word after it
// (--json sub-01_T1w.nii.gz ...), which is an input where it stood.
std::vector<std::string> inputsGiven(const CLI::App& command, const DenoiseOptions& options) {
    std::vector<std::string> inputs = options.files;
    if (options.sidecar.empty()) return inputs;
    if (options.sidecar.size() >= 5 && options.sidecar.compare(options.sidecar.size() - 5, 5, ".json") == 0)
        usageError("--json takes no PATH with --output-dir: each output's sidecar is written beside it, as "
                   "<output name>.json; leave out '" + options.sidecar + "'");
    const CLI::Option* files = command.get_option_no_throw("FILES");
    const CLI::Option* json = command.get_option_no_throw("--json");
    std::size_t before = 0;
    for (const CLI::Option* option : command.parse_order()) {
        if (option == json) break;
        before += option == files;
    }
    inputs.insert(inputs.begin() + static_cast<std::ptrdiff_t>(std::min(before, inputs.size())), options.sidecar);
    return inputs;
}

// The absolute, lexically normal name of path, its links kept (a dataset's
// files may be links into an annex, whose names say nothing).
std::string absoluteName(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

// What every file would fail on is found once, before any run: options that
// name one file, the options' values, the mask, and outputs that collide,
// name an input or exist without --force. Then DIR and the outputs' folders
// are made.
std::vector<BatchFile> planBatch(const CLI::App& command, const DenoiseOptions& options, ParsedOptions& parsed) {
    for (const auto& [option, value] : {std::pair{"--preview", &options.preview},
                                        std::pair{"--noise-map", &options.noiseMap},
                                        std::pair{"--sigma-map", &options.sigmaMap}})
        if (!value->empty())
            usageError(std::string(option) + " names one file, so it cannot be given with --output-dir");
    requireNonEmpty(command, "--output-dir", options.outputDirectory, "a folder name");
    const bool sidecars = command.count("--json") > 0;
    const std::vector<std::string> inputs = inputsGiven(command, options);
    std::vector<BatchFile> files;
    std::vector<std::string> written, writtenFor;  // every output, with the input it is of
    for (const std::string& input : inputs) {
        BatchFile file;
        file.label = input;
        file.options = options;
        file.options.input = input;
        file.options.output = batchOutputName(input, options.outputDirectory);
        file.options.sidecar = sidecars ? sidecarNameOf(file.options.output) : "";
        // A sidecar names its sources by their absolute paths: its folder is not the inputs'.
        file.inputName = absoluteName(input);
        if (!options.mask.empty()) file.maskName = absoluteName(options.mask);
        for (const std::string* output : {&file.options.output, &file.options.sidecar})
            if (!output->empty()) {
                written.push_back(*output);
                writtenFor.push_back(input);
            }
        files.push_back(std::move(file));
    }
    parsed = parseOptions(command, files.front().options);
    if (!options.mask.empty()) openImage(options.mask);
    std::vector<SharedInput> shared;
    if (!options.mask.empty()) shared.push_back({options.mask, "the mask"});
    if (const std::optional<BatchProblem> problem =
            batchProblem(writtenFor, written, options.force, "--force", shared)) {
        if (problem->outputExists) throw CliError(exitOutput, "cannot write the batch: " + problem->message);
        usageError(problem->message);
    }
    const auto top = std::make_shared<const UniqueDescriptor>(
        openNamedFolder(options.outputDirectory, "--output-dir", true));
    if (faccessat(top->get(), ".", W_OK, AT_EACCESS) != 0)
        throw CliError(exitOutput, "--output-dir '" + options.outputDirectory + "' is not writable");
    for (BatchFile& file : files) {
        file.outputTop = top;
        file.outputTopPath = options.outputDirectory;
        const std::optional<BidsPlace> place = bidsPlace(file.options.input);
        if (place) file.outputBelow = place->folder();
        openOutputFolder(file, true);
    }
    return files;
}

}  // namespace

int runDenoiseFiles(const CLI::App& command, const DenoiseOptions& options) {
    ParsedOptions parsed;
    const std::vector<BatchFile> files = planBatch(command, options, parsed);
    return runBatch(command, parsed, files, options.quiet, {options.jobs, 0});
}

}  // namespace blocknlm::cli
