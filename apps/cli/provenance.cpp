#include "apps/cli/provenance.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace blocknlm::cli {

namespace {

std::vector<std::string> words;

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes as it is
                }
        }
    }
    return out + "\"";
}

// The shortest text that reads back as the same double; JSON has no NaN.
std::string jsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string sigmaList(const RunRecord& record) {
    std::string out = "[";
    for (std::size_t i = 0; i < record.sigmas.size(); ++i)
        out += (i ? ", " : "") + (record.sigmas[i] ? jsonNumber(*record.sigmas[i]) : std::string("null"));
    return out + "]";
}

std::string parameters(const RunRecord& record, const std::string& indent) {
    return indent + "\"SearchRadius\": " + std::to_string(record.searchRadius) + ",\n" + indent +
           "\"PatchRadius\": " + std::to_string(record.patchRadius) + ",\n" + indent + "\"NoiseModel\": " +
           jsonString(record.noise) + ",\n" + indent + "\"NoiseModelChosenAutomatically\": " +
           (record.noiseChosen ? "true" : "false") + ",\n" + indent + "\"Strength\": " + jsonNumber(record.strength) +
           ",\n" + indent + "\"StrengthEstimated\": " + (record.strengthEstimated ? "true" : "false") + ",\n" +
           indent + "\"NoiseSigma\": " + sigmaList(record) + ",\n" + indent + "\"Mask\": " +
           (record.mask.empty() ? std::string("null") : jsonString(record.mask));
}

}  // namespace

void rememberCommandLine(int argc, char** argv) { words.assign(argv, argv + argc); }

const std::vector<std::string>& commandLineWords() { return words; }

std::string shortDescription(const RunRecord& record) {
    char text[80];
    std::snprintf(text, sizeof text, "blocknlm %s %s s%d p%d h=%.3g", record.version.c_str(), record.noise.c_str(),
                  record.searchRadius, record.patchRadius, record.strength);
    return text;
}

std::string provenanceJson(const RunRecord& record) {
    std::string command = "[";
    for (std::size_t i = 0; i < words.size(); ++i) command += (i ? ", " : "") + jsonString(words[i]);
    command += "]";
    return "{\n  \"Name\": \"blocknlm\",\n  \"Version\": " + jsonString(record.version) + ",\n  \"CommandLine\": " +
           command + ",\n  \"Input\": " + jsonString(record.input) + ",\n" + parameters(record, "  ") + "\n}\n";
}

std::string sidecarJson(const RunRecord& record) {
    return "{\n  \"GeneratedBy\": [{\"Name\": \"blocknlm\", \"Version\": " + jsonString(record.version) +
           "}],\n  \"Sources\": [" + jsonString(record.input) + "],\n" + parameters(record, "  ") + "\n}\n";
}

}  // namespace blocknlm::cli
