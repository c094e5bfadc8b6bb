// blocknlm bids BIDS_DIR OUTPUT_DIR participant: every anatomical image of a
// BIDS dataset's participants denoised into a BIDS derivative, each with its
// sidecar, as the BIDS apps are called.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apps/cli/bids/bidsDataset.h"
#include "apps/cli/bids/bidsDescription.h"
#include "apps/cli/bids/bidsRerun.h"
#include "apps/cli/commandLine.h"
#include "apps/cli/batch/denoiseBatch.h"
#include "apps/cli/denoiseOptions.h"
#include "apps/cli/batch/fileBatch.h"
#include "apps/cli/files/folders.h"
#include "apps/cli/files/outputFile.h"
#include "core/run/batchPlan.h"
#include "apps/cli/bids/bidsNames.h"

namespace blocknlm::cli {

namespace {

struct BidsOptions {
    std::string bidsDir, outputDir, level;
    std::vector<std::string> participants, sessions;  // as given, sub- and ses- or not
    std::string maskDir;
    bool unmaskedIfMissing = false;
    DenoiseOptions denoise;  // the filter's options, --force and --quiet
    // The BIDS Apps' own arguments, as pipelines pass them to every app.
    bool skipValidation = false;  // blocknlm reads only what it needs: nothing to skip
    std::string workDir;          // where the private files wait for their commit
    bool verbose = false;
    bool version = false;
    int filesAtOnce = 0, threadsEach = 0;  // --jobs, --omp-nthreads; 0 to choose
    int processors = 0;  // --nprocs: the threads of the whole run, as -j gives them; 0 for -j's
};

// The folders of a run, as given and resolved (every link followed).
struct Folders {
    std::string bids, output, masks;          // as given
    std::string bidsReal, outputReal, masksReal;
};

// "a, b, c", at most ten of them.
std::string listText(const std::vector<std::string>& items, const std::string& prefix) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < 10; ++i) text += (i ? ", " : "") + prefix + items[i];
    if (items.size() > 10) text += ", and " + std::to_string(items.size() - 10) + " more";
    return text.empty() ? "none" : text;
}

// The labels as BIDS writes them in folder names: the key's prefix taken
// off, and each alphanumeric.
std::vector<std::string> labelsOf(const std::vector<std::string>& given, const std::string& key,
                                  const std::string& option) {
    std::vector<std::string> labels;
    for (const std::string& text : given) {
        const std::string label = text.rfind(key + "-", 0) == 0 ? text.substr(key.size() + 1) : text;
        const bool alphanumeric = !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
        });
        if (!alphanumeric)
            usageError(option + " '" + text + "' must be a label of letters and digits, with or without " + key +
                       "- (BIDS labels have no other characters)");
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
    return labels;
}

void requireFolder(const std::string& path, const std::string& what) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        throw CliError(exitInput, what + " '" + path + "' cannot be read: " + std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) throw CliError(exitInput, what + " '" + path + "' is not a folder");
    if (access(path.c_str(), R_OK | X_OK) != 0)
        throw CliError(exitInput, what + " '" + path + "' cannot be read: " + std::strerror(errno) +
                                      "; give the user running blocknlm read and search permission there");
}

