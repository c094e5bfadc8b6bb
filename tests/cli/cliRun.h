// Running the blocknlm command in a child process on files in a fresh
// folder, and writing and reading the NIfTI files it works on.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nifti2_io.h>

#include "support/testVolumes.h"

namespace blocknlm::clitest {

using blocknlm::testing::OwnedVolume;
using blocknlm::testing::plainReference;
using blocknlm::testing::referenceResult;
using blocknlm::testing::ricianReference;

struct RunResult {
    int status;  // exit code, or 128 + signal
    std::string output, errors;
};

inline std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs in the child between fork and exec: limits, another user, signals.
using ChildSetup = std::function<void()>;

class Cli : public ::testing::Test {
protected:
    std::string folder;

    void SetUp() override {
        char name[] = "/tmp/blocknlm-cli-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override { removeAll(folder); }

    static void removeAll(const std::string& path) {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) return;
        if (S_ISDIR(status.st_mode)) {
            chmod(path.c_str(), 0700);
            if (DIR* dir = opendir(path.c_str())) {
                while (dirent* entry = readdir(dir))
                    if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
                        removeAll(path + "/" + entry->d_name);
                closedir(dir);
            }
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    // Every entry of the folder, hidden ones included, but for the captured
    // standard streams.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..") &&
                    std::strcmp(entry->d_name, ".stdout") && std::strcmp(entry->d_name, ".stderr"))
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    pid_t start(const std::vector<std::string>& arguments, const ChildSetup& setup = {}) const {
        const std::string out = path(".stdout"), err = path(".stderr");
        const pid_t child = fork();
        if (child == 0) {
            const int outFile = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(outFile, 1);
            dup2(errFile, 2);
            if (setup) setup();
            std::vector<char*> argv{const_cast<char*>(BLOCKNLM_BINARY)};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(BLOCKNLM_BINARY, argv.data());
            _exit(127);
        }
        return child;
    }

    RunResult finish(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readText(path(".stdout")),
                         readText(path(".stderr"))};
        unlink(path(".stdout").c_str());
        unlink(path(".stderr").c_str());
        return result;
    }

    RunResult run(const std::vector<std::string>& arguments, const ChildSetup& setup = {}) {
        return finish(start(arguments, setup));
    }
};

struct NiftiDeleter {
    void operator()(nifti_image* image) const { nifti_image_free(image); }
};
using Nifti = std::unique_ptr<nifti_image, NiftiDeleter>;

template <class T>
void fill(void* data, const std::vector<double>& values) {
    T* out = static_cast<T*>(data);
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<T>(values[i]);
}

// Writes stored values (before scaling) as a NIfTI file of the datatype.
inline Nifti writeNifti(const std::string& file, int datatype, const std::vector<int64_t>& extents,
                        const std::vector<double>& stored, double slope = 0.0, double intercept = 0.0,
                        int niftiType = 1) {
    int64_t dims[8] = {static_cast<int64_t>(extents.size()), 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t d = 0; d < extents.size(); ++d) dims[d + 1] = extents[d];
    Nifti image(nifti_make_new_nim(dims, datatype, 1));
    image->scl_slope = slope;
    image->scl_inter = intercept;
    image->nifti_type = niftiType;
    switch (datatype) {
        case DT_UINT8: fill<uint8_t>(image->data, stored); break;
        case DT_INT8: fill<int8_t>(image->data, stored); break;
        case DT_INT16: fill<int16_t>(image->data, stored); break;
        case DT_UINT16: fill<uint16_t>(image->data, stored); break;
        case DT_INT32: fill<int32_t>(image->data, stored); break;
        case DT_UINT32: fill<uint32_t>(image->data, stored); break;
        case DT_INT64: fill<int64_t>(image->data, stored); break;
        case DT_UINT64: fill<uint64_t>(image->data, stored); break;
        case DT_FLOAT32: fill<float>(image->data, stored); break;
        case DT_FLOAT64: fill<double>(image->data, stored); break;
        default: break;  // complex and colour images: zeros will do
    }
    nifti_set_filenames(image.get(), file.c_str(), 0, 1);
    nifti_image_write(image.get());
    return image;
}

// A single-file NIfTI-1 image written byte by byte, so that a test can give
// it any header, however damaged: float64 samples in the machine's order.
struct RawNifti1 {
    nifti_1_header header{};
    std::vector<double> samples;
    std::string extension;  // bytes between the flag and the samples

    explicit RawNifti1(const std::vector<short>& extents, std::vector<double> values) : samples(std::move(values)) {
        header.sizeof_hdr = 348;
        header.dim[0] = static_cast<short>(extents.size());
        for (int d = 1; d < 8; ++d) header.dim[d] = 1;
        for (std::size_t d = 0; d < extents.size(); ++d) header.dim[d + 1] = extents[d];
        for (float& p : header.pixdim) p = 1.0f;
        header.datatype = DT_FLOAT64;
        header.bitpix = 64;
        header.vox_offset = 352.0f;
        std::memcpy(header.magic, "n+1", 4);
    }
    // The samples start at byte dataAt, whatever the header says.
    void write(const std::string& path, std::size_t dataAt = 352) const {
        std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
        bytes += extension.empty() ? std::string(4, '\0') : std::string("\1\0\0\0", 4) + extension;
        bytes.resize(std::max(bytes.size(), dataAt), '\0');
        bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(double));
        writeText(path, bytes);
    }
};

inline Nifti readNifti(const std::string& file) { return Nifti(nifti_image_read(file.c_str(), 1)); }

inline std::vector<double> samplesOf(const nifti_image& image) {
    std::vector<double> values(static_cast<std::size_t>(image.nvox));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (image.datatype == DT_FLOAT64) values[i] = static_cast<const double*>(image.data)[i];
        else if (image.datatype == DT_FLOAT32) values[i] = static_cast<const float*>(image.data)[i];
        else if (image.datatype == DT_INT16) values[i] = static_cast<const int16_t*>(image.data)[i];
    }
    return values;
}

// The bytes of an uncompressed NIfTI-1 file from its vox_offset on: the
// samples, as stored, without the header and the record of the run.
inline std::string sampleBytes(const std::string& file) {
    const std::string bytes = readText(file);
    float offset = 0.0f;
    if (bytes.size() < 352) return {};
    std::memcpy(&offset, bytes.data() + 108, 4);
    return bytes.substr(static_cast<std::size_t>(offset));
}

// The samples of a float64 .nii file as stored, read without the NIfTI
// library, which would zero the non-finite ones.
inline std::vector<double> rawFloat64Samples(const std::string& file) {
    const std::string bytes = readText(file);
    std::vector<double> values(bytes.size() > 352 ? (bytes.size() - 352) / sizeof(double) : 0);
    float offset = 352.0f;
    if (bytes.size() >= 352) std::memcpy(&offset, bytes.data() + 108, 4);
    values.resize(bytes.size() > offset ? (bytes.size() - static_cast<std::size_t>(offset)) / sizeof(double) : 0);
    std::memcpy(values.data(), bytes.data() + static_cast<std::size_t>(offset), values.size() * sizeof(double));
    return values;
}

}  // namespace blocknlm::clitest
