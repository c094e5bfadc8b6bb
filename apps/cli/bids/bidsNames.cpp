#include "apps/cli/bids/bidsNames.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace blocknlm::cli {

namespace {

bool alphanumeric(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
}

// The datatype folders of BIDS, raw and derived.
bool isBidsDatatype(const std::string& folder) {
    for (const char* datatype : {"anat", "func", "dwi", "fmap", "perf", "pet", "meg", "eeg", "ieeg", "beh", "micr",
                                 "nirs", "motion", "mrs"})
        if (folder == datatype) return true;
    return false;
}

// The label of a folder named <key>-<label>, or empty.
std::string folderLabel(const std::string& folder, const std::string& key) {
    const std::string prefix = key + "-";
    if (folder.rfind(prefix, 0) != 0 || !alphanumeric(folder.substr(prefix.size()))) return {};
    return folder.substr(prefix.size());
}

}  // namespace

const std::string* BidsName::entity(const std::string& key) const {
    for (const auto& [name, value] : entities)
        if (name == key) return &value;
    return nullptr;
}

std::optional<BidsName> parseBidsName(const std::string& fileName) {
    if (fileName.find('/') != std::string::npos) return std::nullopt;
    BidsName name;
    const std::size_t dot = fileName.find('.');
    const std::string stem = fileName.substr(0, dot);
    if (dot != std::string::npos) name.extension = fileName.substr(dot);
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = stem.find('_', start);
        parts.push_back(stem.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (parts.size() < 2 || !alphanumeric(parts.back())) return std::nullopt;
    name.suffix = parts.back();
    parts.pop_back();
    for (const std::string& part : parts) {
        const std::size_t dash = part.find('-');
        if (dash == std::string::npos) return std::nullopt;
        std::string key = part.substr(0, dash), value = part.substr(dash + 1);
        if (!alphanumeric(key) || !alphanumeric(value) || name.entity(key)) return std::nullopt;
        name.entities.emplace_back(std::move(key), std::move(value));
    }
    return name;
}

std::string bidsNameText(const BidsName& name) {
    std::string text;
    for (const auto& [key, value] : name.entities) text += key + "-" + value + "_";
    return text + name.suffix + name.extension;
}

BidsName derivedName(const BidsName& name, const std::string& description) {
    BidsName derived = name;
    std::erase_if(derived.entities, [](const auto& entity) { return entity.first == "desc"; });
    derived.entities.emplace_back("desc", description);
    return derived;
}

std::string BidsPlace::folder() const {
    return "sub-" + subject + (session.empty() ? "" : "/ses-" + session) + "/" + datatype;
}

std::optional<BidsPlace> bidsPlace(const std::string& path) {
    std::vector<std::string> components;
    for (const std::filesystem::path& component : std::filesystem::path(path).lexically_normal())
        components.push_back(component.string());
    // The file, its datatype folder, and sub-<label>, with ses-<label> between them or not.
    if (components.size() < 3 || !isBidsDatatype(components[components.size() - 2])) return std::nullopt;
    const std::optional<BidsName> name = parseBidsName(components.back());
    if (!name) return std::nullopt;
    BidsPlace place;
    place.datatype = components[components.size() - 2];
    const std::string& above = components[components.size() - 3];
    place.session = folderLabel(above, "ses");
    if (!place.session.empty()) {
        if (components.size() < 4) return std::nullopt;
        place.subject = folderLabel(components[components.size() - 4], "sub");
    } else {
        place.subject = folderLabel(above, "sub");
    }
    if (place.subject.empty()) return std::nullopt;
    // The name begins with sub-<label>, then ses-<label> when the folders have one, as BIDS requires.
    using Entity = std::pair<std::string, std::string>;
    const std::vector<Entity>& entities = name->entities;
    if (entities.empty() || entities[0] != Entity{"sub", place.subject}) return std::nullopt;
    const bool sessionNamed = name->entity("ses") != nullptr;
    if (place.session.empty() ? sessionNamed : entities.size() < 2 || entities[1] != Entity{"ses", place.session})
        return std::nullopt;
    return place;
}

bool isAnatomicalImage(const BidsName& name) {
    const std::string* part = name.entity("part");
    if (part && *part == "phase") return false;
    // The images of BIDS anat with noisy samples: the structural images, the
    // quantitative maps, the deprecated PD, T2star and FLASH, and the images
    // of the file collections (the echoes, flip angles and inversions of
    // VFA, MP2RAGE, MEGRE, ...).
    for (const char* image : {"T1w", "T2w", "PDw", "T2starw", "FLAIR", "inplaneT1", "inplaneT2", "PDT2", "angio",
                              "T1map", "T2map", "T2starmap", "R1map", "R2map", "R2starmap", "PDmap", "MTRmap",
                              "MTsat", "UNIT1", "T1rho", "MWFmap", "MTVmap", "Chimap", "S0map", "M0map", "PD",
                              "T2star", "FLASH", "VFA", "IRT1", "MP2RAGE", "MESE", "MEGRE", "MTR", "MTS", "MPM"})
        if (name.suffix == image) return true;
    return false;
}

std::string maskMismatch(const BidsName& input, const BidsName& mask) {
    const std::string* description = mask.entity("desc");
    if (mask.suffix != "mask" || !description || *description != "brain")
        return "it is not a brain mask (desc-brain_mask)";
    if (mask.extension != ".nii" && mask.extension != ".nii.gz") return "it is not .nii or .nii.gz";
    for (const auto& [key, value] : mask.entities) {
        if (key == "desc") continue;
        const std::string* own = input.entity(key);
        if (!own) return key + "-" + value + ", which the input has not";
        if (*own != value) return key + "-" + value + " where the input has " + key + "-" + *own;
    }
    return {};
}

MaskChoice chooseMask(const BidsName& input, const std::vector<BidsName>& masks) {
    MaskChoice choice;
    std::size_t best = 0;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        if (!maskMismatch(input, masks[i]).empty()) continue;
        const std::size_t rank = masks[i].entities.size();  // desc counts once for every mask
        if (choice.tied.empty() || rank > best) {
            best = rank;
            choice.tied = {i};
        } else if (rank == best) {
            choice.tied.push_back(i);
        }
    }
    if (choice.tied.size() == 1) {
        choice.chosen = choice.tied.front();
        choice.tied.clear();
    }
    return choice;
}

}  // namespace blocknlm::cli