// Where a run may write: never in BIDS_DIR but in its derivatives/ folder,
// where BIDS keeps a dataset's derivatives, nor where BIDS_DIR itself lies,
// and not in the masks' derivative. Links are followed first.
void checkPlaces(const BidsOptions& options, const Folders& folders) {
    const std::string& raw = folders.bidsReal;
    const std::string& out = folders.outputReal;
    if (out == raw)
        usageError("OUTPUT_DIR '" + options.outputDir + "' is BIDS_DIR: blocknlm bids never writes into the dataset "
                   "it reads; give BIDS_DIR/derivatives/blocknlm, say, or a folder outside BIDS_DIR");
    if (isWithin(out, raw)) {
        const std::string below = pathBelow(out, raw);
        if (below.rfind("derivatives/", 0) != 0 || below.size() == std::string("derivatives/").size())
            usageError("OUTPUT_DIR '" + options.outputDir + "' lies inside BIDS_DIR '" + options.bidsDir +
                       "' (as " + below + "): blocknlm bids writes in the dataset it reads only below its "
                       "derivatives/ folder; give BIDS_DIR/derivatives/blocknlm, say, or a folder outside BIDS_DIR");
    }
    // BIDS_DIR may lie in OUTPUT_DIR (as its sourcedata/raw, say), but not
    // where the derivative's own files go.
    const std::string rawBelow = pathBelow(raw, out);
    const std::string top = rawBelow.substr(0, rawBelow.find('/'));
    if (top.rfind("sub-", 0) == 0 || top == "dataset_description.json")
        usageError("BIDS_DIR '" + options.bidsDir + "' lies in OUTPUT_DIR '" + options.outputDir + "' as " + rawBelow +
                   ", where the derivative's own files go; give another OUTPUT_DIR");
    if (!folders.masksReal.empty() && folders.masksReal == out)
        usageError("--mask-dir '" + options.maskDir + "' is OUTPUT_DIR: the masks' derivative has its own "
                   "dataset_description.json; write the denoised images to a folder of their own");
}

Folders placeFolders(const BidsOptions& options) {
    const Folders folders{options.bidsDir, options.outputDir, options.maskDir, resolvedPath(options.bidsDir),
                          resolvedPath(options.outputDir),
                          options.maskDir.empty() ? "" : resolvedPath(options.maskDir)};
    checkPlaces(options, folders);
    return folders;
}

// The places checked again on OUTPUT_DIR as held (where the system tells
// the path of a descriptor): a folder above it that another may write in
// could have been swapped for a link between the look by path and the open.
void checkHeldPlace(const BidsOptions& options, Folders folders, int top) {
    char real[4096];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(top)).c_str(), real, sizeof real - 1);
    if (length <= 0 || real[0] != '/') return;
    folders.outputReal.assign(real, static_cast<std::size_t>(length));
    checkPlaces(options, folders);
}

// The participants chosen, each known to the dataset, and the sessions.
struct Selection {
    std::vector<std::string> participants, sessions;  // empty: every one
};

Selection selectParticipants(const BidsOptions& options) {
    const std::vector<std::string> known = labelledFolders(options.bidsDir, "sub");
    if (known.empty())
        throw CliError(exitInput, "BIDS_DIR '" + options.bidsDir + "' holds no sub-<label> folder: give the root of "
                                  "a BIDS dataset, the folder with its dataset_description.json");
    Selection selection{labelsOf(options.participants, "sub", "--participant-label"),
                        labelsOf(options.sessions, "ses", "--session-label")};
    for (const std::string& label : selection.participants)
        if (std::find(known.begin(), known.end(), label) == known.end())
            usageError("--participant-label " + label + ": BIDS_DIR '" + options.bidsDir + "' has no sub-" + label +
                       " (it has " + listText(known, "sub-") + ")");
    std::vector<std::string> sessions;
    for (const std::string& subject : selection.participants.empty() ? known : selection.participants)
        for (const std::string& session : labelledFolders(options.bidsDir + "/sub-" + subject, "ses"))
            if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) sessions.push_back(session);
    std::sort(sessions.begin(), sessions.end());
    for (const std::string& label : selection.sessions)
        if (std::find(sessions.begin(), sessions.end(), label) == sessions.end())
            usageError("--session-label " + label + ": no participant chosen has ses-" + label + " (they have " +
                       listText(sessions, "ses-") + ")");
    return selection;
}

