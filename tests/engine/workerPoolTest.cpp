// A pool that cannot start every thread must stop the ones it started and
// report the error, through the engine as well (the plug-in call's refusal is
// tested with the plug-ins).
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/workerPool.h"
#include "core/engine/plainBlockEngine.h"
#include "support/failingStarter.h"

namespace blocknlm {
namespace {

using testing::FailingStarter;
using testing::startFailures;
using testing::StartFailureCase;

// Without the stop, the started threads would still be waiting for work when
// the exception leaves: the test would end the process (joinable threads
// destroyed) or hang, instead of seeing every started thread finished here.
TEST(WorkerPool, AFailedStartStopsAndJoinsTheStartedThreadsAndPassesTheError) {
    for (const StartFailureCase& c : startFailures) {
        FailingStarter failing{c.failingStart};
        try {
            WorkerPool pool(c.threads, failing.starter());
            ADD_FAILURE() << c.which << ": the pool of " << c.threads << " started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again) << c.which;
        }
        EXPECT_EQ(failing.started, c.failingStart) << c.which;
        EXPECT_EQ(failing.finished.load(), failing.started) << c.which << ": started threads left running";
    }
}

TEST(WorkerPool, AnEngineWhoseThreadsCannotStartThrowsCleanly) {
    for (const StartFailureCase& c : startFailures) {
        FailingStarter failing{c.failingStart};
        EXPECT_THROW(BlockEngine<PlainEstimator>({9, 8, 7}, {2, 1, 1.0}, {}, c.threads, failing.starter()),
                     std::system_error)
            << c.which;
        EXPECT_EQ(failing.finished.load(), failing.started) << c.which << ": started threads left running";
    }
}

}  // namespace
}  // namespace blocknlm
