#include "core/memoryBudget.h"

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/saturatingArithmetic.h"

namespace blocknlm {

namespace {

// Estimates saturate rather than wrap.
std::uint64_t times(std::uint64_t a, std::uint64_t b) { return saturatingProduct(a, b); }

// The first word of a file as a whole number; nullopt for a missing file or
// for a word such as "max" (no limit).
std::optional<std::uint64_t> readNumber(const std::string& path) {
    std::ifstream file(path);
    std::string word;
    if (!(file >> word)) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> memAvailable(const std::string& root) {
    std::ifstream meminfo(root + "/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kibibytes = 0;
        if (fields >> name >> kibibytes && name == "MemAvailable:") return times(kibibytes, 1024);
    }
    return std::nullopt;
}

// The process's cgroup paths from /proc/self/cgroup: "0::/path" names the v2
// group, "N:memory:/path" (controllers separated by commas) the v1 memory group.
struct CgroupPaths {
    std::optional<std::string> unified;
    std::optional<std::string> memory;
};

CgroupPaths cgroupPaths(const std::string& root) {
    CgroupPaths paths;
    std::ifstream cgroups(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) paths.unified = path;
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "memory") paths.memory = path;
    }
    return paths;
}

// Lowers available to the headroom (limit - usage) of the group at path and
// of each ancestor up to the mount's root, wherever one has a limit: a parent's
// limit binds its children too. Inside a container the path often names a
// group outside the mount; its missing directories are passed over.
void applyGroupLimits(std::optional<std::uint64_t>& available, const std::string& mount, std::string path,
                      const char* limitFile, const char* usageFile) {
    for (;;) {
        const std::string directory = mount + (path == "/" ? "" : path) + "/";
        if (const std::optional<std::uint64_t> limit = readNumber(directory + limitFile)) {
            const std::uint64_t usage = readNumber(directory + usageFile).value_or(0);
            const std::uint64_t headroom = usage < *limit ? *limit - usage : 0;
            if (!available || headroom < *available) available = headroom;
        }
        if (path.empty() || path == "/") return;
        const auto slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

}  // namespace

std::optional<std::uint64_t> availableMemoryBytesUnder(const std::string& root) {
    std::optional<std::uint64_t> available = memAvailable(root);
    const CgroupPaths paths = cgroupPaths(root);
    if (paths.unified)
        applyGroupLimits(available, root + "/sys/fs/cgroup", *paths.unified, "memory.max", "memory.current");
    if (paths.memory)
        applyGroupLimits(available, root + "/sys/fs/cgroup/memory", *paths.memory, "memory.limit_in_bytes",
                         "memory.usage_in_bytes");
    return available;
}

namespace {

// The address space the process may still map under its own limit
// (RLIMIT_AS, as `ulimit -v` sets it): the limit less what is mapped now.
// nullopt when no such limit is set.
std::optional<std::uint64_t> addressSpaceRoom() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::ifstream status("/proc/self/status");
    std::string line;
    std::uint64_t mappedKibibytes = 0;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name && name == "VmSize:") fields >> mappedKibibytes;
    }
    const std::uint64_t mapped = times(mappedKibibytes, 1024);
    const std::uint64_t ceiling = static_cast<std::uint64_t>(limit.rlim_cur);
    return mapped < ceiling ? ceiling - mapped : 0;
}

}  // namespace

std::optional<std::uint64_t> availableMemoryBytes() {
    std::optional<std::uint64_t> available = availableMemoryBytesUnder("");
    if (const std::optional<std::uint64_t> room = addressSpaceRoom())
        if (!available || *room < *available) available = room;
    return available;
}

std::string memorySizeText(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Three significant digits: 6.95, 51.2, 512.
    const int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, units[unit]);
    return text;
}

}  // namespace blocknlm
