#include "core/engine/workerPool.h"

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

}  // namespace blocknlm
