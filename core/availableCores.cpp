#include "core/availableCores.h"

#include <sched.h>

#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace blocknlm {

namespace {

// cgroup v2 "cpu.max" holds "QUOTA PERIOD" or "max PERIOD"; v1 splits them
// into two files. Returns 0 where no quota applies.
int cgroupQuotaCores() {
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0.0;
    if (v2 >> quota >> period) {
        if (quota == "max" || period <= 0.0) return 0;
        return static_cast<int>(std::ceil(std::stod(quota) / period));
    }
    std::ifstream v1Quota("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream v1Period("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double quotaMicroseconds = 0.0;
    if (v1Quota >> quotaMicroseconds && v1Period >> period && quotaMicroseconds > 0.0 && period > 0.0)
        return static_cast<int>(std::ceil(quotaMicroseconds / period));
    return 0;
}

}  // namespace

int availableCores() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    try {
        const int quota = cgroupQuotaCores();
        if (quota > 0 && quota < cores) cores = quota;
    } catch (const std::exception&) {
        // An unreadable quota file leaves the affinity count in force.
    }
    return cores < 1 ? 1 : cores;
}

}  // namespace blocknlm
