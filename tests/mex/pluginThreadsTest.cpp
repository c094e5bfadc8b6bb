// A plug-in call whose threads cannot all start is refused with what to do,
// and leaves no thread running.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/plainEstimator.h"
#include "hosts/mex/pluginCallChecks.h"
#include "support/failingStarter.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using testing::FailingStarter;
using testing::startFailures;
using testing::StartFailureCase;

TEST(PluginThreads, ACallWhoseThreadsCannotStartIsRefusedWithWhatToDo) {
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
        ASSERT_TRUE(refusal) << c.which;
        EXPECT_EQ(refusal->identifier, "kestal:threads") << c.which;
        const std::string expected = "the system would not start the " + std::to_string(c.threads) +
                                     " threads asked for (Resource temporarily unavailable); ask for fewer threads, "
                                     "or 1 to filter on the calling thread.";
        EXPECT_EQ(refusal->message, expected) << c.which;
        EXPECT_EQ(failing.finished.load(), failing.started) << c.which << ": started threads left running";
    }
}

}  // namespace
}  // namespace blocknlm
