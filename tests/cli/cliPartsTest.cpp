// The command line's parts on their own: the output files' commit, the
// NIfTI reader on files from another writer, the progress line.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli/cliError.h"
#include "apps/cli/nifti/niftiImage.h"
#include "apps/cli/files/outputFile.h"
#include "apps/cli/progressBar.h"
#include "cli/cliRun.h"

namespace blocknlm::cli {
namespace {

using clitest::readText;
using clitest::writeText;

class OutputFiles : public ::testing::Test {
protected:
    std::string folder;
    void SetUp() override {
        char name[] = "/tmp/blocknlm-output-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override {
        for (const std::string& name : entries()) {
            const std::string full = path(name);
            if (rmdir(full.c_str()) != 0) unlink(full.c_str());
        }
        rmdir(folder.c_str());
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }
};

// Commits that must fail, and what each leaves behind.
TEST_F(OutputFiles, ACommitThatCannotBeSafeWritesNothing) {
    struct Case {
        const char* name;
        bool force;
        std::function<void(const OutputFile&, const std::string& final)> meddle;
        const char* messagePart;
        const char* finalContent;  // what the final name holds afterwards, or null for nothing
    };
    const std::string victim = path("victim.txt");
    const Case cases[] = {
        {"the private file swapped for a link", false,
         [&](const OutputFile& file, const std::string&) {
             ASSERT_EQ(unlink(file.privatePath().c_str()), 0);
             ASSERT_EQ(symlink(victim.c_str(), file.privatePath().c_str()), 0);
         },
         "replaced by another", nullptr},
        {"OUTPUT made by another run during this one", false,
         [&](const OutputFile&, const std::string& final) { writeText(final, "another run's"); },
         "appeared during the run; pass --force", "another run's"},
    };
    for (const Case& c : cases) {
        writeText(victim, "precious");
        const std::string final = path("out.nii");
        {
            OutputFile file(final, c.force, {});
            file.writeAll(bytes("new data"));
            c.meddle(file, final);
            try {
                commitTogether({&file});
                ADD_FAILURE() << c.name << ": committed";
            } catch (const CliError& error) {
                EXPECT_EQ(error.code, exitOutput) << c.name;
                EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos) << c.name << ": " << error.what();
            }
        }
        EXPECT_EQ(readText(victim), "precious") << c.name;
        struct stat status;
        if (c.finalContent) EXPECT_EQ(readText(final), c.finalContent) << c.name;
        else EXPECT_NE(lstat(final.c_str(), &status), 0) << c.name;
        unlink(final.c_str());
        EXPECT_EQ(entries(), std::vector<std::string>{"victim.txt"}) << c.name;
    }
}

TEST_F(OutputFiles, ThePrivateCopyIsOutOfOtherUsersReach) {
    OutputFile file(path("out.nii.gz"), false, {});
    struct stat status;
    const std::string privateFolder = file.privatePath().substr(0, file.privatePath().find_last_of('/'));
    ASSERT_EQ(lstat(privateFolder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_TRUE(file.compressed());
}

// When the second file cannot be committed, the first is taken back, and a
// file it replaced is restored.
TEST_F(OutputFiles, FilesAreCommittedTogetherOrNotAtAll) {
    for (bool existed : {false, true}) {
        const std::string image = path("out.nii"), picture = path("look.png");
        if (existed) writeText(image, "the previous result");
        {
            OutputFile first(image, true, {});
            OutputFile second(picture, true, {});
            first.writeAll(bytes("new image"));
            second.writeAll(bytes("new picture"));
            // A folder with content cannot be replaced by a file.
            ASSERT_EQ(mkdir(picture.c_str(), 0700), 0);
            writeText(picture + "/keep", "x");
            try {
                commitTogether({&first, &second});
                ADD_FAILURE() << "committed";
            } catch (const CliError& error) {
                EXPECT_EQ(error.code, exitOutput);
                EXPECT_NE(std::string(error.what()).find("'" + picture + "'"), std::string::npos) << error.what();
                EXPECT_NE(std::string(error.what()).find("no other file was written either"), std::string::npos)
                    << error.what();
            }
        }
        struct stat status;
        if (existed) EXPECT_EQ(readText(image), "the previous result");
        else EXPECT_NE(lstat(image.c_str(), &status), 0);
        unlink((picture + "/keep").c_str());
        rmdir(picture.c_str());
        unlink(image.c_str());
        EXPECT_TRUE(entries().empty()) << entries().front();
    }
}

// Where no hard link to the replaced file may be made (another user's file,
// with the kernel's protected hard links), the replaced file is moved aside
// instead, and comes back when a later file fails.
TEST_F(OutputFiles, AReplacedFileComesBackEvenWithoutAHardLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user on root's file";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string image = path("out.nii"), picture = path("look.png");
    writeText(image, "root's previous result");
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        try {
            OutputFile first(image, true, {});
            OutputFile second(picture, true, {});
            first.writeAll(bytes("new image"));
            second.writeAll(bytes("new picture"));
            if (mkdir(picture.c_str(), 0700) != 0) _exit(3);
            writeText(picture + "/keep", "x");
            commitTogether({&first, &second});
        } catch (const CliError& error) {
            _exit(std::string(error.what()).find("no other file was written either") == std::string::npos ? 4 : 0);
        }
        _exit(5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readText(image), "root's previous result");
    unlink((picture + "/keep").c_str());
    rmdir(picture.c_str());
    unlink(image.c_str());
    EXPECT_TRUE(entries().empty());
}

// NIfTI-2 and NIfTI-1 as nibabel writes them, in both byte orders, with
// extensions, 2-D to 4-D.
TEST(NiftiReader, ReadsFilesWrittenByNibabel) {
    struct Case {
        const char* file;
        std::array<int, 3> extents;
        int volumes;
        double slope, intercept;
    };
    const Case cases[] = {
        {"nibabel-nifti2-3d-le-float32.nii", {7, 6, 5}, 1, 1.0, 0.0},
        {"nibabel-nifti2-4d-be-int16.nii.gz", {7, 6, 5}, 3, 0.5, 1.0},
        {"nibabel-nifti2-2d-be-float64.nii", {9, 8, 1}, 1, 1.0, 0.0},
        {"nibabel-nifti1-3d-be-int16.nii.gz", {7, 6, 5}, 1, 2.0, -3.0},
    };
    for (const Case& c : cases) {
        const Image image = readImage(std::string(FIXTURES) + "/" + c.file);
        EXPECT_EQ(image.extents, c.extents) << c.file;
        EXPECT_EQ(image.volumeCount, c.volumes) << c.file;
        ASSERT_EQ(image.samples.size(), static_cast<std::size_t>(image.sampleCount())) << c.file;
        std::size_t i = 0, wrong = 0;
        for (int t = 0; t < c.volumes; ++t)
            for (int z = 0; z < c.extents[2]; ++z)
                for (int y = 0; y < c.extents[1]; ++y)
                    for (int x = 0; x < c.extents[0]; ++x, ++i) {
                        const double stored = 10 + (7 * x + 13 * y + 29 * z + 31 * t) % 17;
                        if (image.samples[i] != stored * c.slope + c.intercept) ++wrong;
                    }
        EXPECT_EQ(wrong, 0u) << c.file;
        const double affine[3][4] = {{0.9, 0, 0, -3.0}, {0, 1.1, 0, 4.5}, {0, 0, 2.5, -6.25}};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(image.header->sto_xyz.m[r][k], affine[r][k], 1e-6) << c.file;
        EXPECT_NEAR(image.spacing[0], 0.9, 1e-6) << c.file;
    }
}

// Each redraw clears what a longer line before it left.
TEST(ProgressLine, ClearsToTheEndOfTheLine) {
    char name[] = "/tmp/blocknlm-progress-XXXXXX";
    const int file = mkstemp(name);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(file, 2);
    {
        ProgressBar bar(true, "denoising", 100);
        bar.update(50);
        bar.finish();
    }
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    const std::string text = readText(name);
    unlink(name);
    std::size_t lines = 0;
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1), ++lines) {
        const std::size_t end = text.find_first_of("\r\n", at + 1);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_EQ(line.substr(line.size() - 3), "\033[K") << line;
    }
    EXPECT_EQ(lines, 2u) << text;
}

}  // namespace
}  // namespace blocknlm::cli
