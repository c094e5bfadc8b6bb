// A BIDS dataset as blocknlm bids reads it: its participants and sessions,
// their anatomical images, the brain mask of each in a masks derivative,
// and the URIs that name a dataset.
#pragma once

#include <string>
#include <vector>

#include "apps/cli/bids/bidsNames.h"

namespace blocknlm::cli {

struct AnatomicalImage {
    std::string path;      // as found: BIDS_DIR/sub-01/ses-1/anat/sub-01_ses-1_T1w.nii.gz
    std::string relative;  // within the dataset: sub-01/ses-1/anat/sub-01_ses-1_T1w.nii.gz
    BidsPlace place;
    BidsName name;
};

// A file of an anat folder that looks like an image (".nii" in its name,
// in any case) and is not taken, and why.
struct SkippedImage {
    std::string relative;  // within the dataset
    std::string subject;   // its participant's label
    std::string why;       // "its extension is .NII.GZ; BIDS takes .nii or .nii.gz", ...
    // A well-formed image of another kind (a mask, a phase image), which is
    // never denoised: said only where its participant has nothing else.
    bool ofAnotherKind = false;
};

// The labels of the folders <key>-<label> in folder ("sub", "ses"), in
// order; links to folders count, hidden entries and files do not. A missing
// folder has none; one that cannot be read throws CliError(exitInput), as
// silence would skip its participants.
std::vector<std::string> labelledFolders(const std::string& folder, const std::string& key);

// The anatomical images (isAnatomicalImage, .nii or .nii.gz) of the dataset
// at root, of the participants given and, of those with sessions, the
// sessions given (every one when a list is empty), in the order of their
// paths. Only the anat folders are looked in: dwi, func and the others are
// not anatomical. What looks like an image there but is not taken goes to
// skipped, with why. A folder that cannot be read throws CliError(exitInput).
std::vector<AnatomicalImage> findAnatomicalImages(const std::string& root, const std::vector<std::string>& participants,
                                                  const std::vector<std::string>& sessions,
                                                  std::vector<SkippedImage>& skipped);

// The brain mask of image in the masks derivative at maskRoot, looked for in
// the folder that mirrors the image's (sub-01/[ses-1/]anat/), by chooseMask's
// rule: its path within the derivative, or, when there is none, why.
struct MaskFound {
    std::string relative;  // sub-01/anat/sub-01_desc-brain_mask.nii.gz, or empty
    std::string problem;   // why none was chosen, worded to follow "no mask: "
    // A fault of the masks, not a missing mask: several fit it equally, or
    // its folder cannot be read.
    bool fault = false;
};
MaskFound findBrainMask(const std::string& maskRoot, const AnatomicalImage& image);

// The file: URI of an absolute path (file:///data/ds%20one), its bytes other
// than letters, digits, '/' and -._~ percent-encoded.
std::string fileUri(const std::string& absolutePath);
// How a derivative at derivative (an absolute, resolved path) links the
// dataset at target (likewise), as DatasetLinks and SourceDatasets hold it:
// a path relative to the derivative ("../.." for BIDS_DIR/derivatives/x,
// "../ds" beside it), which a copy or a move of both keeps true, where the
// two share a folder below the root; else target's file: URI.
std::string datasetLink(const std::string& target, const std::string& derivative);

// The path that a file: URI names, or empty when uri is no file: URI.
std::string pathOfFileUri(const std::string& uri);

}  // namespace blocknlm::cli
