#include "apps/cli/fileBatch.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <iterator>
#include <map>

#include "apps/cli/cliError.h"
#include "apps/cli/endingSignals.h"

namespace blocknlm::cli {

std::string denoisedName(const std::string& input, const std::string& outputDir) {
    std::string name = input.substr(input.find_last_of('/') == std::string::npos ? 0 : input.find_last_of('/') + 1);
    for (const char* extension : {".nii.gz", ".nii"})
        if (name.size() > std::string(extension).size() &&
            name.compare(name.size() - std::string(extension).size(), std::string::npos, extension) == 0) {
            name.resize(name.size() - std::string(extension).size());
            break;
        }
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = name.find('_', start);
        parts.push_back(name.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The suffix, where there is one: a last part without '-' after parts
    // that are all key-value entities.
    bool entities = parts.size() > 1;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) entities = entities && parts[i].find('-') != std::string::npos;
    std::string suffix;
    if (entities && parts.back().find('-') == std::string::npos) {
        suffix = "_" + parts.back();
        parts.pop_back();
    }
    std::string stem;
    for (const std::string& part : parts)
        if (part.rfind("desc-", 0) != 0) stem += (stem.empty() ? "" : "_") + part;
    std::string folder = outputDir;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + stem + "_desc-denoised" + suffix + ".nii.gz";
}

namespace {

// The running children, for the signal handler to pass a signal on to.
constexpr int childSlots = 1024;
volatile pid_t childPids[childSlots];
volatile sig_atomic_t forwardedSignal = 0;
constexpr int forwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void passOn(int signal) {
    forwardedSignal = signal;
    for (int i = 0; i < childSlots; ++i)
        if (childPids[i] > 0) kill(childPids[i], signal);
}

struct Child {
    int index = 0;
    int messages = -1, result = -1;  // read ends
    ChildOutcome outcome;
};

// Reads what is there; false at the end of the stream.
bool drain(int& descriptor, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < sizeof buffer) return true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        close(descriptor);
        descriptor = -1;
        return false;
    }
}

}  // namespace

void runInChildren(int count, int concurrency, const std::function<int(int, int)>& job,
                   const std::function<void(int, const ChildOutcome&)>& done, const std::function<void(int)>& started) {
    std::map<pid_t, Child> running;
    int next = 0;
    concurrency = std::max(1, std::min(concurrency, childSlots));
    std::fflush(nullptr);
    for (int i = 0; i < childSlots; ++i) childPids[i] = 0;
    forwardedSignal = 0;
    struct sigaction passing {}, previous[std::size(forwardedSignals)];
    passing.sa_handler = passOn;
    sigfillset(&passing.sa_mask);
    // A signal ignored when the run began (nohup) is not passed on: it stays
    // ignored, here and in the children.
    for (std::size_t i = 0; i < std::size(forwardedSignals); ++i)
        installUnlessIgnored(forwardedSignals[i], passing, &previous[i]);
    const auto restoreHandlers = [&] {
        for (std::size_t i = 0; i < std::size(forwardedSignals); ++i) sigaction(forwardedSignals[i], &previous[i], nullptr);
    };
    while ((next < count && forwardedSignal == 0) || !running.empty()) {
        while (next < count && forwardedSignal == 0 && static_cast<int>(running.size()) < concurrency) {
            int messages[2], result[2];
            if (pipe(messages) != 0 || pipe(result) != 0)
                throw CliError(exitOutOfMemory, "cannot start a run for the next file: no pipe can be made");
            const pid_t child = fork();
            if (child < 0) throw CliError(exitOutOfMemory, "cannot start a run for the next file: fork failed");
            if (child == 0) {
                restoreHandlers();  // the child cleans up its own files
                close(messages[0]);
                close(result[0]);
                dup2(messages[1], STDERR_FILENO);
                close(messages[1]);
                const int status = job(next, result[1]);
                std::fflush(nullptr);
                _exit(status);
            }
            close(messages[1]);
            close(result[1]);
            if (started) started(next);
            for (int i = 0; i < childSlots; ++i)
                if (childPids[i] == 0) {
                    childPids[i] = child;
                    break;
                }
            // A signal that came between the fork and the slot.
            if (forwardedSignal != 0) kill(child, forwardedSignal);
            Child& entry = running[child];
            entry.index = next++;
            entry.messages = messages[0];
            entry.result = result[0];
        }
        // Read until every running child's streams end, then reap it.
        std::vector<pollfd> watched;
        for (auto& [pid, child] : running)
            for (int descriptor : {child.messages, child.result})
                if (descriptor >= 0) watched.push_back({descriptor, POLLIN, 0});
        if (!watched.empty() && poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            throw CliError(exitOutOfMemory, "cannot follow the runs of the files");
        for (auto it = running.begin(); it != running.end();) {
            Child& child = it->second;
            for (const pollfd& w : watched)
                if (w.revents != 0) {
                    if (w.fd == child.messages) drain(child.messages, child.outcome.messages);
                    else if (w.fd == child.result) drain(child.result, child.outcome.result);
                }
            if (child.messages >= 0 || child.result >= 0) {
                ++it;
                continue;
            }
            int status = 0;
            while (waitpid(it->first, &status, 0) < 0 && errno == EINTR) {
            }
            child.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            child.outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            for (int i = 0; i < childSlots; ++i)
                if (childPids[i] == it->first) childPids[i] = 0;
            done(child.index, child.outcome);
            it = running.erase(it);
        }
    }
    restoreHandlers();
    if (forwardedSignal != 0) raise(forwardedSignal);
}

}  // namespace blocknlm::cli
