// What a run records with its output: a short summary for the header's
// description, the whole command line and the parameters as JSON for a
// NIfTI comment extension, and a BIDS-style sidecar.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace blocknlm::cli {

// Keeps the words of this process's command line, for the record.
void rememberCommandLine(int argc, char** argv);
const std::vector<std::string>& commandLineWords();

struct RunRecord {
    std::string version;                 // "1.1.0"
    std::string input;                   // INPUT as given
    std::string mask;                    // --mask as given, empty without
    std::string noise;                   // "rician" or "gaussian"
    bool noiseChosen = false;            // chosen by --noise auto
    int searchRadius = 0, patchRadius = 0;
    bool filtered = true;                // false under an empty mask: nothing was filtered
    double strength = 0.0;               // h, when filtered
    bool strengthEstimated = false;      // --strength auto
    std::vector<std::optional<double>> sigmas;  // the estimated sigma of each volume, none where it fails
};

// "blocknlm 1.1.0 rician s5 p1 h=3.02", at most 79 characters.
std::string shortDescription(const RunRecord& record);
// The command line, the version and the parameters, as one JSON object.
std::string provenanceJson(const RunRecord& record);
// A BIDS-style sidecar: GeneratedBy, Sources, the parameters, the sigmas.
std::string sidecarJson(const RunRecord& record);

}  // namespace blocknlm::cli
