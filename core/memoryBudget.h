// The memory the process may still have, which a run's plan
// (core/run/runPlan.h) and the plug-ins compare with what they need before
// allocating anything, so that a run too large for the machine is refused
// with a message instead of being killed. What the engines need is
// core/engine/engineMemory.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>


namespace blocknlm {

// The memory this process may still allocate: MemAvailable from /proc/meminfo, further bounded by a
// cgroup v2 memory.max (minus memory.current) or v1 limit where one is set, and by the address space
// the process may still map under its RLIMIT_AS (`ulimit -v`). nullopt when unknown.
std::optional<std::uint64_t> availableMemoryBytes();

// availableMemoryBytes() with every file read below root instead of "/":
// root + "/proc/meminfo", root + "/proc/self/cgroup", root + "/sys/fs/cgroup/...".
// The limits of the process's cgroup and of each of its ancestors apply.
std::optional<std::uint64_t> availableMemoryBytesUnder(const std::string& root);

// A byte count for a message, to three significant digits: "6.95 GiB",
// "512 MiB", "40 KiB", "12 bytes".
std::string memorySizeText(std::uint64_t bytes);

}  // namespace blocknlm