// The file of one image: its output mirrored under OUTPUT_DIR, its sidecar,
// its mask, and the names its sidecar gives them. note receives what to say
// of an image run unmasked for want of its mask.
BatchFile fileOf(const BidsOptions& options, const AnatomicalImage& image, std::string& note) {
    BatchFile file;
    file.label = image.relative;
    file.options = options.denoise;
    file.options.input = image.path;
    file.options.output = batchOutputName(image.relative, options.outputDir);
    file.options.sidecar = sidecarNameOf(file.options.output);
    file.inputName = "bids:raw:" + image.relative;
    if (options.maskDir.empty()) return file;
    const MaskFound mask = findBrainMask(options.maskDir, image);
    if (!mask.relative.empty()) {
        file.options.mask = options.maskDir + "/" + mask.relative;
        file.maskName = "bids:masks:" + mask.relative;
        return file;
    }
    // Two masks that fit alike are a fault of the masks, not a missing one.
    if (options.unmaskedIfMissing && !mask.fault) {
        note = "no mask (" + mask.problem + "); denoised unmasked, as --unmasked-if-missing asks";
        return file;
    }
    file.plan = BatchFile::Plan::fail;
    file.reason = "no mask: " + mask.problem +
                  (mask.fault ? "" : "; give it one in --mask-dir, or give --unmasked-if-missing to denoise it "
                                         "unmasked");
    return file;
}

// Refuses an image or mask that lies, by a link, where the derivative's own
// files go: the run would read what it writes, and every rerun would take
// its outputs for inputs.
void refuseInputsInOutput(const Folders& folders, const std::vector<BatchFile>& files) {
    for (const BatchFile& file : files)
        for (const auto& [path, home, what] :
             {std::tuple{&file.options.input, &folders.bidsReal, "BIDS_DIR"},
              std::tuple{&file.options.mask, &folders.masksReal, "--mask-dir"}}) {
            if (path->empty()) continue;
            const std::string real = resolvedPath(*path);
            if (isWithin(real, folders.outputReal) && !isWithin(real, *home))
                usageError("'" + *path + "' of " + what + " leads into OUTPUT_DIR '" + folders.output + "' (as " +
                           real + ") by a link, where this run writes; remove the link, or choose another OUTPUT_DIR");
        }
}

// The participants that have nothing to run, each a failed file that says
// what was skipped and why: those named with --participant-label, and any
// other whose every image-like file was skipped (a link not fetched, a name
// BIDS does not take). A participant without such files (func alone) that
// was not named is no fault.
void addParticipantsWithNothing(const BidsOptions& options, const std::vector<std::string>& named,
                                const std::vector<AnatomicalImage>& images, const std::vector<SkippedImage>& skipped,
                                std::vector<BatchFile>& files) {
    std::vector<std::string> labels = named;
    for (const SkippedImage& image : skipped)
        if (!image.ofAnotherKind && std::find(labels.begin(), labels.end(), image.subject) == labels.end())
            labels.push_back(image.subject);
    for (const std::string& label : labels) {
        if (std::any_of(images.begin(), images.end(), [&](const AnatomicalImage& image) {
                return image.place.subject == label;
            }))
            continue;
        std::string why;
        int shown = 0;
        for (const SkippedImage& image : skipped)
            if (image.subject == label && shown++ < 5) why += (why.empty() ? "" : "; ") + image.relative + ": " + image.why;
        BatchFile file;
        file.label = "sub-" + label;
        file.plan = BatchFile::Plan::fail;
        file.reason = "nothing to denoise for sub-" + label + (options.sessions.empty() ? "" : " in the sessions chosen") +
                      (why.empty() ? ": no anatomical image (sub-" + label + "/[ses-<label>/]anat/*_T1w.nii[.gz], ...)"
                                   : ": its images were skipped (" + why + ")");
        files.push_back(std::move(file));
    }
}

// Says, under each file's name, what looks like an image but was skipped,
// and why (a participant with nothing else fails, saying so too).
void saySkipped(const std::vector<SkippedImage>& skipped) {
    for (const SkippedImage& image : skipped)
        if (!image.ofAnotherKind)
            std::fprintf(stderr, "[%s] blocknlm: skipped: %s\n", image.relative.c_str(), image.why.c_str());
}

