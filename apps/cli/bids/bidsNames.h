// The names of BIDS as blocknlm bids and --output-dir read them: a file
// name's entities, the name of what is derived from it, where a file sits in
// a BIDS tree, which files are anatomical images, and which brain mask of a
// derivative is an image's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace blocknlm::cli {

// A file name in BIDS form, <key>-<value>_..._<suffix><extension>
// ("sub-01_ses-1_run-2_T1w.nii.gz"): the key-value entities in their order,
// each key and value alphanumeric; the suffix, alphanumeric; the extension,
// from the name's first dot on (".nii.gz"), or empty.
struct BidsName {
    std::vector<std::pair<std::string, std::string>> entities;
    std::string suffix;
    std::string extension;
    // The value of the entity key, or nullptr when the name has none.
    const std::string* entity(const std::string& key) const;
};

// The name's parts, or nullopt when it is not in BIDS form: no suffix, a
// part without its '-' or with two, a key or value empty or not
// alphanumeric, or an entity given twice.
std::optional<BidsName> parseBidsName(const std::string& fileName);
std::string bidsNameText(const BidsName& name);

// The name of what is derived from name under the description label: its
// entities in their order without its own desc-, then desc-<label>, which
// BIDS puts after every other entity; its suffix and extension.
// sub-01_ses-1_run-2_T1w.nii.gz becomes sub-01_ses-1_run-2_desc-denoised_T1w.nii.gz.
BidsName derivedName(const BidsName& name, const std::string& description);

// Where a file sits in a BIDS tree: sub-<subject>/[ses-<session>/]<datatype>/.
struct BidsPlace {
    std::string subject;
    std::string session;   // empty when the subject has no session folders
    std::string datatype;  // anat, func, dwi, fmap, perf, pet, ...
    std::string folder() const;  // "sub-01/ses-1/anat"
};

// The place of the file at path, read from its last folders alone: a
// BIDS datatype folder, in ses-<label> or not, in sub-<label>, and a name
// whose first entities are that sub- (and that ses-), as BIDS requires.
// nullopt for any other path. A path given relative to anywhere will do.
std::optional<BidsPlace> bidsPlace(const std::string& path);

// Whether name is that of an anatomical image that a denoiser may filter:
// its suffix one of the structural and quantitative images of BIDS anat
// (T1w, T2w, FLAIR, T1map, MP2RAGE, ...), and not a phase image (part-phase),
// whose samples wrap at pi. Not the masks and segmentations (mask, dseg,
// probseg, defacemask), which hold labels rather than noisy samples.
bool isAnatomicalImage(const BidsName& name);

// Which of masks, the names of the brain masks (desc-brain, suffix mask,
// .nii or .nii.gz) in the input's own folder of a masks derivative, is the
// input's: of the masks whose every entity but desc is one of the input's,
// with the same value, the one with the most entities. A mask of one
// session (sub-01_ses-1_desc-brain_mask) thus serves each run of that
// session, and a mask of one run (sub-01_ses-1_run-2_desc-brain_mask) that
// run alone; a mask with an entity the input lacks (space-MNI152NLin2009cAsym
// for a raw image) is never its. Two masks equally specific are ambiguous:
// none is chosen, and tied names them.
struct MaskChoice {
    std::optional<std::size_t> chosen;  // an index into masks
    std::vector<std::size_t> tied;      // when ambiguous, every mask of the highest rank
};
MaskChoice chooseMask(const BidsName& input, const std::vector<BidsName>& masks);

// Why mask is not the input's, for the message of an input without one:
// "it is not a brain mask (desc-brain_mask)", "it is not .nii or .nii.gz",
// or the first entity that differs ("run-1 where the input has run-2",
// "space-T1w, which the input has not"). Empty when it is the input's.
std::string maskMismatch(const BidsName& input, const BidsName& mask);

}  // namespace blocknlm::cli
