// A thread starter that fails at a chosen start, as pthread_create's EAGAIN
// does under a process or memory limit, for the tests of what a pool, an
// engine or a plug-in call does then.
#pragma once

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include "core/engine/workerPool.h"

namespace blocknlm::testing {

// Starts threads until the start numbered failingStart (0 for the first),
// which throws as pthread_create's EAGAIN does under a process or memory limit.
// Counts the threads whose body has returned.
struct FailingStarter {
    int failingStart;
    int started = 0;
    std::atomic<int> finished{0};

    ThreadStarter starter() {
        return [this](std::function<void()> body) {
            if (started == failingStart)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ++started;
            return std::thread([this, body = std::move(body)] {
                body();
                ++finished;
            });
        };
    }
};

struct StartFailureCase {
    const char* which;  // which start fails
    int threads;
    int failingStart;
};

inline const StartFailureCase startFailures[] = {
    {"the only thread", 2, 0},
    {"the first of four", 5, 0},
    {"after two have started", 5, 2},
    {"the last of four", 5, 3},
};

}  // namespace blocknlm::testing
