// blocknlm denoise: one INPUT into OUTPUT, or several inputs into --output-dir.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <memory>
#include <string>

#include "apps/cli/commandLine.h"
#include "apps/cli/batch/denoiseBatch.h"
#include "apps/cli/denoiseFile.h"
#include "apps/cli/denoiseOptions.h"

namespace blocknlm::cli {

namespace {

int runDenoise(const CLI::App& command, const DenoiseOptions& options) {
    if (!options.outputDirectory.empty()) return runDenoiseFiles(command, options);
    if (command.count("--json") > 0 && options.sidecar.empty())
        usageError("--json needs a PATH ending in .json with INPUT OUTPUT; it takes none only with --output-dir, "
                   "where each output gets its sidecar beside it");
    if (options.files.size() != 2)
        usageError("denoise takes INPUT OUTPUT, or several inputs with --output-dir DIR, but " +
                   std::to_string(options.files.size()) + (options.files.size() == 1 ? " file was" : " files were") +
                   " given");
    // A program's run ends with the program (a worker lost by a cluster):
    // SIGTERM, on which it removes its private files.
    if (options.recordDescriptor >= 0) prctl(PR_SET_PDEATHSIG, SIGTERM);
    DenoiseOptions one = options;
    one.input = options.files[0];
    one.output = options.files[1];
    FileSummary summary;
    const int status = runDenoiseFile(command, one, summary);
    for (std::size_t done = 0; options.recordDescriptor >= 0 && done < summary.record.size();) {
        const ssize_t wrote =
            write(options.recordDescriptor, summary.record.data() + done, summary.record.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;  // the caller only loses the record; OUTPUT is written
        done += static_cast<std::size_t>(wrote);
    }
    return status;
}

}  // namespace

Command addDenoiseCommand(CLI::App& parent) {
    auto options = std::make_shared<DenoiseOptions>();
    CLI::App* command = parent.add_subcommand("denoise", "Denoise INPUT into OUTPUT");
    addDenoiseOptions(*command, *options);
    // Not in the help: for blocknlm.dask.denoise_files, whose tasks a
    // cluster may start again.
    command->add_flag("--keep-complete", options->keepComplete, "keep an OUTPUT complete for the same request")
        ->group("");
    return {command, [command, options] { return runDenoise(*command, *options); }};
}

}  // namespace blocknlm::cli
