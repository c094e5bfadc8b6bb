#include "apps/cli/commandLine.h"

#include <sys/stat.h>
#include <unistd.h>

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
    "Exit codes: 0 success; 2 invalid command line or option; 3 INPUT cannot be read, is not NIfTI, is "
    "damaged or unsupported, or does not suit the options; 4 OUTPUT exists (without --force), is INPUT, or "
    "cannot be written; 5 not enough memory, or threads that cannot be started; 6 some files failed (of "
    "several inputs with --output-dir, or of a dataset with bids; the others were written); 128+N stopped by signal N "
    "(130 for Ctrl-C). A failed run leaves no output file behind.";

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

}  // namespace blocknlm::cli
