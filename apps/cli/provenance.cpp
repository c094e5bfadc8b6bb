#include "apps/cli/provenance.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "apps/cli/cliError.h"
#include "apps/cli/files/contentDigest.h"
#include "apps/cli/bids/bidsNames.h"
#include "apps/cli/files/smallFile.h"
#include "apps/cli/files/uniqueDescriptor.h"
#include "apps/cli/jsonValue.h"
#include "core/run/noiseLevel.h"

namespace blocknlm::cli {

namespace {

std::vector<std::string> words;

std::string sigmaList(const RunRecord& record) {
    std::string out = "[";
    for (std::size_t i = 0; i < record.sigmas.size(); ++i)
        out += (i ? ", " : "") + (record.sigmas[i] ? jsonNumber(*record.sigmas[i]) : std::string("null"));
    return out + "]";
}

// What the strength is measured in: the samples' units, or the noise map's
// sigma at each voxel.
std::string strengthUnits(const RunRecord& record) {
    if (!record.filtered) return "null";
    return record.strengthInMapUnits() ? "\"noise map sigma\"" : "\"sample\"";
}

// The map's range over the object and its spread, null without a map, and
// why the spread was not judged where it was not, each line ending in a
// comma.
std::string noiseMapFields(const RunRecord& record, const std::string& indent) {
    const std::optional<RunRecord::NoiseMapFacts>& map = record.noiseMap;
    const bool judged = map && map->unjudged.empty();
    return indent + "\"NoiseMapObjectRange\": " +
           (map && map->objectRangeKnown ? "[" + jsonNumber(map->objectLowest) + ", " + jsonNumber(map->objectHighest) + "]" : "null") + ",\n" +
           indent + "\"NoiseMapSpread\": " + (judged ? jsonNumber(map->spread) : "null") + ",\n" + indent +
           "\"NoiseMapNote\": " + (map && !judged ? jsonString(map->unjudged) : "null") + ",\n";
}

// The noise level and the map's facts, each line ending in a comma.
std::string noiseLevelFields(const RunRecord& record, const std::string& indent) {
    std::string fields = indent + "\"NoiseLevel\": " + (record.filtered ? jsonString(record.noiseLevel) : "null") +
                         ",\n" + indent + "\"NoiseLevelChosenAutomatically\": " +
                         (record.filtered && record.noiseLevelChosen ? "true" : "false") + ",\n";
    const std::optional<double> airFactor = record.strengthAirFactor();
    return fields + noiseMapFields(record, indent) + indent + "\"StrengthAirFactor\": " +
           (airFactor ? jsonNumber(*airFactor) : std::string("null")) + ",\n";
}

std::string parameters(const RunRecord& record, const std::string& indent) {
    return indent + "\"SearchRadius\": " + std::to_string(record.searchRadius) + ",\n" + indent +
           "\"PatchRadius\": " + std::to_string(record.patchRadius) + ",\n" + indent + "\"NoiseModel\": " +
           jsonString(record.noise) + ",\n" + indent + "\"NoiseModelChosenAutomatically\": " +
           (record.noiseChosen ? "true" : "false") + ",\n" + indent + "\"Strength\": " +
           (record.filtered ? jsonNumber(record.strength) : std::string("null")) +
           ",\n" + indent + "\"StrengthUnits\": " + strengthUnits(record) +
           ",\n" + indent + "\"StrengthEstimated\": " + (record.filtered && record.strengthEstimated ? "true" : "false") +
           ",\n" + indent + "\"Filtered\": " + (record.filtered ? "true" : "false") + ",\n" +
           indent + "\"NoiseSigma\": " + sigmaList(record) + ",\n" + noiseLevelFields(record, indent) + indent +
           "\"Mask\": " + (record.mask.empty() ? std::string("null") : jsonString(record.mask));
}

}  // namespace

RunRecord::NoiseMapFacts noiseMapFacts(const NoiseMapEstimate& map) {
    return RunRecord::NoiseMapFacts{map.objectLowest, map.objectHighest, map.spread, map.objectCells > 0,
                                    unjudgedSpreadReason(map),
                                    clearsAirAtGlobalLevel(NoiseLevel::automatic, map)};
}

void rememberCommandLine(int argc, char** argv) { words.assign(argv, argv + argc); }

const std::vector<std::string>& commandLineWords() { return words; }

std::string shortDescription(const RunRecord& record) {
    char text[80];
    if (!record.filtered)
        std::snprintf(text, sizeof text, "blocknlm %s unfiltered (an empty mask)", record.version.c_str());
    else
        std::snprintf(text, sizeof text, "blocknlm %s %s s%d p%d h=%.3g%s", record.version.c_str(),
                      record.noise.c_str(), record.searchRadius, record.patchRadius, record.strength,
                      record.strengthInMapUnits() ? "*map" : record.strengthAirFactor() ? "+air" : "");
    return text;
}

namespace {

// The opening of a record: who wrote it, from which command line and input.
std::string recordHead(const RunRecord& record) {
    std::string command = "[";
    for (std::size_t i = 0; i < words.size(); ++i) command += (i ? ", " : "") + jsonString(words[i]);
    command += "]";
    return "{\n  \"Name\": \"blocknlm\",\n  \"Version\": " + jsonString(record.version) + ",\n  \"CommandLine\": " +
           command + ",\n  \"Input\": " + jsonString(record.input) + ",\n";
}

}  // namespace

namespace {

// A derivative's sources, each with what tells a later run whether it has
// changed, as a JSON array.
std::string sourceFilesJson(const DerivativeRecord& derivative) {
    std::string files;
    for (const SourceFile& source : derivative.sources)
        files += std::string(files.empty() ? "" : ",\n") + "    {\"Name\": " + jsonString(source.name) +
                 ", \"Bytes\": " + std::to_string(source.bytes) + ", \"Modified\": " + jsonString(source.modified) +
                 ", \"Changed\": " + jsonString(source.changed) + ", \"SHA256\": " + jsonString(source.sha256) + "}";
    return "[\n" + files + "\n  ]";
}

}  // namespace

std::string provenanceJson(const RunRecord& record) {
    // An output of a batch or of a program (denoise_files) records what it
    // was made from and how, so that a retried run can take it as its own.
    const std::string derivative =
        record.derivative ? ",\n  \"SourceFiles\": " + sourceFilesJson(*record.derivative) +
                                ",\n  \"RequestedOptions\": " + record.derivative->requestedOptions
                          : std::string();
    return recordHead(record) + parameters(record, "  ") + derivative + "\n}\n";
}

std::string noiseMapJson(const RunRecord& record) {
    const bool sigmaKnown = !record.sigmas.empty() && record.sigmas.front();
    return recordHead(record) + "  \"NoiseModel\": " + jsonString(record.noise) +
           ",\n  \"NoiseModelChosenAutomatically\": " + (record.noiseChosen ? "true" : "false") +
           ",\n  \"NoiseSigma\": " + (sigmaKnown ? jsonNumber(*record.sigmas.front()) : std::string("null")) + ",\n" +
           noiseMapFields(record, "  ") + "  \"Mask\": " +
           (record.mask.empty() ? std::string("null") : jsonString(record.mask)) + "\n}\n";
}

std::string sidecarJson(const RunRecord& record) {
    const std::string head =
        "{\n  \"GeneratedBy\": [{\"Name\": \"blocknlm\", \"Version\": " + jsonString(record.version) + "}],\n";
    if (!record.derivative)
        return head + "  \"Sources\": [" + jsonString(record.input) + "],\n" + parameters(record, "  ") + "\n}\n";
    const DerivativeRecord& derivative = *record.derivative;
    std::string sources;
    for (const SourceFile& source : derivative.sources) sources += (sources.empty() ? "" : ", ") + jsonString(source.name);
    RunRecord named = record;
    if (derivative.sources.size() > 1) named.mask = derivative.sources[1].name;
    std::string output;
    if (derivative.output)
        output = ",\n  \"Output\": {\"Name\": " + jsonString(derivative.output->name) + ", \"Bytes\": " +
                 std::to_string(derivative.output->bytes) + ", \"SHA256\": " + jsonString(derivative.output->sha256) +
                 "}";
    // What BIDS asks of an image derivative: whether it is skull-stripped
    // (required), a description (recommended), and its space, the source's own.
    const std::string image = "  \"Description\": \"denoised by blockwise non-local means, in the space and on the "
                              "grid of its source\",\n  \"SkullStripped\": " +
                              std::string(derivative.skullStripped ? "true" : "false") +
                              ",\n  \"SpatialReference\": \"orig\",\n";
    return head + image + "  \"Sources\": [" + sources + "],\n" + parameters(named, "  ") +
           ",\n  \"SourceFiles\": " + sourceFilesJson(derivative) + ",\n  \"RequestedOptions\": " +
           derivative.requestedOptions + output + "\n}\n";
}

namespace {

std::string utcText(const struct timespec& time) {
    struct tm utc {};
    gmtime_r(&time.tv_sec, &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(time.tv_nsec));
    return text;
}

}  // namespace

SourceFile describeSource(const std::string& path, const std::string& name, bool withDigest) {
    const auto fail = [&](const std::string& problem) {
        throw CliError(exitInput, "cannot read '" + path + "': " + problem);
    };
    // Without blocking: a FIFO would wait for a writer.
    const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (!file || fstat(file.get(), &status) != 0) fail(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) fail("it is not a regular file");
    SourceFile source{name, static_cast<std::uint64_t>(status.st_size), utcText(status.st_mtim),
                      utcText(status.st_ctim), ""};
    if (withDigest) {
        try {
            source.sha256 = digestOfDescriptor(file.get()).sha256;
        } catch (const std::system_error& error) {
            fail(error.code().message());
        }
    }
    return source;
}

bool sourceUnchanged(const JsonValue& item, SourceFile& source, const std::string& path) {
    const JsonValue* bytes = item.find("Bytes");
    const std::string* modified = item.findText("Modified");
    const std::string* changed = item.findText("Changed");
    const std::string* sha256 = item.findText("SHA256");
    if (!bytes || bytes->kind != JsonValue::Kind::number || bytes->number != static_cast<double>(source.bytes))
        return false;
    if (modified && *modified == source.modified && changed && *changed == source.changed) return true;
    if (!sha256 || sha256->empty()) return false;
    if (source.sha256.empty()) source = describeSource(path, source.name, true);
    return *sha256 == source.sha256;
}

bool inputIsSkullStripped(const std::string& input) {
    std::string sidecar = input;
    for (const char* extension : {".nii.gz", ".nii"}) {
        const std::size_t length = std::strlen(extension);
        if (sidecar.size() > length && sidecar.compare(sidecar.size() - length, length, extension) == 0) {
            sidecar.resize(sidecar.size() - length);
            break;
        }
    }
    const SmallFile read = readSmallFile(AT_FDCWD, sidecar + ".json");
    if (read.status == SmallFile::Status::read)
        if (const std::optional<JsonValue> found = parseJson(read.text))
            if (const JsonValue* stripped = found->find("SkullStripped");
                stripped && stripped->kind == JsonValue::Kind::boolean)
                return stripped->boolean;
    const std::optional<BidsName> name = parseBidsName(input.substr(input.find_last_of('/') + 1));
    const std::string* description = name ? name->entity("desc") : nullptr;
    return description && *description == "brain";
}

std::string requestedOptionsJson(const RequestedOptions& options) {
    return "{\"Version\": " + jsonString(options.version) + ", \"SearchRadius\": " + std::to_string(options.searchRadius) +
           ", \"PatchRadius\": " + std::to_string(options.patchRadius) + ", \"Strength\": " +
           (options.strength ? jsonNumber(*options.strength) : std::string("\"auto\"")) + ", \"Noise\": " +
           jsonString(options.noise) + ", \"NoiseLevel\": " + jsonString(options.noiseLevel) + ", \"Datatype\": " +
           jsonString(options.datatype) + "}";
}

}  // namespace blocknlm::cli
