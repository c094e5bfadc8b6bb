#include "apps/cli/commandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>

#include "core/memoryBudget.h"

namespace blocknlm::cli {

const char* const estimatorText =
    "the median absolute deviation of the finest Haar wavelet detail band (HHH in 3-D) over the object's "
    "homogeneous voxels, sigma = MAD / 0.6745 (Donoho & Johnstone, Biometrika 81(3), 1994), corrected for "
    "Rician data at low SNR with Koay & Basser's factor (J Magn Reson 179(2), 2006)";

const char* const exitCodesText =
    "Exit codes: 0 success; 2 invalid command line or option; 3 an input cannot be read, is not NIfTI, is damaged "
    "or unsupported, or does not suit the options; 4 an output exists (without --force), is an input, or cannot be "
    "written; 5 not enough memory, or threads that cannot be started; 6 some files failed, of several inputs or of "
    "a dataset (the others were written); 128+N stopped by signal N (130 for Ctrl-C). A failed run leaves no output "
    "file behind.";

std::string exitCodesFor(std::initializer_list<ExitCodeMeaning> codes, const std::string& closing) {
    std::string text = "Exit codes: 0 success; 2 invalid command line or option; ";
    for (const ExitCodeMeaning& code : codes) text += std::to_string(code.code) + " " + code.meaning + "; ";
    text += "128+N stopped by signal N (130 for Ctrl-C).";
    return closing.empty() ? text : text + " " + closing;
}

void usageError(const std::string& message) { throw CliError(exitUsage, message); }

int runReportingErrors(const std::function<int()>& run, std::string* message) {
    const auto report = [&](const std::string& text, int code) {
        std::fprintf(stderr, "blocknlm: %s\n", text.c_str());
        if (message) *message = text;
        return code;
    };
    try {
        return run();
    } catch (const CliError& error) {
        return report(error.what(), error.code);
    } catch (const std::bad_alloc&) {
        return report("out of memory; free memory or work on a smaller image", exitOutOfMemory);
    }
}

namespace {

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

void requireName(const std::string& option, const std::string& path, std::initializer_list<const char*> endings) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string list;
    bool matched = false;
    for (const char* ending : endings) {
        if (endsWith(path, ending)) {
            if (name.size() == std::strlen(ending))
                usageError(option + " '" + path + "' needs a file name before " + ending);
            matched = true;
            break;
        }
        list += list.empty() ? ending : std::string(" or ") + ending;
    }
    if (!matched) usageError(option + " '" + path + "' must end in " + list);
    // Found now rather than at the end of a long run.
    errno = 0;
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    const long limit = longest > 0 ? longest : NAME_MAX;
    if (static_cast<long>(name.size()) > limit)
        usageError(option + " '" + path + "': its name has " + std::to_string(name.size()) +
                   " bytes, more than the " + std::to_string(limit) + " its folder allows");
}

std::int64_t parseWhole(const std::string& option, const std::string& text, std::int64_t low, std::int64_t high,
                        const std::string& hint) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    const std::string range = " from " + std::to_string(low) + " to " + std::to_string(high) + hint;
    if (text.empty() || stop != end || error == std::errc::invalid_argument)
        usageError(option + " must be a whole number" + range + ", not '" + text + "'");
    if (error == std::errc::result_out_of_range || value < low || value > high)
        usageError(option + " must be" + range + ", not " + text);
    return value;
}

double parseReal(const std::string& option, const std::string& text, const std::string& requirement) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (text.empty() || stop != end || error != std::errc() || !std::isfinite(value))
        usageError(option + " must be " + requirement + ", not '" + text + "'");
    return value;
}

void requireNonEmpty(const CLI::App& command, const std::string& option, const std::string& value,
                     const std::string& what) {
    // A command without the option (bids has no --preview) has it never given.
    const CLI::Option* given = command.get_option_no_throw(option);
    if (given && given->count() > 0 && value.empty()) usageError(option + " needs " + what + ", not ''");
}

NoiseModel parseNoiseModel(const std::string& noise) {
    if (noise == "auto") return NoiseModel::automatic;
    if (noise == "rician") return NoiseModel::rician;
    if (noise == "gaussian") return NoiseModel::gaussian;
    usageError("--noise must be auto, rician or gaussian, not '" + noise + "'");
}

NoiseLevel parseNoiseLevel(const std::string& level) {
    if (level == "auto") return NoiseLevel::automatic;
    if (level == "global") return NoiseLevel::global;
    if (level == "map") return NoiseLevel::map;
    usageError("--noise-level must be auto, global or map, not '" + level + "'");
}

std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void requireMemory(double bytes, const std::string& what, const std::string& remedy) {
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    if (!available || bytes <= static_cast<double>(*available)) return;
    const std::uint64_t needed =
        bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
    throw CliError(exitOutOfMemory, what + " needs " + memorySizeText(needed) + " of memory, but only " +
                                        memorySizeText(*available) + " is available; " + remedy);
}


namespace {

char lowerCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool sameButForCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerCase(x) == lowerCase(y); });
}

}  // namespace

