#include "cli/outputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/cliError.h"

namespace blocknlm::cli {

namespace {

// The temporary files a signal handler must remove. Fixed storage, because
// a handler may not allocate; a run writes at most an image and a preview.
constexpr int pendingSlots = 8;
constexpr std::size_t pathCapacity = 4096;
char pendingPaths[pendingSlots][pathCapacity];
std::atomic<bool> pendingUsed[pendingSlots];

int registerPending(const std::string& path) {
    if (path.size() >= pathCapacity) return -1;
    for (int i = 0; i < pendingSlots; ++i) {
        bool expected = false;
        if (pendingUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
            return i;
        }
    }
    return -1;
}

void releasePending(int slot) {
    if (slot >= 0) pendingUsed[slot] = false;
}

extern "C" void removePendingAndStop(int signalNumber) {
    for (int i = 0; i < pendingSlots; ++i)
        if (pendingUsed[i]) unlink(pendingPaths[i]);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string extensionOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const char* extension : {".nii.gz", ".nii", ".png"})
        if (name.size() > std::strlen(extension) &&
            name.compare(name.size() - std::strlen(extension), std::string::npos, extension) == 0)
            return extension;
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

[[noreturn]] void outputError(const std::string& path, const std::string& problem) {
    throw CliError(exitOutput, "cannot write '" + path + "': " + problem);
}

}  // namespace

void removeTemporaryFilesOnSignals() {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) std::signal(signalNumber, removePendingAndStop);
}

OutputFile::OutputFile(const std::string& path, bool force, const std::vector<std::string>& inputs) : final(path) {
    const std::string folder = folderOf(path);
    struct stat folderStatus;
    if (stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode))
        outputError(path, "its folder '" + folder + "' does not exist");
    if (access(folder.c_str(), W_OK) != 0) outputError(path, "its folder '" + folder + "' is not writable");

    struct stat outputStatus;
    if (stat(path.c_str(), &outputStatus) == 0) {
        if (S_ISDIR(outputStatus.st_mode)) outputError(path, "it is a folder");
        for (const std::string& input : inputs) {
            struct stat inputStatus;
            if (stat(input.c_str(), &inputStatus) == 0 && inputStatus.st_dev == outputStatus.st_dev &&
                inputStatus.st_ino == outputStatus.st_ino)
                outputError(path, "it is the input '" + input + "'; choose another output name");
        }
        if (!force) outputError(path, "it already exists; pass --force to overwrite it");
    }

    // A hidden name in the same folder, so that the final rename stays on one
    // file system and is atomic.
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string extension = extensionOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + "." + name + ".partial-" + std::to_string(getpid()) + "-" +
                                      std::to_string(attempt) + extension;
        const int descriptor = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (descriptor >= 0) {
            close(descriptor);
            temporary = candidate;
            slot = registerPending(temporary);
            return;
        }
        if (errno != EEXIST) outputError(path, std::string("cannot create a file beside it: ") + std::strerror(errno));
    }
    outputError(path, "cannot create a temporary file beside it");
}

OutputFile::~OutputFile() {
    if (!committed && !temporary.empty()) unlink(temporary.c_str());
    releasePending(slot);
}

void OutputFile::commit() {
    if (std::rename(temporary.c_str(), final.c_str()) != 0) outputError(final, std::strerror(errno));
    committed = true;
}

}  // namespace blocknlm::cli
