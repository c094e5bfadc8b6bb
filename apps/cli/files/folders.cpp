#include "apps/cli/files/folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "apps/cli/cliError.h"

namespace blocknlm::cli {

void makeFolders(const std::string& path, const std::string& what) {
    const auto fail = [&](const std::string& problem) {
        throw CliError(exitOutput, "cannot make " + what + " '" + path + "': " + problem);
    };
    // Each folder from the top, as typed, so that the message names it so.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        const std::string last = folder.substr(folder.find_last_of('/') + 1);
        if (!last.empty() && last != "." && last != "..") {
            if (mkdir(folder.c_str(), 0777) != 0) {
                const int error = errno;
                struct stat status;
                if (error != EEXIST) fail("'" + folder + "' cannot be made (" + std::strerror(error) + ")");
                if (stat(folder.c_str(), &status) != 0)
                    fail("'" + folder + "' is a link to nothing (" + std::strerror(errno) + ")");
                if (!S_ISDIR(status.st_mode)) fail("'" + folder + "' exists and is not a folder");
            }
        }
        if (end == std::string::npos) break;
    }
}

UniqueDescriptor openNamedFolder(const std::string& path, const std::string& what, bool make) {
    if (make) makeFolders(path, what);
    UniqueDescriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder one may write in but not read (a drop box, mode 0733) is held
    // all the same, as a path: it serves every *at call but the folder's sync.
    if (!folder && errno == EACCES) folder = UniqueDescriptor(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        throw CliError(exitOutput, "cannot open " + what + " '" + path + "': " +
                                       (errno == ENOTDIR ? std::string("it is not a folder") : std::strerror(errno)));
    return folder;
}

UniqueDescriptor openFolderBelow(int top, const std::string& shownTop, const std::string& relative, bool make) {
    UniqueDescriptor current(fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!current) throw CliError(exitOutput, "cannot open '" + shownTop + "': " + std::strerror(errno));
    std::string shown = shownTop;
    for (std::size_t start = 0; start < relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string component = relative.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        shown += "/" + component;
        const auto fail = [&](const std::string& problem) {
            throw CliError(exitOutput, "cannot write in '" + shown + "': " + problem);
        };
        if (component == "..") fail("it leads out of '" + shownTop + "'");
        if (make && mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST)
            fail(std::string("it cannot be made (") + std::strerror(errno) + ")");
        UniqueDescriptor next(
            openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == EACCES)
            next = UniqueDescriptor(
                openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int error = errno;
            if (error == ENOENT && !make) return {};
            struct stat status;
            const bool link = fstatat(current.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(status.st_mode);
            if (link || error == ELOOP)
                fail("it is a link, and no link below '" + shownTop + "' is followed, lest another user redirect "
                     "the outputs; make it a folder, or name the folder it leads to");
            if (error == ENOTDIR) fail("it exists and is not a folder");
            fail(std::strerror(error));
        }
        current = std::move(next);
    }
    return current;
}

std::string resolvedPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    std::string resolved = (error ? absolute : canonical).string();
    while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
    return resolved;
}

bool isWithin(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

std::string pathBelow(const std::string& path, const std::string& folder) {
    if (path == folder || !isWithin(path, folder)) return {};
    return path.substr(folder == "/" ? 1 : folder.size() + 1);
}

}  // namespace blocknlm::cli
