#include "core/engine/workerPool.h"

#include <sched.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace blocknlm {

std::thread startStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

WorkerPool::WorkerPool(int threadCount, const ThreadStarter& startThread)
    : workerCount(threadCount < 1 ? 1 : threadCount) {
    threads.reserve(static_cast<std::size_t>(workerCount - 1));
    try {
        for (int worker = 1; worker < workerCount; ++worker)
            threads.push_back(startThread([this, worker] { workerLoop(worker); }));
    } catch (...) {
        // No destructor runs for a pool whose constructor throws: the threads
        // started so far wait for work and would keep the process waiting on
        // them (or end it, as joinable std::threads destroyed), so they are
        // stopped here and the error goes on to the caller.
        stopAndJoin();
        throw;
    }
}

WorkerPool::~WorkerPool() { stopAndJoin(); }

void WorkerPool::stopAndJoin() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
}

void WorkerPool::runOnAll(const std::function<void(int)>& task) {
    if (workerCount == 1) {
        task(0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentTask = &task;
        running = workerCount - 1;
        ++generation;
    }
    wake.notify_all();
    task(0);
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return running == 0; });
    currentTask = nullptr;
}

void WorkerPool::workerLoop(int worker) {
    unsigned long seen = 0;
    for (;;) {
        const std::function<void(int)>* task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            task = currentTask;
        }
        (*task)(worker);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (--running == 0) finished.notify_one();
        }
    }
}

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