// Every image's file, its options read once (before anything is made), no
// two of them writing one file, and those done before settled, looked at
// through top, OUTPUT_DIR held open (none when it does not exist yet).
std::vector<BatchFile> planFiles(const CLI::App& command, const BidsOptions& options, const Folders& folders,
                                 const std::shared_ptr<const UniqueDescriptor>& top, ParsedOptions& parsed) {
    const Selection selection = selectParticipants(options);
    std::vector<SkippedImage> skipped;
    const std::vector<AnatomicalImage> images =
        findAnatomicalImages(options.bidsDir, selection.participants, selection.sessions, skipped);
    if (images.empty()) {
        std::string why;
        for (std::size_t i = 0; i < skipped.size() && i < 5; ++i)
            why += (i ? "; " : " (skipped: ") + skipped[i].relative + ": " + skipped[i].why;
        throw CliError(exitInput, "BIDS_DIR '" + options.bidsDir + "' holds no anatomical image (sub-<label>/"
                                  "[ses-<label>/]anat/*_T1w.nii[.gz], _T2w, _FLAIR, ...) of the participants and "
                                  "sessions chosen" + why + (why.empty() ? "" : ")"));
    }
    std::vector<BatchFile> files;
    std::vector<std::string> notes;
    for (const AnatomicalImage& image : images) {
        std::string note;
        files.push_back(fileOf(options, image, note));
        files.back().outputTop = top;
        files.back().outputTopPath = options.outputDir;
        files.back().outputBelow = image.place.folder();
        notes.push_back(note);
    }
    parsed = parseOptions(command, files.front().options);
    refuseInputsInOutput(folders, files);
    std::vector<std::string> inputs, outputs;
    for (const BatchFile& file : files)
        for (const std::string* output : {&file.options.output, &file.options.sidecar}) {
            inputs.push_back(file.options.input);
            outputs.push_back(*output);
        }
    // Outputs that exist are the rerun's to judge, one by one.
    if (const std::optional<BatchProblem> problem = batchProblem(inputs, outputs, true, "--force"))
        usageError(problem->message);
    if (!options.denoise.quiet) saySkipped(skipped);
    const std::string requested = requestedOptionsJson(requestedOptionsOf(parsed, options.denoise));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].plan != BatchFile::Plan::run) continue;
        settleExisting(files[i], requested, options.denoise.force);
        const bool runs = files[i].plan == BatchFile::Plan::run;
        for (const std::string* note : {&notes[i], &files[i].reason})
            if (!note->empty() && !options.denoise.quiet && runs)
                std::fprintf(stderr, "[%s] blocknlm: %s\n", files[i].label.c_str(), note->c_str());
    }
    addParticipantsWithNothing(options, selection.participants, images, skipped, files);
    return files;
}

// OUTPUT_DIR held open, when it exists.
std::shared_ptr<const UniqueDescriptor> openOutputDir(const BidsOptions& options, bool make) {
    struct stat status;
    if (!make && stat(options.outputDir.c_str(), &status) != 0) return nullptr;
    return std::make_shared<const UniqueDescriptor>(openNamedFolder(options.outputDir, "OUTPUT_DIR", make));
}

// --work-dir, made as needed and held for the run's private files.
// --work-dir, made as needed and held for the run's private files: on
// OUTPUT_DIR's file system, since each file is renamed from it into place.
std::shared_ptr<const UniqueDescriptor> holdWorkDir(const BidsOptions& options, int top) {
    if (options.workDir.empty()) return nullptr;
    auto held = std::make_shared<const UniqueDescriptor>(openNamedFolder(options.workDir, "--work-dir", true));
    struct stat work, output;
    if (fstat(held->get(), &work) == 0 && fstat(top, &output) == 0 && work.st_dev != output.st_dev)
        usageError("--work-dir '" + options.workDir + "' is on another file system than OUTPUT_DIR '" +
                   options.outputDir + "'; each output waits there and is renamed into place, which needs one "
                   "file system: give a folder beside OUTPUT_DIR, or leave out --work-dir");
    placePrivateFoldersIn(held->get(), options.workDir);
    return held;
}

