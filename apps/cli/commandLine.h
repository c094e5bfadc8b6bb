// What the commands share: how option values are read, the messages' common
// texts, and the check of memory before anything large is allocated.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/cliError.h"
#include "core/run/batchPlan.h"
#include "core/run/runPolicy.h"

namespace blocknlm::cli {

// A subcommand and what runs it once the command line has been parsed.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};

Command addDenoiseCommand(CLI::App& parent);
Command addNoiseCommand(CLI::App& parent);
Command addPhantomCommand(CLI::App& parent);
Command addPsnrCommand(CLI::App& parent);
Command addBidsCommand(CLI::App& parent);

extern const char* const estimatorText;  // how --strength auto and `noise` estimate sigma
// Every exit code of blocknlm, in words that fit every command: the top
// level's help. A command's own help lists its own codes (exitCodesFor).
extern const char* const exitCodesText;

// One exit code of a command, and what it means for that command.
struct ExitCodeMeaning {
    ExitCode code;
    std::string meaning;  // no ';': the list is separated by them
};

// A command's help footer on its exit codes: "Exit codes: 0 success; 2
// invalid command line or option; " then codes in the order given, then
// "128+N stopped by signal N (130 for Ctrl-C)." and closing, when given.
std::string exitCodesFor(std::initializer_list<ExitCodeMeaning> codes, const std::string& closing = "");

// A value of option that is one of words but for its case (Rician, GAUSSIAN,
// Float64) is taken as that word, so the run and its records see one
// spelling; any other value is left as typed, for the option's own refusal
// to quote. Returns option.
CLI::Option* takeAnyCase(CLI::Option* option, std::vector<std::string> words);

// The command line (argv[0] first) as CLI11 is to parse it: a single-dash
// word (-force, -nthreads 4, -quiet) that names a long option of its command
// is given its two dashes, never split into short flags. Refuses, with
// CliError(exitUsage), what CLI11 would only call unexpected: an unknown
// command or option, with the close names of that command ("did you mean
// --strength?"), and MRtrix3's forms that mean something else here
// (-nthreads 0, -noise, -info). Option values are left as they are.
std::vector<std::string> acceptedArguments(const CLI::App& app, const std::vector<std::string>& words);

[[noreturn]] void usageError(const std::string& message);

// A file name that ends in one of the endings, has something before it, and
// fits its folder. Throws CliError(exitUsage).
void requireName(const std::string& option, const std::string& path, std::initializer_list<const char*> endings);

// Whole numbers in decimal only: no empty value, no sign other than a
// leading minus, no octal or hexadecimal, nothing after the digits. hint
// follows the range in the message. Throws CliError(exitUsage).
std::int64_t parseWhole(const std::string& option, const std::string& text, std::int64_t low, std::int64_t high,
                        const std::string& hint = "");

// A finite decimal number; requirement completes "OPTION must be ...".
double parseReal(const std::string& option, const std::string& text, const std::string& requirement);

// run(), with a refusal (CliError) or a want of memory said on stderr as
// "blocknlm: ..." and turned into its exit code; message, when given,
// receives what was said.
int runReportingErrors(const std::function<int()>& run, std::string* message = nullptr);

// An option that was given must not be empty: "--preview ''" is a mistake,
// not a request for no preview.
void requireNonEmpty(const CLI::App& command, const std::string& option, const std::string& value,
                     const std::string& what = "a file name");

NoiseModel parseNoiseModel(const std::string& noise);
NoiseLevel parseNoiseLevel(const std::string& level);  // --noise-level auto, global or map

// The shortest text that shows a number to six significant digits.
std::string numberText(double value);

// Refuses, before allocating, work that needs more memory than the process
// may have: exit 5 with what, the amount and the remedy.
void requireMemory(double bytes, const std::string& what, const std::string& remedy);

}  // namespace blocknlm::cli
