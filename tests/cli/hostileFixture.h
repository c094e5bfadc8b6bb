// The fixture of the tests that use the command line as a careless or
// hostile user would: a small input in a fresh folder, a run as another
// user, and a table of refusals that must leave the folder as it was.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"

namespace blocknlm::clitest {

inline constexpr int nx = 8, ny = 7, nz = 6;

inline OwnedVolume sampleVolume() { return blocknlm::testing::structuredVolume(nx, ny, nz, 1.0, 71); }

// Runs a child as the unprivileged user "nobody" when the tests run as root,
// so that permissions and process limits apply to it.
inline void becomeUnprivileged() {
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(126);
    // A checkout under a private folder (root's home) is out of that user's reach.
    if (access(BLOCKNLM_BINARY, X_OK) != 0) _exit(126);
}

struct Refusal {
    const char* name;                    // what is given and why it is refused
    std::vector<std::string> arguments;  // "@name" stands for a file in the test's folder
    int status;
    const char* messagePart;
};

class Hostile : public Cli {
protected:
    // Waits, for a few seconds at most, until a run has made its private
    // folder in where (the test's folder when empty).
    bool waitForPrivateFolder(const std::string& where = "") const {
        for (int wait = 0; wait < 20000; ++wait) {
            for (const std::string& name : entriesOf(where.empty() ? folder : where))
                if (name.rfind(".blocknlm-", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    static std::vector<std::string> entriesOf(const std::string& where) {
        std::vector<std::string> names;
        if (DIR* dir = opendir(where.c_str())) {
            while (dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }
    // "@name" stands for a file in the test's folder.
    std::vector<std::string> expanded(const std::vector<std::string>& arguments) const {
        std::vector<std::string> result;
        for (const std::string& a : arguments) result.push_back(!a.empty() && a[0] == '@' ? path(a.substr(1)) : a);
        return result;
    }
    // Each refusal exits with its status, says why, and leaves the folder as it was.
    void expectRefusals(const std::vector<Refusal>& cases) {
        const std::vector<std::string> before = files();
        for (const Refusal& c : cases) {
            const RunResult result = run(expanded(c.arguments));
            EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
            EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
            EXPECT_EQ(files(), before) << c.name;
        }
    }
    void SetUp() override {
        Cli::SetUp();
        volume = sampleVolume();
        writeNifti(path("in.nii"), DT_FLOAT64, {nx, ny, nz}, volume.samples);
    }
    OwnedVolume volume;
    std::vector<std::string> leftovers(const std::vector<std::string>& expected) {
        std::vector<std::string> extra;
        for (const std::string& name : files())
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
        return extra;
    }
};

}  // namespace blocknlm::clitest