CLI::Option* takeAnyCase(CLI::Option* option, std::vector<std::string> words) {
    return option->transform([words = std::move(words)](std::string value) {
        for (const std::string& word : words)
            if (sameButForCase(value, word)) return word;
        return value;
    });
}

namespace {

// Names as a user might mistype them: in any case, _ for -, with one dash
// or two before them or none.
std::string comparable(const std::string& name) {
    std::string text;
    for (char c : name.substr(std::min(name.find_first_not_of('-'), name.size())))
        text += c == '_' ? '-' : lowerCase(c);
    return text;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a
// to b: a swap is one slip of the fingers, not two.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The names closest to typed, at most three: a third of its letters wrong
// at most (one for a short name), or a name it begins; of names at several
// distances only the closest. Each entry of known is one thing's names
// (--threads, --nthreads), of which the closest is shown.
std::vector<std::string> closeNames(const std::string& typed, const std::vector<std::vector<std::string>>& known) {
    const std::string key = comparable(typed);
    const std::size_t allowed = std::clamp<std::size_t>(key.size() / 3, 1, 3);
    std::vector<std::pair<std::size_t, std::string>> close;
    for (const std::vector<std::string>& names : known) {
        std::pair<std::size_t, std::string> best{std::numeric_limits<std::size_t>::max(), ""};
        for (const std::string& name : names) {
            const std::string candidate = comparable(name);
            std::size_t distance = editDistance(key, candidate);
            if (key.size() >= 3 && candidate.rfind(key, 0) == 0) distance = std::min<std::size_t>(distance, 1);
            if (distance < best.first) best = {distance, name};
        }
        if (best.first <= allowed) close.push_back(best);
    }
    std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (std::size_t i = 0; i < close.size() && i < 3 && close[i].first == close.front().first; ++i)
        names.push_back(close[i].second);
    return names;
}

// "a", "a or b", "a, b or c".
std::string alternatives(const std::vector<std::string>& names, const std::string& joint = " or ") {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? joint : ", ") + names[i];
    return text;
}

std::string didYouMean(const std::vector<std::string>& names) {
    return names.empty() ? "" : "; did you mean " + alternatives(names) + "?";
}

// The long names of command's options that its help shows, each option's
// with two dashes.
std::vector<std::vector<std::string>> longNames(const CLI::App& command) {
    std::vector<std::vector<std::string>> known;
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_group().empty() || option->get_lnames().empty()) continue;
        known.emplace_back();
        for (const std::string& name : option->get_lnames()) known.back().push_back("--" + name);
    }
    return known;
}

std::vector<const CLI::App*> commandsOf(const CLI::App& app) {
    // Option groups are subcommands without a name.
    return app.get_subcommands([](const CLI::App* each) { return !each->get_name().empty(); });
}

std::string commandText(const CLI::App* command) {
    return command ? "blocknlm " + command->get_name() : std::string("blocknlm");
}

// What is said of an option that command (none: before the command's name)
// does not have.
[[noreturn]] void refuseUnknownOption(const CLI::App& app, const CLI::App* command, const std::string& typed,
                                      const std::string& longForm) {
    if (command && app.get_option_no_throw(longForm))
        usageError(typed + " is an option of blocknlm itself, not of its commands: blocknlm " + longForm);
    if (!command) {
        std::vector<std::string> having;
        for (const CLI::App* each : commandsOf(app))
            if (each->get_option_no_throw(longForm)) having.push_back(each->get_name());
        if (!having.empty())
            usageError(typed + " is an option of " + alternatives(having, " and ") +
                       ": give it after the command's name (blocknlm " + having.front() + " --help)");
    }
    const CLI::App& current = command ? *command : app;
    const bool oneDash = typed.rfind("--", 0) != 0;
    usageError(typed + " is not an option of " + commandText(command) +
               didYouMean(closeNames(typed, longNames(current))) +
               " (" + commandText(command) + " --help lists them" +
               (oneDash ? "; its long options take two dashes" : "") + ")");
}

// MRtrix3's forms that blocknlm does not take as they are: a level of
// messages it has not, a file it does not read, and names that mean
// something else here. value is the word after the option, or after its =.
void refuseMrtrixForm(const CLI::App& current, const std::string& name, const std::string& value) {
    const auto has = [&](const char* option) { return current.get_option_no_throw(option) != nullptr; };
    const std::string who = current.get_parent() ? "blocknlm " + current.get_name() : std::string("blocknlm");
    if (name == "debug" && has("--verbose"))
        usageError("-debug is MRtrix's spelling; the most " + who + " says is what --verbose gives");
    if ((name == "info" || name == "debug") && !has("--verbose"))
        usageError("-" + name + " is MRtrix's spelling, and blocknlm has no such level of messages: " +
                   (has("--quiet") ? who + " reports its progress and estimates unless given --quiet (or -q)"
                                   : who + " has no messages to turn up or down"));
    if (name == "config")
        usageError("-config is MRtrix's spelling, and blocknlm reads no configuration file: give each option on the "
                   "command line");
    if (name == "noise" && has("--noise"))
        usageError(std::string("-noise is MRtrix's: dwidenoise writes its noise map with it; ") +
                   (has("--sigma-map") ? "blocknlm writes the noise map with --sigma-map PATH, and the residual with "
                                         "--noise-map PATH; "
                    : has("--map")     ? who + " writes the noise map with --map PATH; "
                                       : "") +
                   "--noise, with two dashes, is the noise model (auto, rician or gaussian)");
    if (name == "nthreads" && has("--nthreads") && !value.empty() &&
        value.find_first_not_of('0') == std::string::npos)
        usageError("-nthreads " + value + " means no threading in MRtrix3, but 0 threads means all available cores "
                   "in blocknlm; give -nthreads 1 (or --threads 1) for one thread, or --threads 0 for all cores");
    if (name == "extent" && has("--patch-radius"))
        usageError("-extent is MRtrix's: dwidenoise's window; " + who + " compares patches of --patch-radius voxels "
                   "within --search-radius voxels of each voxel");
}

