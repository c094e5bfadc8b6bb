#include "apps/cli/files/smallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/cli/files/uniqueDescriptor.h"

namespace blocknlm::cli {

SmallFile readSmallFile(int folder, const std::string& name) {
    SmallFile result;
    const UniqueDescriptor file(
        openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        struct stat status;
        if (error == ENOENT) return result;
        if (error == ELOOP ||
            (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))) {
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
        case SmallFile::Status::link: return "is a link, which is not followed";
        case SmallFile::Status::notRegular: return "is not a regular file (a pipe, a device, a socket or a folder)";
        case SmallFile::Status::tooLarge:
            return "is larger than " + std::to_string(smallFileLimit >> 20) + " MiB, far larger than any blocknlm writes";
        case SmallFile::Status::unreadable: return std::string("cannot be read (") + std::strerror(file.error) + ")";
        default: return "is there";
    }
}

}  // namespace blocknlm::cli
