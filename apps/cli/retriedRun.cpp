#include "apps/cli/retriedRun.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "apps/cli/cliError.h"
#include "apps/cli/files/uniqueDescriptor.h"
#include "apps/cli/jsonValue.h"
#include "apps/cli/nifti/niftiImage.h"

namespace blocknlm::cli {

namespace {

std::string absoluteName(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

}  // namespace

DerivativeRecord retryRecordOf(const ParsedOptions& parsed, const DenoiseOptions& options) {
    DerivativeRecord record;
    record.sources.push_back(describeSource(options.input, absoluteName(options.input)));
    if (!options.mask.empty()) record.sources.push_back(describeSource(options.mask, absoluteName(options.mask)));
    record.requestedOptions = requestedOptionsJson(requestedOptionsOf(parsed, options));
    return record;
}

std::optional<std::string> completeOutputRecord(const ParsedOptions& parsed, const DenoiseOptions& options) {
    const UniqueDescriptor output(open(options.output.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (!output || fstat(output.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const std::optional<std::string> text = readEmbeddedRecord(output.get());
    const std::optional<JsonValue> recorded = text ? parseJson(*text) : std::nullopt;
    const JsonValue* asked = recorded ? recorded->find("RequestedOptions") : nullptr;
    const JsonValue* files = recorded ? recorded->find("SourceFiles") : nullptr;
    if (!asked || !files || files->kind != JsonValue::Kind::array) return std::nullopt;
    if (!(*asked == *parseJson(requestedOptionsJson(requestedOptionsOf(parsed, options))))) return std::nullopt;
    std::vector<std::string> paths{options.input};
    if (!options.mask.empty()) paths.push_back(options.mask);
    if (files->items.size() != paths.size()) return std::nullopt;
    try {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SourceFile now = describeSource(paths[i], absoluteName(paths[i]), false);
            const std::string* name = files->items[i].findText("Name");
            if (!name || *name != now.name || !sourceUnchanged(files->items[i], now, paths[i])) return std::nullopt;
        }
    } catch (const CliError&) {
        return std::nullopt;  // a source that cannot be read: the run says why
    }
    return text;
}

}  // namespace blocknlm::cli
