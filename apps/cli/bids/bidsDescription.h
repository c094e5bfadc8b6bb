// OUTPUT_DIR/dataset_description.json of blocknlm bids: what it says, and
// what a run does with the one it finds there.
#pragma once

#include <string>

namespace blocknlm::cli {

// The datasets that a derivative's BIDS URIs name (bids:raw:..., bids:masks:...).
struct DerivativeLinks {
    std::string raw;    // BIDS_DIR, as datasetLink (bidsDataset.h) writes it: "../.." or a file: URI
    std::string masks;  // --mask-dir likewise, or empty without
};

// The description of a derivative of links.raw (and links.masks): Name,
// BIDSVersion, DatasetType, GeneratedBy (blocknlm, its version, where it
// comes from and this process's command line), SourceDatasets and
// DatasetLinks.
std::string descriptionText(const DerivativeLinks& links);

struct DescriptionPlan {
    bool write = false;    // false: the one there stays as it is
    bool replace = false;  // a file is there, which the text replaces
    std::string text;
};

// What a run does with OUTPUT_DIR's description, read in the folder held by
// folder (-1 when OUTPUT_DIR does not exist yet), decided before any run.
// None there: this run's is written. One of blocknlm for the same BIDS_DIR,
// and the same --mask-dir where both name one, stays as it is when it says
// what this run's would (its command line aside), else is rewritten, with
// the masks it named kept when this run names none. Anything else
// (another tool's description, blocknlm's for another dataset or other
// masks, text that is not JSON, a link, a FIFO, a file far too large) is
// refused, since this run's outputs would not be what it describes; force
// replaces it with this run's. A relative link is read as relative to
// outputDir, as BIDS reads it. Throws CliError(exitOutput) saying what to
// do.
DescriptionPlan planDescription(int folder, const std::string& outputDir, const DerivativeLinks& links, bool force);

// Plans again, under a lock on the folder held by folder, and carries out
// the plan there, whole or not at all (outputFile.h); the process goes on
// after. Jobs started together into one OUTPUT_DIR (an array job, one
// participant each) agree: each plans on what the jobs before it wrote, and
// a description that says what this run's would is taken as this run's.
// Returns whether this run wrote it. Throws CliError(exitOutput).
bool writeDescription(int folder, const std::string& outputDir, const DerivativeLinks& links, bool force,
                      DescriptionPlan plan);

// Writes README.md in the folder held by folder (OUTPUT_DIR) when it has no
// README of any kind, as BIDS recommends of every dataset: what the
// derivative holds and how it was made. One there, or one a concurrent job
// makes meanwhile, is kept as it is. Returns whether it was written.
bool writeReadme(int folder, const std::string& outputDir);

}  // namespace blocknlm::cli