int runBids(const CLI::App& command, BidsOptions& options) {
    if (options.version) {
        std::printf("blocknlm %s\n", BLOCKNLM_VERSION);
        return exitSuccess;
    }
    for (const char* positional : {"BIDS_DIR", "OUTPUT_DIR", "ANALYSIS_LEVEL"})
        if (command.count(positional) == 0)
            usageError(std::string("bids takes BIDS_DIR OUTPUT_DIR ANALYSIS_LEVEL, as every BIDS app does, but ") +
                       positional + " was not given");
    if (options.level == "group") {
        // The convention's second level: what a group analysis would make
        // of the participants' outputs. Each image is denoised on its own.
        if (!options.denoise.quiet)
            std::fprintf(stderr, "blocknlm: nothing to do at the group level: blocknlm bids denoises each image on "
                                 "its own, at the participant level\n");
        return exitSuccess;
    }
    if (options.level != "participant")
        usageError("the analysis level must be participant or group, not '" + options.level + "': blocknlm bids "
                   "denoises each image on its own (participant); group has nothing to do");
    for (const auto& [name, value] :
         {std::pair{"BIDS_DIR", &options.bidsDir}, std::pair{"OUTPUT_DIR", &options.outputDir}})
        if (value->empty()) usageError(std::string(name) + " needs a folder name, not ''");
    requireNonEmpty(command, "--mask-dir", options.maskDir, "a folder name");
    for (std::string* folder : {&options.bidsDir, &options.outputDir, &options.maskDir})
        while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
    requireFolder(options.bidsDir, "BIDS_DIR");
    if (!options.maskDir.empty()) requireFolder(options.maskDir, "--mask-dir");
    const Folders folders = placeFolders(options);
    if (options.processors > 0) {
        if (command.count("--threads") > 0)
            usageError("--nprocs and --threads both give the run's threads; give one of them");
        options.denoise.threads = std::to_string(options.processors);
    }
    ParsedOptions parsed;
    // OUTPUT_DIR, as the user named it, is opened once; every folder and
    // file below it is reached from this descriptor, never by its path.
    std::shared_ptr<const UniqueDescriptor> top = openOutputDir(options, false);
    std::vector<BatchFile> files = planFiles(command, options, folders, top, parsed);
    const DerivativeLinks links{datasetLink(folders.bidsReal, folders.outputReal),
                                folders.masksReal.empty() ? "" : datasetLink(folders.masksReal, folders.outputReal)};
    const DescriptionPlan description =
        planDescription(top ? top->get() : -1, options.outputDir, links, options.denoise.force);
    const bool made = !top;
    if (!top) {
        top = openOutputDir(options, true);
        for (BatchFile& file : files) file.outputTop = top;
    }
    // The description before the images' folders: a refusal then leaves at
    // most the OUTPUT_DIR this run made, which goes again while empty.
    try {
        checkHeldPlace(options, folders, top->get());
        if (writeDescription(top->get(), options.outputDir, links, options.denoise.force, description) &&
            !options.denoise.quiet)
            std::fprintf(stderr, "blocknlm: wrote %s/dataset_description.json\n", options.outputDir.c_str());
        if (writeReadme(top->get(), options.outputDir) && !options.denoise.quiet)
            std::fprintf(stderr, "blocknlm: wrote %s/README.md\n", options.outputDir.c_str());
    } catch (const CliError&) {
        if (made) rmdir(options.outputDir.c_str());
        throw;
    }
    for (const BatchFile& file : files)
        if (file.plan == BatchFile::Plan::run) openOutputFolder(file, true);
    const std::shared_ptr<const UniqueDescriptor> work = holdWorkDir(options, top->get());
    if (options.verbose)
        for (const BatchFile& file : files)
            if (file.plan == BatchFile::Plan::run)
                std::fprintf(stderr, "[%s] blocknlm: to %s%s\n", file.label.c_str(), file.options.output.c_str(),
                             file.options.mask.empty() ? "" : (", masked by " + file.options.mask).c_str());
    return runBatch(command, parsed, files, options.denoise.quiet, {options.filesAtOnce, options.threadsEach});
}

}  // namespace

