#include "apps/cli/bids/bidsDataset.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/cli/cliError.h"

namespace blocknlm::cli {

namespace {

// The visible entries of folder, in order, each with what it is (a link
// followed); none when folder does not exist. Throws CliError(exitInput)
// when it cannot be read: a folder skipped in silence would drop its images.
struct Entry {
    enum class Kind { folder, file, dangling, unreachable, other };
    std::string name;
    Kind kind = Kind::other;
    bool folder() const { return kind == Kind::folder; }
};
std::vector<Entry> entriesOf(const std::string& folder) {
    std::vector<Entry> entries;
    const auto unreadable = [&](const std::string& path, int error) {
        throw CliError(exitInput, "cannot read '" + path + "': " + std::strerror(error) +
                                      "; give the user running blocknlm read and search permission there");
    };
    DIR* listing = opendir(folder.c_str());
    if (!listing) {
        if (errno == ENOENT || errno == ENOTDIR) return entries;
        unreadable(folder, errno);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (!entry) {
            if (errno != 0) unreadable(folder, errno);
            break;
        }
        if (entry->d_name[0] == '.') continue;
        struct stat status;
        const std::string path = folder + "/" + entry->d_name;
        Entry found{entry->d_name};
        // An entry that cannot be looked at (a link into a folder out of
        // reach, a link that loops) is no folder to read: it is said where
        // it matters, as a skipped image; only a folder that must be read
        // and cannot be stops the run.
        if (stat(path.c_str(), &status) == 0)
            found.kind = S_ISDIR(status.st_mode) ? Entry::Kind::folder
                         : S_ISREG(status.st_mode) ? Entry::Kind::file
                                                   : Entry::Kind::other;
        else if (errno == ENOENT)
            found.kind = Entry::Kind::dangling;  // a link to nothing: an annexed file not fetched, say
        else
            found.kind = Entry::Kind::unreachable;
        entries.push_back(found);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

bool isNifti(const std::string& extension) { return extension == ".nii" || extension == ".nii.gz"; }

bool chosen(const std::vector<std::string>& labels, const std::string& label) {
    return labels.empty() || std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool looksLikeAnImage(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(".nii") != std::string::npos;
}

// Why entry, which looks like an image, is not one to denoise; empty when it is.
std::string whySkipped(const Entry& entry, const std::optional<BidsName>& name, const std::optional<BidsPlace>& place,
                       bool& ofAnotherKind) {
    ofAnotherKind = false;
    if (entry.kind == Entry::Kind::dangling)
        return "it is a link to a file that does not exist (an annexed file not yet fetched?)";
    if (entry.kind == Entry::Kind::unreachable) return "it cannot be looked at (a link out of reach, or one that loops)";
    if (entry.kind != Entry::Kind::file) return "it is not a regular file";
    if (!name)
        return "its name is not in BIDS form (<key>-<value>_..._<suffix>.nii[.gz], each entity once, letters and "
               "digits only)";
    if (!isNifti(name->extension))
        return "its extension is '" + name->extension + "'; BIDS takes .nii or .nii.gz, in lower case";
    if (!place) return "its sub- and ses- entities are not those of its folders";
    ofAnotherKind = !isAnatomicalImage(*name);
    return ofAnotherKind ? "a _" + name->suffix + " file is not an anatomical image to denoise" : std::string();
}

// The anatomical images in root/folder, an anat folder of subject.
void addImagesOf(const std::string& root, const std::string& folder, const std::string& subject,
                 std::vector<AnatomicalImage>& images, std::vector<SkippedImage>& skipped) {
    for (const Entry& entry : entriesOf(root + "/" + folder)) {
        if (entry.folder()) continue;
        const std::string relative = folder + "/" + entry.name;
        const std::optional<BidsName> name = parseBidsName(entry.name);
        // bidsPlace checks that the name's sub- and ses- are its folders'.
        const std::optional<BidsPlace> place = bidsPlace(relative);
        bool ofAnotherKind = false;
        const std::string why = whySkipped(entry, name, place, ofAnotherKind);
        if (why.empty())
            images.push_back({root + "/" + relative, relative, *place, *name});
        else if (looksLikeAnImage(entry.name))
            skipped.push_back({relative, subject, why, ofAnotherKind});
    }
}

}  // namespace

std::vector<std::string> labelledFolders(const std::string& folder, const std::string& key) {
    std::vector<std::string> labels;
    const std::string prefix = key + "-";
    for (const Entry& entry : entriesOf(folder)) {
        if (!entry.folder() || entry.name.rfind(prefix, 0) != 0 || entry.name.size() == prefix.size()) continue;
        const std::string label = entry.name.substr(prefix.size());
        if (std::all_of(label.begin(), label.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            labels.push_back(label);
    }
    return labels;
}

std::vector<AnatomicalImage> findAnatomicalImages(const std::string& root, const std::vector<std::string>& participants,
                                                  const std::vector<std::string>& sessions,
                                                  std::vector<SkippedImage>& skipped) {
    std::vector<AnatomicalImage> images;
    for (const std::string& subject : labelledFolders(root, "sub")) {
        if (!chosen(participants, subject)) continue;
        const std::string subjectFolder = "sub-" + subject;
        // A subject's images outside its sessions have no session to choose by.
        if (sessions.empty()) addImagesOf(root, subjectFolder + "/anat", subject, images, skipped);
        for (const std::string& session : labelledFolders(root + "/" + subjectFolder, "ses"))
            if (chosen(sessions, session))
                addImagesOf(root, subjectFolder + "/ses-" + session + "/anat", subject, images, skipped);
    }
    return images;
}

MaskFound findBrainMask(const std::string& maskRoot, const AnatomicalImage& image) {
    const std::string folder = maskRoot + "/" + image.place.folder();
    struct stat status;
    if (stat(folder.c_str(), &status) != 0 && errno != ENOENT && errno != ENOTDIR)
        return {"", "cannot look in '" + folder + "': " + std::strerror(errno), true};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return {"", "no folder '" + folder + "' in --mask-dir"};
    std::vector<std::string> files;
    std::vector<BidsName> masks;
    std::vector<Entry> entries;
    try {
        entries = entriesOf(folder);
    } catch (const CliError& error) {
        return {"", error.what(), true};
    }
    for (const Entry& entry : entries) {
        const std::optional<BidsName> name = parseBidsName(entry.name);
        if (entry.kind != Entry::Kind::file || !name || name->suffix != "mask" || !isNifti(name->extension)) continue;
        files.push_back(entry.name);
        masks.push_back(*name);
    }
    if (masks.empty()) return {"", "'" + folder + "' holds no mask (..._desc-brain_mask.nii[.gz])"};
    const MaskChoice choice = chooseMask(image.name, masks);
    if (choice.chosen) return {image.place.folder() + "/" + files[*choice.chosen], ""};
    if (!choice.tied.empty()) {
        std::string names;
        for (std::size_t i : choice.tied) names += (names.empty() ? "'" : ", '") + files[i] + "'";
        return {"", "the brain masks " + names + " in '" + folder +
                        "' fit it equally well; keep the one that is its, or give each its own entities", true};
    }
    std::string why;
    for (std::size_t i = 0; i < masks.size() && i < 4; ++i)
        why += (why.empty() ? "" : "; ") + files[i] + ": " + maskMismatch(image.name, masks[i]);
    if (masks.size() > 4) why += "; and " + std::to_string(masks.size() - 4) + " more";
    return {"", "none of the masks in '" + folder + "' is its (" + why + ")"};
}

std::string fileUri(const std::string& absolutePath) {
    std::string uri = "file://";
    for (const unsigned char c : absolutePath) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

std::string datasetLink(const std::string& target, const std::string& derivative) {
    const std::filesystem::path from(derivative), to(target);
    auto a = from.begin(), b = to.begin();
    int shared = 0;
    for (; a != from.end() && b != to.end() && *a == *b; ++a, ++b) ++shared;
    // The root alone is no shared folder: a path up to it says nothing a
    // move would keep.
    if (shared < 2) return fileUri(target);
    const std::string relative = to.lexically_relative(from).string();
    return relative.empty() ? "." : relative;
}

std::string pathOfFileUri(const std::string& uri) {
    const std::string scheme = "file://";
    if (uri.rfind(scheme, 0) != 0) return {};
    std::string path;
    for (std::size_t at = scheme.size(); at < uri.size(); ++at) {
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (uri[at] == '%' && at + 2 < uri.size() && hex(uri[at + 1]) && hex(uri[at + 2])) {
            path += static_cast<char>(std::stoi(uri.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            path += uri[at];
        }
    }
    return path;
}

}  // namespace blocknlm::cli
