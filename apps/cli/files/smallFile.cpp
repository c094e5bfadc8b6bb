#include "apps/cli/files/smallFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "apps/cli/cliError.h"
#include "apps/cli/files/folders.h"
#include "apps/cli/files/uniqueDescriptor.h"

namespace blocknlm::cli {

int openBeneath(int top, const std::string& relative) {
    constexpr std::uint64_t flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (top == AT_FDCWD) return open(relative.c_str(), static_cast<int>(flags));
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long opened = syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how);
    if (opened >= 0 || errno != ENOSYS) return static_cast<int>(opened);
    // No openat2: each folder from top without following a link, and the
    // file itself likewise.
    const std::size_t slash = relative.find_last_of('/');
    if (slash == std::string::npos) return openat(top, relative.c_str(), static_cast<int>(flags) | O_NOFOLLOW);
    UniqueDescriptor folder;
    try {
        folder = openFolderBelow(top, "", relative.substr(0, slash), false);
    } catch (const CliError&) {
        errno = ELOOP;
        return -1;
    }
    if (!folder) {
        errno = ENOENT;
        return -1;
    }
    return openat(folder.get(), relative.c_str() + slash + 1, static_cast<int>(flags) | O_NOFOLLOW);
}

SmallFile readSmallFile(int top, const std::string& relative) {
    SmallFile result;
    const UniqueDescriptor file(openBeneath(top, relative));
    if (!file) {
        const int error = errno;
        if (error == ENOENT) return result;
        if (error == ELOOP || error == EXDEV) {
            result.status = SmallFile::Status::link;
            return result;
        }
        result.status = SmallFile::Status::unreadable;
        result.error = error;
        return result;
    }
    struct stat status;
    if (fstat(file.get(), &status) != 0) {
        result.status = SmallFile::Status::unreadable;
        result.error = errno;
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.status = SmallFile::Status::notRegular;
        return result;
    }
    // The size may grow while it is read: the limit holds for what is read.
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.status = SmallFile::Status::unreadable;
            result.error = errno;
            result.text.clear();
            return result;
        }
        if (got == 0) break;
        if (result.text.size() + static_cast<std::size_t>(got) > smallFileLimit) {
            result.status = SmallFile::Status::tooLarge;
            result.text.clear();
            return result;
        }
        result.text.append(buffer, static_cast<std::size_t>(got));
    }
    result.status = SmallFile::Status::read;
    return result;
}

std::string smallFileProblem(const SmallFile& file) {
    switch (file.status) {
        case SmallFile::Status::link: return "is a link that leads out of the folder, which is not followed";
        case SmallFile::Status::notRegular: return "is not a regular file (a pipe, a device, a socket or a folder)";
        case SmallFile::Status::tooLarge:
            return "is larger than " + std::to_string(smallFileLimit >> 20) + " MiB, far larger than any blocknlm writes";
        case SmallFile::Status::unreadable: return std::string("cannot be read (") + std::strerror(file.error) + ")";
        default: return "is there";
    }
}

}  // namespace blocknlm::cli