Command addBidsCommand(CLI::App& parent) {
    auto options = std::make_shared<BidsOptions>();
    CLI::App* command = parent.add_subcommand(
        "bids", "Denoise every anatomical image of a BIDS dataset's participants into a BIDS derivative "
                "(a BIDS app: BIDS_DIR OUTPUT_DIR participant)");
    command->add_option("BIDS_DIR", options->bidsDir, "the BIDS dataset's root; nothing in it is written");
    command->add_option("OUTPUT_DIR", options->outputDir,
                        "the derivative to write: dataset_description.json, and sub-<label>/[ses-<label>/]anat/ "
                        "with each image as <entities>_desc-denoised_<suffix>.nii[.gz] and its .json sidecar; made "
                        "as needed; outside BIDS_DIR, or below BIDS_DIR/derivatives/");
    takeAnyCase(command->add_option("ANALYSIS_LEVEL", options->level,
                                    "participant: each image on its own; group: nothing to do (exit 0)"),
                {"participant", "group"});
    command->add_option("--participant-label,--participant_label", options->participants,
                        "the participants to denoise, with or without sub- (default: every one)")
        ->type_name("LABEL...");
    command->add_option("--session-label,--session_label", options->sessions,
                        "the sessions to denoise, with or without ses- (default: every one, and the images "
                        "outside sessions)")
        ->type_name("LABEL...");
    command->add_option("--mask-dir", options->maskDir,
                        "a derivative with each image's brain mask, DERIV/sub-<label>/[ses-<label>/]anat/"
                        "<entities>_desc-brain_mask.nii[.gz]: of the masks whose entities are all the image's, the "
                        "one with the most; an image without one fails (exit 6)")
        ->type_name("DERIV");
    command->add_flag("--unmasked-if-missing", options->unmaskedIfMissing,
                      "denoise an image that has no mask in --mask-dir unmasked, rather than fail it");
    addFilterOptions(*command, options->denoise);
    command->add_flag("--force", options->denoise.force,
                      "redo outputs that are there from another run (other options or sources, or no sidecar), and "
                      "replace a dataset_description.json that is not this derivative's; outputs complete for the "
                      "same sources and options are kept all the same");
    command->add_flag("-q,--quiet", options->denoise.quiet, "no progress and no messages");
    command->add_flag("-v,--verbose", options->verbose,
                      "more detail: each image's output and mask before the runs (the opposite of -q)");
    command->add_flag("--skip-bids-validation,--skip_bids_validation", options->skipValidation,
                      "accepted, as other BIDS apps take it: blocknlm validates no dataset, it reads only the "
                      "anat images it denoises and says what it skips and why");
    command->add_option("-w,--work-dir,--work_dir", options->workDir,
                        "where each output waits, in a private folder, until it is committed; on OUTPUT_DIR's file "
                        "system (each is renamed into place), made as needed (default: beside each output)")
        ->type_name("DIR");
    command->add_option("--jobs", options->filesAtOnce,
                        "images denoised at once (default: as many as the threads, each with its share of them, "
                        "while each share of the memory holds the largest image whole)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    command->add_option("--nprocs,--n_cpus,--n-cpus", options->processors,
                        "the threads of the whole run, across its images, as other BIDS apps take it (the same "
                        "as --threads)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    command->add_option("--omp-nthreads,--omp_nthreads", options->threadsEach,
                        "threads of each image's run, as other BIDS apps take it (default: its share of the "
                        "threads)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    command->add_flag("--version", options->version, "print blocknlm's version and exit");
    command->footer(
        std::string(nonFiniteText) + "\n\n" +
        exitCodesFor({{exitInput, "BIDS_DIR or --mask-dir, or a folder of BIDS_DIR, cannot be read, or holds no "
                                  "anatomical image of the participants and sessions chosen"},
                      {exitOutput, "OUTPUT_DIR cannot be made or written, or holds another dataset's "
                                   "dataset_description.json"},
                      {exitOutOfMemory, "not enough memory, or threads that cannot be started"},
                      {exitSomeFilesFailed, "some images failed (the others were written or kept)"}},
                     "A failed image leaves no output file behind."));
    return {command, [command, options] { return runBids(*command, *options); }};
}

}  // namespace blocknlm::cli
