// blocknlm: blockwise non-local means denoising of NIfTI volumes. Each
// command lives in a file of its own; this one parses the command line,
// runs the command asked for, and turns its failure into a message and an
// exit code.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/cli/cliError.h"
#include "apps/cli/commandLine.h"
#include "apps/cli/files/outputFile.h"
#include "apps/cli/provenance.h"

namespace blocknlm::cli {

namespace {

// A descriptor 0, 1 or 2 that is closed would be handed to the first file
// opened, and messages meant for stderr would land in an output file.
void keepStandardStreamsOpen() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        if (fcntl(descriptor, F_GETFD) == -1) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != descriptor) {
                dup2(opened, descriptor);
                close(opened);
            }
        }
}

}  // namespace

int run(int argc, char** argv) {
    keepStandardStreamsOpen();
    rememberCommandLine(argc, argv);
    CLI::App app{"blocknlm: blockwise non-local means denoising of 1-D to 4-D NIfTI images"};
    app.set_version_flag("--version", std::string("blocknlm ") + BLOCKNLM_VERSION);
    app.require_subcommand(1);
    app.footer(std::string(exitCodesText) + " Each command's --help lists the codes it gives.");
    const std::vector<Command> commands{addDenoiseCommand(app), addBidsCommand(app), addNoiseCommand(app),
                                        addPhantomCommand(app), addPsnrCommand(app)};
    // Mistakes that CLI11 would only call unexpected are said here, with
    // what to type instead; the record keeps the words as they were typed.
    std::vector<std::string> words;
    const int status = runReportingErrors([&] {
        words = acceptedArguments(app, std::vector<std::string>(argv, argv + argc));
        return static_cast<int>(exitSuccess);
    });
    if (status != exitSuccess) return status;
    if (words.empty()) words.push_back("blocknlm");  // run with no argv[0]
    std::vector<char*> accepted;
    for (std::string& word : words) accepted.push_back(word.data());
    accepted.push_back(nullptr);
    try {
        app.parse(static_cast<int>(words.size()), accepted.data());
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? exitSuccess : exitUsage;
    }
    return runReportingErrors([&] {
        removeTemporaryFilesOnSignals();
        for (const Command& command : commands)
            if (*command.app) return command.run();
        return static_cast<int>(exitUsage);
    });
}

}  // namespace blocknlm::cli

int main(int argc, char** argv) { return blocknlm::cli::run(argc, argv); }
