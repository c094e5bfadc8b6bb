// A pool that cannot start every thread must stop the ones it started and
// report the error, through the engine and the plug-in call as well.
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/mex/pluginCallChecks.h"
#include "core/engine/workerPool.h"
#include "core/engine/plainBlockEngine.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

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
    const char* fault;
    int threads;
    int failingStart;
};

const StartFailureCase startFailures[] = {
    {"fault 18", 2, 0},  // the only thread
    {"fault 18", 5, 0},  // the first of four
    {"fault 18", 5, 2},  // after two have started
    {"fault 18", 5, 3},  // the last
};

// Without the stop, the started threads would still be waiting for work when
// the exception leaves: the test would end the process (joinable threads
// destroyed) or hang, instead of seeing every started thread finished here.
TEST(WorkerPool, AFailedStartStopsAndJoinsTheStartedThreadsAndPassesTheError) {
    for (const StartFailureCase& c : startFailures) {
        FailingStarter failing{c.failingStart};
        try {
            WorkerPool pool(c.threads, failing.starter());
            ADD_FAILURE() << c.fault << ": the pool of " << c.threads << " started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again) << c.fault;
        }
        EXPECT_EQ(failing.started, c.failingStart) << c.fault;
        EXPECT_EQ(failing.finished.load(), failing.started) << c.fault << ": started threads left running";
    }
}

TEST(WorkerPool, AnEngineWhoseThreadsCannotStartThrowsCleanly) {
    for (const StartFailureCase& c : startFailures) {
        FailingStarter failing{c.failingStart};
        EXPECT_THROW(BlockEngine<PlainEstimator>({9, 8, 7}, {2, 1, 1.0}, {}, c.threads, failing.starter()),
                     std::system_error)
            << c.fault;
        EXPECT_EQ(failing.finished.load(), failing.started) << c.fault << ": started threads left running";
    }
}

TEST(WorkerPool, APluginCallWhoseThreadsCannotStartIsRefusedWithWhatToDo) {
    const testing::OwnedVolume input = testing::structuredVolume(9, 8, 7, 1.0, 3);
    for (const StartFailureCase& c : startFailures) {
        CheckedCall call;
        call.extents = {9, 8, 7};
        call.parameters = {2, 1, 1.0};
        call.threads = c.threads;
        std::vector<double> output(input.samples.size());
        FailingStarter failing{c.failingStart};
        const std::optional<CallRefusal> refusal =
            filterCall("kestal", call, PlainEstimator{}, input.samples.data(), output.data(), failing.starter());
        ASSERT_TRUE(refusal) << c.fault;
        EXPECT_EQ(refusal->identifier, "kestal:threads") << c.fault;
        const std::string expected = "the system would not start the " + std::to_string(c.threads) +
                                     " threads asked for (Resource temporarily unavailable); ask for fewer threads, "
                                     "or 1 to filter on the calling thread.";
        EXPECT_EQ(refusal->message, expected) << c.fault;
        EXPECT_EQ(failing.finished.load(), failing.started) << c.fault << ": started threads left running";
    }
}

}  // namespace
}  // namespace blocknlm
