#include "apps/cli/files/outputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "apps/cli/cliError.h"
#include "apps/cli/files/endingSignals.h"

namespace blocknlm::cli {

namespace {

// The private folders a signal handler must remove, by descriptor, so that
// no path length matters and nothing is allocated in the handler; a run
// writes a handful of files at most.
constexpr int pendingSlots = 8;
constexpr std::size_t folderNameCapacity = 32;
struct PendingFolder {
    int parent;
    int folder;
    char name[folderNameCapacity];
};
PendingFolder pendingFolders[pendingSlots];
std::atomic<bool> pendingUsed[pendingSlots];

int registerPending(int parent, int folder, const std::string& name) {
    if (name.size() >= folderNameCapacity) return -1;
    for (int i = 0; i < pendingSlots; ++i) {
        bool expected = false;
        if (pendingUsed[i].compare_exchange_strong(expected, true)) {
            pendingFolders[i].parent = parent;
            pendingFolders[i].folder = folder;
            std::memcpy(pendingFolders[i].name, name.c_str(), name.size() + 1);
            return i;
        }
    }
    return -1;
}

void releasePending(int slot) {
    if (slot >= 0) pendingUsed[slot] = false;
}

// Where the private folders go when not beside their files (--work-dir),
// or -1, and its path for messages and announcements.
int workFolder = -1;
std::string workFolderPath;

// Where a child of a batch tells its parent of its private folders, or -1.
int announcementDescriptor = -1;
constexpr const char* announcementTag = "private-folder ";

// One line, "private-folder DEVICE INODE LENGTH PATH LENGTH NAME", the
// folder and the final name of the file it holds, so that a path or a name
// with any characters, a newline included, comes through whole.
void announce(const std::string& path, const struct stat& folder, const std::string& finalName) {
    if (announcementDescriptor < 0) return;
    const std::string line = announcementTag + std::to_string(folder.st_dev) + " " + std::to_string(folder.st_ino) +
                             " " + std::to_string(path.size()) + " " + path + " " +
                             std::to_string(finalName.size()) + " " + finalName + "\n";
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t wrote = ::write(announcementDescriptor, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // the parent is gone: no one to tell
        done += static_cast<std::size_t>(wrote);
    }
}

struct Announcement {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    std::string finalName;
};

// A length, a space and that many bytes, then terminator, at text[at];
// false when that is not there. at moves past the terminator.
bool readCounted(const std::string& text, std::size_t& at, char terminator, std::string& value) {
    std::size_t length = 0;
    int consumed = 0;
    if (at >= text.size() || std::sscanf(text.c_str() + at, "%zu%n", &length, &consumed) != 1) return false;
    const std::size_t valueAt = at + static_cast<std::size_t>(consumed) + 1;
    if (valueAt > text.size() || text[valueAt - 1] != ' ') return false;
    if (length >= text.size() - valueAt || text[valueAt + length] != terminator) return false;
    value = text.substr(valueAt, length);
    at = valueAt + length + 1;
    return true;
}

// The announcement that starts at text[at], and where the text after it
// starts; false when there is none there.
bool readAnnouncement(const std::string& text, std::size_t at, Announcement& found, std::size_t& end) {
    const std::size_t tagLength = std::strlen(announcementTag);
    if (text.compare(at, tagLength, announcementTag) != 0) return false;
    unsigned long long device = 0, inode = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str() + at + tagLength, "%llu %llu %n", &device, &inode, &consumed) != 2) return false;
    std::size_t next = at + tagLength + static_cast<std::size_t>(consumed);
    std::string path, finalName;
    if (!readCounted(text, next, ' ', path) || !readCounted(text, next, '\n', finalName)) return false;
    found = {static_cast<dev_t>(device), static_cast<ino_t>(inode), path, finalName};
    end = next;
    return true;
}