bool isLongOption(const std::string& word) {
    return word.size() > 2 && word.compare(0, 2, "--") == 0 && word[2] != '-' && word[2] != '!' && word[2] != ' ';
}

// -force, -nthreads, -output-dir: one dash and a word of three letters or
// more (- and _ within), with =VALUE or not. Never a cluster of blocknlm's
// short options: their values are numbers and paths.
bool isSingleDashWord(const std::string& word) {
    const std::string name = word.substr(0, word.find('='));
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    return name.size() >= 4 && name[0] == '-' && letter(name[1]) &&
           std::all_of(name.begin() + 2, name.end(), [&](char c) { return letter(c) || c == '-' || c == '_'; });
}

// The words CLI11 takes as an option's values whatever they look like.
std::size_t valuesTaken(const CLI::Option& option) {
    return static_cast<std::size_t>(std::max(0, std::min(option.get_type_size_min(), option.get_items_expected_min())));
}

// Of a cluster of short options (-qj 4), the one whose values follow it;
// none when the last takes its value within the word (-j4) or is a flag.
const CLI::Option* shortOptionBeforeValues(const CLI::App& current, const std::string& word) {
    for (std::size_t at = 1; at < word.size(); ++at) {
        const CLI::Option* option = current.get_option_no_throw(std::string("-") + word[at]);
        if (!option) return nullptr;  // CLI11's to refuse
        if (option->get_items_expected_max() > 0) return at + 1 == word.size() ? option : nullptr;
    }
    return nullptr;
}

// The command word names; refused, with the close names, if none.
const CLI::App* commandNamed(const CLI::App& app, const std::string& word) {
    std::vector<std::vector<std::string>> known;
    std::vector<std::string> names;
    for (const CLI::App* each : commandsOf(app)) {
        if (each->get_name() == word) return each;
        known.push_back({each->get_name()});
        names.push_back(each->get_name());
    }
    const std::vector<std::string> close = closeNames(word, known);
    const std::string list = alternatives(names, " and ") + " (blocknlm --help)";
    usageError("unknown command '" + word + "'" +
               (close.empty() ? "; the commands are " + list : didYouMean(close) + " The commands are " + list));
}

}  // namespace

std::vector<std::string> acceptedArguments(const CLI::App& app, const std::vector<std::string>& words) {
    std::vector<std::string> accepted;
    const CLI::App* command = nullptr;  // none before the command's name
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const CLI::App& current = command ? *command : app;
        const std::size_t equals = word.find('=');
        const CLI::Option* option = nullptr;
        std::string taken = word;
        if (i == 0) {
            // the program's name
        } else if (word == "--") {
            accepted.insert(accepted.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
            break;
        } else if (isLongOption(word)) {
            const std::string longForm = word.substr(0, equals);
            option = current.get_option_no_throw(longForm);
            if (!option) refuseUnknownOption(app, command, longForm, longForm);
        } else if (isSingleDashWord(word)) {
            const std::string name = word.substr(1, equals == std::string::npos ? std::string::npos : equals - 1);
            const std::string value = equals != std::string::npos ? word.substr(equals + 1)
                                      : i + 1 < words.size()      ? words[i + 1]
                                                                  : "";
            refuseMrtrixForm(current, name, value);
            // MRtrix's -info is what a --verbose says.
            const std::string longForm = name == "info" ? "--verbose" : "--" + name;
            option = current.get_option_no_throw(longForm);
            if (!option) refuseUnknownOption(app, command, "-" + name, longForm);
            taken = longForm + (equals == std::string::npos ? "" : word.substr(equals));
        } else if (word.size() > 1 && word[0] == '-') {
            accepted.push_back(word);
            if (const CLI::Option* valued = shortOptionBeforeValues(current, word))
                for (std::size_t n = valuesTaken(*valued); n > 0 && i + 1 < words.size(); --n)
                    accepted.push_back(words[++i]);
            continue;
        } else if (!command) {
            command = commandNamed(app, word);
        }
        accepted.push_back(taken);
        if (option && equals == std::string::npos)
            for (std::size_t n = valuesTaken(*option); n > 0 && i + 1 < words.size(); --n)
                accepted.push_back(words[++i]);
    }
    return accepted;
}

}  // namespace blocknlm::cli
