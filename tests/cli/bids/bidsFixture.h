// A tiny BIDS dataset made in the test's folder, and what the tests of
// blocknlm bids and of --output-dir read back: a folder's whole tree with
// every file's bytes, a NIfTI file's samples as stored, and a JSON file.
//
//   ds/dataset_description.json
//   ds/sub-01/anat/sub-01_T1w.nii.gz, sub-01_T1w.json, sub-01_run-2_T1w.nii, sub-01_defacemask.nii.gz
//   ds/sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz, sub-02_ses-1_T2w.nii.gz
//   ds/sub-02/ses-1/dwi/sub-02_ses-1_dwi.nii.gz
//   masks/dataset_description.json
//   masks/sub-01/anat/sub-01_desc-brain_mask.nii.gz   (one subject's mask, for both its runs)
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli/jsonValue.h"
#include "cli/cliRun.h"

namespace blocknlm::clitest {

using blocknlm::cli::JsonValue;

// Every file under root by its path within root, with its bytes; a folder
// by its path and a trailing '/'.
inline void collectTree(const std::string& root, const std::string& below, std::map<std::string, std::string>& tree) {
    DIR* folder = opendir((root + "/" + below).c_str());
    if (!folder) return;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = below.empty() ? name : below + "/" + name;
        struct stat status;
        if (lstat((root + "/" + relative).c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            tree[relative + "/"] = "";
            collectTree(root, relative, tree);
        } else if (S_ISLNK(status.st_mode)) {
            // A link as what it says, never followed (it may lead to a device).
            char target[4096];
            const ssize_t length = readlink((root + "/" + relative).c_str(), target, sizeof target);
            tree[relative] = "link to " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        } else if (!S_ISREG(status.st_mode)) {
            tree[relative] = "not a regular file";  // a FIFO would wait for a writer
        } else {
            tree[relative] = readText(root + "/" + relative);
        }
    }
    closedir(folder);
}

inline std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    collectTree(root, "", tree);
    return tree;
}

// The files of a tree, folders left out.
inline std::vector<std::string> filesOf(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> files;
    for (const auto& [name, bytes] : tree)
        if (name.back() != '/') files.push_back(name);
    return files;
}

// The samples of a NIfTI file (.nii or .nii.gz) as stored, without its
// header and the record of its run, which holds the command line.
inline std::string storedSamples(const std::string& file) {
    const Nifti image = readNifti(file);
    if (!image) return "unreadable " + file;
    return std::string(static_cast<const char*>(image->data), static_cast<std::size_t>(image->nvox) * image->nbyper);
}

inline std::optional<JsonValue> readJson(const std::string& file) { return blocknlm::cli::parseJson(readText(file)); }

// The texts of a JSON array of strings.
inline std::vector<std::string> textsOf(const JsonValue* array) {
    std::vector<std::string> texts;
    if (array)
        for (const JsonValue& item : array->items) texts.push_back(item.kind == JsonValue::Kind::string ? item.text : "?");
    return texts;
}

inline std::string realPathOf(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    const std::string text = real ? real : path;
    std::free(real);
    return text;
}

// The status of the table's row for label, or empty when it has none.
inline std::string rowStatus(const std::string& table, const std::string& label) {
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = table.find('\n', at);
        const std::string line = table.substr(at, end - at);
        if (line.rfind(label + " ", 0) == 0) {
            // file, sigma, strength and seconds, then the status.
            std::size_t column = label.size();
            for (int skip = 0; skip < 3; ++skip) {
                column = line.find_first_not_of(' ', column);
                column = line.find(' ', column);
            }
            return line.substr(line.find_first_not_of(' ', column));
        }
        at = end == std::string::npos ? table.size() : end + 1;
    }
    return {};
}

class BidsDataset : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        for (const char* folder : {"ds", "ds/sub-01", "ds/sub-01/anat", "ds/sub-02", "ds/sub-02/ses-1",
                                   "ds/sub-02/ses-1/anat", "ds/sub-02/ses-1/dwi", "masks", "masks/sub-01",
                                   "masks/sub-01/anat"})
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0) << folder;
        writeText(path("ds/dataset_description.json"), "{\"Name\": \"tiny\", \"BIDSVersion\": \"1.9.0\"}\n");
        writeText(path("ds/sub-01/anat/sub-01_T1w.json"), "{\"RepetitionTime\": 2.3}\n");
        writeText(path("masks/dataset_description.json"),
                  "{\"Name\": \"masks\", \"BIDSVersion\": \"1.9.0\", \"DatasetType\": \"derivative\", "
                  "\"GeneratedBy\": [{\"Name\": \"by hand\"}]}\n");
        // The clean phantom is 0 in the air, so it serves as the brain mask of
        // its noisy twin, on its grid.
        phantom("ds/sub-01/anat/sub-01_T1w.nii.gz", "1", "masks/sub-01/anat/sub-01_desc-brain_mask.nii.gz");
        phantom("ds/sub-01/anat/sub-01_run-2_T1w.nii", "2");
        phantom("ds/sub-01/anat/sub-01_defacemask.nii.gz", "3");
        phantom("ds/sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz", "4");
        phantom("ds/sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz", "5");
        phantom("ds/sub-02/ses-1/dwi/sub-02_ses-1_dwi.nii.gz", "6");
    }

    void phantom(const std::string& name, const std::string& seed, const std::string& clean = "") {
        std::vector<std::string> arguments{"phantom", path(name), "--size", "24,20,16", "--seed", seed};
        if (!clean.empty()) {
            arguments.push_back("--clean");
            arguments.push_back(path(clean));
        }
        ASSERT_EQ(run(arguments).status, 0) << name;
    }

    // blocknlm bids ds OUTPUT participant, then the options.
    RunResult bids(const std::string& output, const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments{"bids", path("ds"), path(output), "participant"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return run(arguments);
    }
};

}  // namespace blocknlm::clitest
