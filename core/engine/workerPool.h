// A small pool of std::threads that the engine keeps for one filtering call.
// OpenMP is avoided on purpose: MATLAB ships its own OpenMP runtime, and a
// plug-in that brings GCC's can clash with it.
#pragma once

#include "core/availableCores.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace blocknlm {

// Starts a thread that runs body, or throws (std::system_error when the
// system refuses one).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The ThreadStarter of every real run: a std::thread.
std::thread startStdThread(std::function<void()> body);

class WorkerPool {
public:
    // threads >= 1. The calling thread is worker 0, so threads - 1 threads are
    // started, each through startThread; with threads == 1 none is. When a
    // start throws, the threads already started are stopped and joined and the
    // exception passes on, so a failed pool leaves no thread behind.
    explicit WorkerPool(int threads, const ThreadStarter& startThread = startStdThread);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return workerCount; }

    // Runs task(worker) once on every worker and returns when all have
    // returned. The task must not throw.
    void runOnAll(const std::function<void(int worker)>& task);

private:
    void workerLoop(int worker);
    void stopAndJoin();

    int workerCount;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    const std::function<void(int)>* currentTask = nullptr;
    unsigned long generation = 0;
    int running = 0;
    bool stopping = false;
};

}  // namespace blocknlm