extern "C" void removePendingAndStop(int signalNumber) {
    const int savedErrno = errno;
    for (int i = 0; i < pendingSlots; ++i)
        if (pendingUsed[i]) {
            unlinkat(pendingFolders[i].folder, "data", 0);
            unlinkat(pendingFolders[i].parent, pendingFolders[i].name, AT_REMOVEDIR);
        }
    errno = savedErrno;
    // The signal is blocked while its handler runs, so raising it here ends
    // the process with its default action as soon as the handler returns.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void outputError(const std::string& path, const std::string& problem) {
    throw CliError(exitOutput, "cannot write '" + path + "': " + problem);
}

bool sameFile(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Moves the private file to its final name; false with errno on failure.
bool moveIntoPlace(int folder, const char* name, int parent, const std::string& finalName, bool replace) {
    if (replace) return renameat(folder, name, parent, finalName.c_str()) == 0;
    if (renameat2(folder, name, parent, finalName.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a hard link refuses an
    // existing name just as well.
    if (linkat(folder, name, parent, finalName.c_str(), 0) != 0) return false;
    unlinkat(folder, name, 0);
    return true;
}

}  // namespace

void removeTemporaryFilesOnSignals() {
    struct sigaction action {};
    action.sa_handler = removePendingAndStop;
    sigfillset(&action.sa_mask);  // no second handler in the middle of the first
    // A signal ignored when the run began stays ignored.
    forEachEndingSignal([&](int signalNumber) { installUnlessIgnored(signalNumber, action); });
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void announcePrivateFoldersOn(int descriptor) { announcementDescriptor = descriptor; }

void placePrivateFoldersIn(int descriptor, const std::string& path) {
    workFolder = descriptor;
    workFolderPath = path;
}

std::string takeAnnouncedPrivateFolders(std::string& text) {
    std::string announcements, rest;
    for (std::size_t at = 0; at < text.size();) {
        Announcement found;
        std::size_t end = 0;
        if (readAnnouncement(text, at, found, end)) {
            announcements += text.substr(at, end - at);
        } else {
            end = std::min(text.find('\n', at), text.size() - 1) + 1;
            rest += text.substr(at, end - at);
        }
        at = end;
    }
    text = rest;
    return announcements;
}

void removeAnnouncedPrivateFolders(const std::string& announcements) {
    Announcement found;
    for (std::size_t at = 0, end = 0; readAnnouncement(announcements, at, found, end); at = end) {
        const UniqueDescriptor parent(open(folderOf(found.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) continue;
        const std::string name = nameOf(found.path);
        const UniqueDescriptor folder(
            openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!folder || fstat(folder.get(), &status) != 0 || status.st_dev != found.device ||
            status.st_ino != found.inode)
            continue;  // gone already, or another folder of that name now
        unlinkat(folder.get(), "data", 0);
        // What --force kept of the file it replaces, the child killed while
        // committing: put back where the final name was left empty, else
        // no longer needed (a second link to it, or the file replaced).
        struct stat kept, final;
        // (Not known for a folder in a work folder: what it kept is left
        // with it for its owner.)
        if (!found.finalName.empty() && fstatat(folder.get(), "previous", &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(kept.st_mode)) {
            if (fstatat(parent.get(), found.finalName.c_str(), &final, AT_SYMLINK_NOFOLLOW) != 0)
                renameat(folder.get(), "previous", parent.get(), found.finalName.c_str());
            else
                unlinkat(folder.get(), "previous", 0);
        }
        // Only an empty folder is removed: one that holds anything else is
        // left for its owner.
        unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    }
}

bool sameDestination(const std::string& first, const std::string& second) {
    struct stat a, b;
    if (stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && sameFile(a, b)) return true;
    const auto canonical = [](const std::string& path) {
        char* folder = realpath(folderOf(path).c_str(), nullptr);
        if (!folder) return path;
        std::string result = std::string(folder) + "/" + nameOf(path);
        std::free(folder);
        return result;
    };
    return canonical(first) == canonical(second);
}

OutputFile::OutputFile(const std::string& path, bool force, const std::vector<std::string>& inputs)
    : final(path), finalName(nameOf(path)), parentPath(folderOf(path)), force(force) {
    struct stat parentStatus;
    if (stat(parentPath.c_str(), &parentStatus) != 0)
        outputError(path, "its folder '" + parentPath + "' " +
                              (errno == ENOENT ? std::string("does not exist") : std::string(": ") + std::strerror(errno)));
    if (!S_ISDIR(parentStatus.st_mode)) outputError(path, "'" + parentPath + "' is not a folder");
    parent = UniqueDescriptor(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) outputError(path, "its folder '" + parentPath + "': " + std::strerror(errno));
    prepare(inputs);
}

OutputFile::OutputFile(int folder, const std::string& name, const std::string& shownPath, bool force,
                       const std::vector<std::string>& inputs)
    : final(shownPath), finalName(name), parentPath(folderOf(shownPath)), force(force) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        outputError(shownPath, "it is no file name");
    parent = UniqueDescriptor(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!parent) outputError(shownPath, std::strerror(errno));
    prepare(inputs);
}

namespace {

// A private folder's name, .blocknlm-XXXXXX, made in parent with mode 0700
// through its descriptor (mkdtemp would look the folder up by its path again).
std::string makePrivateFolder(int parent) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".blocknlm-";
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        if (mkdirat(parent, name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

}  // namespace

void OutputFile::prepare(const std::vector<std::string>& inputs) {
    const std::string& path = final;
    struct stat parentStatus;
    if (fstat(parent.get(), &parentStatus) != 0) outputError(path, std::strerror(errno));
    if (faccessat(parent.get(), ".", W_OK, AT_EACCESS) != 0)
        outputError(path, "its folder '" + parentPath + "' is not writable");

    struct stat linkStatus;
    if (fstatat(parent.get(), finalName.c_str(), &linkStatus, AT_SYMLINK_NOFOLLOW) == 0) {
        struct stat outputStatus;
        const bool reachable = fstatat(parent.get(), finalName.c_str(), &outputStatus, 0) == 0;
        if (reachable && S_ISDIR(outputStatus.st_mode)) outputError(path, "it is a folder");
        if (reachable)
            for (const std::string& input : inputs) {
                struct stat inputStatus;
                if (stat(input.c_str(), &inputStatus) == 0 && sameFile(inputStatus, outputStatus))
                    outputError(path, "it is the input '" + input + "'; choose another output name");
            }
        if (!force) {
            if (!reachable && S_ISLNK(linkStatus.st_mode))
                outputError(path, "it is a link to a file that does not exist; pass --force to replace the link");
            outputError(path, "it already exists; pass --force to overwrite it");
        }
        // In a folder with the sticky bit only the owners may replace a
        // file: found now rather than after the run.
        const uid_t user = geteuid();
        if ((parentStatus.st_mode & S_ISVTX) && user != 0 && linkStatus.st_uid != user && parentStatus.st_uid != user)
            outputError(path, "it belongs to another user, in a folder where only its owner may replace it (the "
                              "sticky bit); choose another name");
    }

    // A short name beside the final one, so that the final rename stays on
    // one file system, and any name that fits the folder fits here too; or
    // in the work folder, which must then be on the same file system.
    home = UniqueDescriptor(fcntl(workFolder >= 0 ? workFolder : parent.get(), F_DUPFD_CLOEXEC, 0));
    if (!home) outputError(path, std::strerror(errno));
    struct stat homeStatus;
    if (workFolder >= 0 && (fstat(home.get(), &homeStatus) != 0 || homeStatus.st_dev != parentStatus.st_dev))
        outputError(path, "the work folder '" + workFolderPath + "' is on another file system than '" + parentPath +
                              "', and a file is renamed into place from it; give a work folder on the outputs' file "
                              "system, or none");
    const std::string homePath = workFolder >= 0 ? workFolderPath : parentPath;
    const SignalsHeld held;
    folderName = makePrivateFolder(home.get());
    if (folderName.empty()) outputError(path, std::string("cannot create a file beside it: ") + std::strerror(errno));
    const auto fail = [&] {
        const int savedErrno = errno;
        unlinkat(home.get(), folderName.c_str(), AT_REMOVEDIR);
        releasePending(slot);
        folderName.clear();
        outputError(path, std::string("cannot create a file beside it: ") + std::strerror(savedErrno));
    };
    folderDescriptor =
        UniqueDescriptor(openat(home.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folderDescriptor) fail();
    slot = registerPending(home.get(), folderDescriptor.get(), folderName);
    struct stat folderStatus;
    if (fstat(folderDescriptor.get(), &folderStatus) == 0)
        announce((homePath == "/" ? std::string("/") : homePath + "/") + folderName, folderStatus,
                 workFolder >= 0 ? std::string() : finalName);
    file = UniqueDescriptor(
        openat(folderDescriptor.get(), privateName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    struct stat fileStatus;
    if (!file || fstat(file.get(), &fileStatus) != 0) {
        if (file) unlinkat(folderDescriptor.get(), privateName, 0);
        fail();
    }
    device = fileStatus.st_dev;
    inode = fileStatus.st_ino;
}

OutputFile::~OutputFile() {
    if (folderName.empty()) return;
    const SignalsHeld held;
    if (!committed) unlinkat(folderDescriptor.get(), privateName, 0);
    if (backedUp && !backupIsTheOriginal) unlinkat(folderDescriptor.get(), backupName, 0);
    if (backedUp && backupIsTheOriginal)
        renameat(folderDescriptor.get(), backupName, parent.get(), finalName.c_str());  // never lose the original
    unlinkat(home.get(), folderName.c_str(), AT_REMOVEDIR);
    releasePending(slot);
}

std::string OutputFile::privatePath() const {
    return (workFolder >= 0 ? workFolderPath : parentPath) + "/" + folderName + "/" + privateName;
}

bool OutputFile::compressed() const { return final.size() > 3 && final.compare(final.size() - 3, 3, ".gz") == 0; }

void OutputFile::writeAll(const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) outputError(final, std::strerror(wrote < 0 ? errno : EIO));
        done += static_cast<std::size_t>(wrote);
    }
    if (fsync(file.get()) != 0) outputError(final, std::strerror(errno));
}

namespace {

// A forced file replaces what is at its name: the replaced file's mode and
// group carry over (and its owner, when root replaces another user's file),
// so that a private result does not become readable by all. A link is
// replaced itself, not its target; nothing carries over from the target.
void takeOverAttributes(int descriptor, int parent, const std::string& finalName) {
    struct stat replaced;
    if (fstatat(parent, finalName.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(replaced.st_mode)) return;
    fchmod(descriptor, replaced.st_mode & 0777);
    const uid_t owner = geteuid() == 0 ? replaced.st_uid : static_cast<uid_t>(-1);
    if (fchown(descriptor, owner, replaced.st_gid) != 0) {
        // Not a member of that group: the file keeps the user's own.
    }
}

// Keeps what is at the final name in the private folder until every file is
// in place: a hard link where the system allows one, else the file itself,
// moved (the name is then empty for a moment, but the data is never gone).
void backUp(int folder, int parent, const std::string& finalName, const char* backupName, bool& backedUp,
            bool& moved) {
    backedUp = linkat(parent, finalName.c_str(), folder, backupName, 0) == 0;
    moved = false;
    if (!backedUp && errno != ENOENT) {
        backedUp = renameat(parent, finalName.c_str(), folder, backupName) == 0;
        moved = backedUp;
    }
}

}  // namespace

// commitTogether, and with goOn the signals let through once every file is
// in place: one that came meanwhile then ends the process as it would have.
// (A friend of OutputFile, declared there.)
void commitFiles(const std::vector<OutputFile*>& files, bool goOn) {
    SignalsHeld held;
    // First, that each private name still holds the very file written: the
    // folder is private, so only the same user could have swapped it.
    for (OutputFile* file : files) {
        struct stat status;
        if (fstatat(file->folderDescriptor.get(), OutputFile::privateName, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_dev != file->device || status.st_ino != file->inode)
            outputError(file->final, "the file written was replaced by another during the run; nothing was written");
    }
    std::size_t done = 0;
    std::string failure;
    for (; done < files.size(); ++done) {
        OutputFile& file = *files[done];
        const int folder = file.folderDescriptor.get(), parent = file.parent.get();
        if (file.force) {
            takeOverAttributes(file.file.get(), parent, file.finalName);
            // The last file needs no copy: nothing after it can fail.
            if (done + 1 < files.size())
                backUp(folder, parent, file.finalName, OutputFile::backupName, file.backedUp,
                       file.backupIsTheOriginal);
        }
        if (!moveIntoPlace(folder, OutputFile::privateName, parent, file.finalName, file.force)) {
            const int savedErrno = errno;
            if (file.backedUp && file.backupIsTheOriginal)
                renameat(folder, OutputFile::backupName, parent, file.finalName.c_str());
            else if (file.backedUp)
                unlinkat(folder, OutputFile::backupName, 0);
            file.backedUp = false;
            failure = "cannot write '" + file.final + "': " +
                      (savedErrno == EEXIST ? std::string("it appeared during the run; pass --force to overwrite it")
                                            : std::string(std::strerror(savedErrno)));
            break;
        }
        file.committed = true;
    }
    if (done == files.size()) {
        if (goOn) {
            for (OutputFile* file : files) {
                if (file->backedUp) unlinkat(file->folderDescriptor.get(), OutputFile::backupName, 0);
                file->backedUp = false;
                fsync(file->parent.get());
            }
            return;
        }
        if (const int late = held.discardPending())
            std::fprintf(stderr, "blocknlm: %s arrived once every file was complete; nothing was undone\n",
                         strsignal(late));
        for (OutputFile* file : files) {
            if (file->backedUp) unlinkat(file->folderDescriptor.get(), OutputFile::backupName, 0);
            file->backedUp = false;
            // The new name itself lasts only once its folder is on disk.
            fsync(file->parent.get());
        }
        // The run has succeeded: a signal from now on changes nothing, so it
        // waits until the process has ended with 0.
        held.keep();
        return;
    }
    // Take back what was moved, newest first.
    std::vector<std::string> kept;
    for (std::size_t i = done; i-- > 0;) {
        OutputFile& file = *files[i];
        const int folder = file.folderDescriptor.get(), parent = file.parent.get();
        struct stat status;
        bool undone = false;
        if (fstatat(parent, file.finalName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == file.device &&
            status.st_ino == file.inode) {
            if (file.backedUp)
                undone = renameat(folder, OutputFile::backupName, parent, file.finalName.c_str()) == 0;
            else
                undone = unlinkat(parent, file.finalName.c_str(), 0) == 0;
        }
        if (undone) file.backedUp = false;
        else kept.push_back(file.final);
    }
    if (kept.empty())
        throw CliError(exitOutput, failure + (files.size() > 1 ? "; no other file was written either" : ""));
    std::string list;
    for (const std::string& name : kept) list += (list.empty() ? "'" : ", '") + name + "'";
    throw CliError(exitOutput, failure + "; but " + list + " was written and could not be taken back");
}

void commitTogether(const std::vector<OutputFile*>& files) { commitFiles(files, false); }

void commitAndGoOn(const std::vector<OutputFile*>& files) { commitFiles(files, true); }

}  // namespace blocknlm::cli
