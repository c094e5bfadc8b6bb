// What a run records with its output: a short summary for the header's
// description, the whole command line and the parameters as JSON for a
// NIfTI comment extension, and a BIDS-style sidecar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/noise/noiseMap.h"

namespace blocknlm::cli {

// Keeps the words of this process's command line, for the record.
void rememberCommandLine(int argc, char** argv);
const std::vector<std::string>& commandLineWords();

// A file a derivative was made from, as its sidecar names it, with what
// tells a rerun whether the file has changed since.
struct SourceFile {
    std::string name;         // a BIDS URI (bids:raw:sub-01/anat/sub-01_T1w.nii.gz) or an absolute path
    std::uint64_t bytes = 0;  // its size
    std::string modified;     // its modification time, UTC to the nanosecond: "2024-05-01T12:34:56.123456789Z"
    // Its status change time, likewise: unlike the modification time, no
    // user can set it back (touch -r), so a file whose size and both times
    // are as recorded has not been written since.
    std::string changed;
    std::string sha256;       // of its bytes, 64 lowercase hex digits; empty when not taken
};

// The file at path, named name, as it is now, with the SHA-256 of its bytes
// when withDigest. Throws CliError(exitInput) when it cannot be read, or is
// no regular file.
SourceFile describeSource(const std::string& path, const std::string& name, bool withDigest = true);

// What a sidecar records of the image it describes, so that the pair is
// taken as complete only when both are there and belong together: a 0-byte,
// truncated or foreign image beside a sidecar is not its image.
struct OutputRecord {
    std::string name;         // the image's file name, without its folder
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Whether recorded, a source as a record (a sidecar's SourceFiles) holds
// it, is the file at path that source describes (taken without its digest,
// which is then taken where needed): the same size and both times, or,
// where a time differs (a copy, a touch), the same SHA-256 of its bytes.
struct JsonValue;
bool sourceUnchanged(const JsonValue& recorded, SourceFile& source, const std::string& path);

// The options that set an output's samples, as they were asked for: the
// threads and the memory set none of its bits, and a rerun compares these.
struct RequestedOptions {
    std::string version;  // of blocknlm
    int searchRadius = 0, patchRadius = 0;
    std::optional<double> strength;  // none for auto
    std::string noise, noiseLevel, datatype;  // as --noise, --noise-level and --datatype take them
};
// A JSON object of one line.
std::string requestedOptionsJson(const RequestedOptions& options);

// What the sidecar of an output of several records beyond the run (blocknlm
// bids, and denoise --output-dir --json): its sources by these names, in
// place of INPUT and MASK as given, and the options asked for.
struct DerivativeRecord {
    std::vector<SourceFile> sources;  // the input, then the mask when there is one
    std::string requestedOptions;     // requestedOptionsJson
    // The image itself, once it is written (before the sidecar is).
    std::optional<OutputRecord> output;
    // Whether the image is skull-stripped, as BIDS asks every image
    // derivative's sidecar to say: as its input is (inputIsSkullStripped).
    bool skullStripped = false;
};

// Whether the image at input is already skull-stripped: as its own sidecar
// (the .json beside it, by BIDS's rule) says in SkullStripped, else as a
// desc-brain entity in its name says; false for a raw image, which
// denoising does not strip.
bool inputIsSkullStripped(const std::string& input);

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
    // The noise level the strength followed, when filtered: "map" (strength
    // is then in units of the map's sigma at each voxel, 1.05) or "global"
    // (in the samples' units, as an explicit strength always is).
    std::string noiseLevel = "global";
    bool noiseLevelChosen = false;       // chosen by --noise-level auto
    // The map of the estimated volume, when one was made: its range over the
    // object and its spread there (90th over 10th percentile), sample units.
    struct NoiseMapFacts {
        double objectLowest = 0.0, objectHighest = 0.0, spread = 1.0;
        bool objectRangeKnown = true;  // false when no cell of the object had an estimate of its own
        // Why the spread was not judged (unjudgedSpreadReason), "" when it
        // was: the sidecar then gives this note and no spread.
        std::string unjudged;
        // Whether the automatic level, staying global, clears the air with
        // this map's factors (clearsAirAtGlobalLevel, core/run/noiseLevel.h).
        bool clearsAir = false;
    };
    std::optional<NoiseMapFacts> noiseMap;
    bool strengthInMapUnits() const { return filtered && noiseLevel == "map"; }
    // The strength's factor in the clear air, when the run at the global
    // level took one (noiseMapAirFactor: the strength is then in the samples'
    // units, and that times the factor of the cells of clear air, 1 elsewhere,
    // interpolated between them); none otherwise. A map is made only for
    // the automatic strength at a level other than global, and the level
    // recorded is global only where the automatic level stayed global.
    std::optional<double> strengthAirFactor() const {
        if (filtered && noiseLevel == "global" && noiseMap && noiseMap->clearsAir) return noiseMapAirFactor;
        return std::nullopt;
    }
    // Of an output of several: its sources and options, for the sidecar
    // (which then names the mask by its source's name too).
    std::optional<DerivativeRecord> derivative;
};

// What the record holds of an estimated map.
RunRecord::NoiseMapFacts noiseMapFacts(const NoiseMapEstimate& map);

// "blocknlm 1.1.0 rician s5 p1 h=3.02", or "... h=1.05*map" for a strength
// in units of the noise map, at most 79 characters.
std::string shortDescription(const RunRecord& record);
// The command line, the version and the parameters, as one JSON object.
std::string provenanceJson(const RunRecord& record);
// A BIDS-style sidecar: GeneratedBy, Sources, the parameters, the sigmas;
// and of an output of several, SourceFiles (each source's name, size,
// modification and status change times and SHA-256), RequestedOptions and
// Output (the image's name, size and SHA-256).
std::string sidecarJson(const RunRecord& record);
// What `noise --map` records in the map: the command line, the version, the
// noise model, the global sigma (the first of record.sigmas) and the map's
// facts, as one JSON object.
std::string noiseMapJson(const RunRecord& record);

}  // namespace blocknlm::cli
