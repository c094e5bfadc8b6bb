#include "apps/cli/batch/fileBatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "apps/cli/files/endingSignals.h"
#include "apps/cli/files/outputFile.h"
#include "apps/cli/bids/bidsNames.h"

namespace blocknlm::cli {

std::string denoisedName(const std::string& input) {
    const std::string name = input.substr(input.find_last_of('/') == std::string::npos ? 0 : input.find_last_of('/') + 1);
    const std::optional<BidsName> bids = parseBidsName(name);
    if (bids && (bids->extension == ".nii" || bids->extension == ".nii.gz"))
        return bidsNameText(derivedName(*bids, "denoised"));
    for (const char* extension : {".nii.gz", ".nii"}) {
        const std::size_t length = std::strlen(extension);
        if (name.size() > length && name.compare(name.size() - length, length, extension) == 0)
            return name.substr(0, name.size() - length) + "_desc-denoised" + extension;
    }
    return name + "_desc-denoised.nii.gz";
}

std::string batchOutputName(const std::string& input, const std::string& outputDir) {
    std::string folder = outputDir;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    if (const std::optional<BidsPlace> place = bidsPlace(input)) folder += place->folder() + "/";
    return folder + denoisedName(input);
}

std::string sidecarNameOf(const std::string& output) {
    for (const char* extension : {".nii.gz", ".nii"}) {
        const std::size_t length = std::strlen(extension);
        if (output.size() > length && output.compare(output.size() - length, length, extension) == 0)
            return output.substr(0, output.size() - length) + ".json";
    }
    return output + ".json";
}

namespace {

// The running children, for the signal handler to pass a signal on to.
constexpr int childSlots = 1024;
volatile pid_t childPids[childSlots];
volatile sig_atomic_t receivedSignal = 0;
// What stops a child that must end now: SIGTERM, after which it cleans up,
// unless SIGTERM was ignored when the run began.
volatile sig_atomic_t stoppingSignal = SIGTERM;

// Stops every child still in a slot and waits for it; safe in a handler.
void stopAndWaitForAll(int signalNumber) {
    for (int i = 0; i < childSlots; ++i)
        if (childPids[i] > 0) kill(childPids[i], signalNumber);
    for (int i = 0; i < childSlots; ++i)
        if (childPids[i] > 0) {
            while (waitpid(childPids[i], nullptr, 0) < 0 && errno == EINTR) {
            }
            childPids[i] = 0;
        }
}

// A fault of this process (it comes back as soon as the handler returns) or
// its own abort(), after which it cannot go on; the same signals sent by
// another process are passed on like any other.
bool cannotGoOn(int signalNumber, const siginfo_t* info) {
    switch (signalNumber) {
        case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGTRAP: case SIGSYS: case SIGABRT:
            return !info || info->si_code > 0 || info->si_pid == getpid();
        default:
            return false;
    }
}

extern "C" void passOn(int signalNumber, siginfo_t* info, void*) {
    const int savedErrno = errno;
    if (cannotGoOn(signalNumber, info)) {
        // The children are stopped and waited for here, then the signal ends
        // this process as it would have (it is held until the handler returns).
        stopAndWaitForAll(stoppingSignal);
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigaction(signalNumber, &defaultAction, nullptr);
        raise(signalNumber);
        errno = savedErrno;
        return;
    }
    if (receivedSignal == 0) receivedSignal = signalNumber;
    for (int i = 0; i < childSlots; ++i)
        if (childPids[i] > 0) kill(childPids[i], signalNumber);
    errno = savedErrno;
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

// Why no run could be started for the next file, and what to change.
std::string startFailure(const std::string& what, int error) {
    const char* remedy = error == EMFILE || error == ENFILE ? "; raise the open-file limit (ulimit -n)"
                         : error == EAGAIN                   ? "; raise the process limit (ulimit -u)"
                         : error == ENOMEM                   ? "; free memory"
                                                             : "";
    return what + " (" + std::strerror(error) + remedy +
           ", or give fewer threads with -j, which runs fewer files at once)";
}

// One batch: the children running, by process id, and why it stopped early.
// Its destructor stops and waits for every child still running, so that
// none outlives the batch, however it is left (an exception too).
class Batch {
public:
    Batch(int count, int concurrency, const std::function<int(int, int)>& job,
          const std::function<void(int, const ChildOutcome&)>& done, const std::function<void(int)>& started);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    BatchEnd run();

private:
    bool stopping() const { return receivedSignal != 0 || !failure.empty(); }
    bool startNext();
    [[noreturn]] void runChild(const int (&messages)[2], const int (&result)[2], pid_t parent);
    void stopRunning(const std::string& reason);
    void follow();
    ChildOutcome reap(pid_t pid, Child& child);

    const int count, concurrency;
    const std::function<int(int, int)>& job;
    const std::function<void(int, const ChildOutcome&)>& done;
    const std::function<void(int)>& started;
    std::map<pid_t, Child> running;
    int next = 0;
    std::string failure;
    sigset_t startMask;
    struct sigaction previous[NSIG];
    bool replaced[NSIG] = {};
    struct sigaction previousChildAction;
};

Batch::Batch(int count, int concurrency, const std::function<int(int, int)>& job,
             const std::function<void(int, const ChildOutcome&)>& done, const std::function<void(int)>& started)
    : count(count), concurrency(std::max(1, std::min(concurrency, childSlots))), job(job), done(done),
      started(started) {
    for (int i = 0; i < childSlots; ++i) childPids[i] = 0;
    receivedSignal = 0;
    pthread_sigmask(SIG_SETMASK, nullptr, &startMask);
    // Every child is waited for by its pid: a SIGCHLD ignored by whoever
    // started the run would have them reaped unseen, their failures lost.
    struct sigaction childAction {};
    childAction.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &childAction, &previousChildAction);
    struct sigaction passing {};
    passing.sa_sigaction = passOn;
    passing.sa_flags = SA_SIGINFO;
    sigfillset(&passing.sa_mask);
    // A signal ignored when the run began (nohup) is not passed on: it stays
    // ignored, here and in the children.
    forEachEndingSignal([&](int signalNumber) {
        replaced[signalNumber] = installUnlessIgnored(signalNumber, passing, &previous[signalNumber]);
    });
    stoppingSignal = replaced[SIGTERM] && !sigismember(&startMask, SIGTERM) ? SIGTERM : SIGKILL;
}

Batch::~Batch() {
    // Whatever the way out, the children still running are stopped, read to
    // their end (the private folders they told of) and waited for.
    for (auto& [pid, child] : running) kill(pid, stoppingSignal);
    for (auto& [pid, child] : running) {
        while (child.messages >= 0) drain(child.messages, child.outcome.messages);
        while (child.result >= 0) drain(child.result, child.outcome.result);
        reap(pid, child);
    }
    stopAndWaitForAll(stoppingSignal);  // a child forked but not yet followed
    // The runs are over: a signal from now on stops nothing, so it waits
    // until the process ends (endBySignal lets the batch's own through).
    SignalsHeld held;
    held.keep();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        if (replaced[signalNumber]) sigaction(signalNumber, &previous[signalNumber], nullptr);
    sigaction(SIGCHLD, &previousChildAction, nullptr);
}

BatchEnd Batch::run() {
    while ((next < count && !stopping()) || !running.empty()) {
        while (next < count && !stopping() && static_cast<int>(running.size()) < concurrency && startNext()) {
        }
        follow();
    }
    const std::string notRun = receivedSignal != 0 ? std::string("the batch was stopped by signal ") +
                                                         std::to_string(receivedSignal) + " (" +
                                                         strsignal(receivedSignal) + ")"
                                                   : "the batch stopped, as " + failure;
    for (; next < count; ++next) {
        ChildOutcome outcome;
        outcome.ran = false;
        outcome.note = notRun;
        done(next, outcome);
    }
    return {receivedSignal, failure};
}

bool Batch::startNext() {
    int messages[2] = {-1, -1}, result[2] = {-1, -1};
    if (pipe(messages) != 0 || pipe(result) != 0) {
        const int error = errno;
        for (int descriptor : {messages[0], messages[1], result[0], result[1]})
            if (descriptor >= 0) close(descriptor);
        stopRunning("no run can be started for the next file: " + startFailure("no pipe can be made", error));
        return false;
    }
    std::fflush(nullptr);
    const pid_t parent = getpid();
    // Until the child is in its slot, where a signal to this process finds it.
    const SignalsHeld held;
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        for (int descriptor : {messages[0], messages[1], result[0], result[1]}) close(descriptor);
        stopRunning("no run can be started for the next file: " + startFailure("no process can be made", error));
        return false;
    }
    if (child == 0) runChild(messages, result, parent);
    close(messages[1]);
    close(result[1]);
    for (int i = 0; i < childSlots; ++i)
        if (childPids[i] == 0) {
            childPids[i] = child;
            break;
        }
    // A signal that came after the batch looked, before the signals were held.
    if (receivedSignal != 0) kill(child, receivedSignal);
    Child& entry = running[child];
    entry.index = next++;
    entry.messages = messages[0];
    entry.result = result[0];
    if (started) started(entry.index);
    return true;
}

void Batch::runChild(const int (&messages)[2], const int (&result)[2], pid_t parent) {
    // Should the parent die, by SIGKILL too, the child is stopped and cleans
    // up; a parent that died before this line is seen by the check after it.
    prctl(PR_SET_PDEATHSIG, static_cast<int>(stoppingSignal));
    if (getppid() != parent) _exit(128 + stoppingSignal);
    for (int i = 0; i < childSlots; ++i) childPids[i] = 0;  // its siblings are not its own
    // It cleans up its own files, as a run of one file does.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        if (replaced[signalNumber]) sigaction(signalNumber, &previous[signalNumber], nullptr);
    sigaction(SIGCHLD, &previousChildAction, nullptr);
    for (const auto& [pid, sibling] : running) {
        close(sibling.messages);
        close(sibling.result);
    }
    close(messages[0]);
    close(result[0]);
    dup2(messages[1], STDERR_FILENO);
    close(messages[1]);
    announcePrivateFoldersOn(result[1]);
    pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
    int status = 1;
    try {
        status = job(next, result[1]);
    } catch (...) {
        std::abort();  // as an uncaught exception ends a run of one file
    }
    std::fflush(nullptr);
    _exit(status);
}

void Batch::stopRunning(const std::string& reason) {
    if (failure.empty()) failure = reason;
    for (auto& [pid, child] : running) {
        kill(pid, stoppingSignal);
        child.outcome.note = "stopped, as " + reason;
    }
}

// Reads until every running child's streams end, then reaps it.
void Batch::follow() {
    std::vector<pollfd> watched;
    for (auto& [pid, child] : running)
        for (int descriptor : {child.messages, child.result})
            if (descriptor >= 0) watched.push_back({descriptor, POLLIN, 0});
    if (!watched.empty() && poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) return;  // a signal: the batch looks at it first
        // Without poll the streams are read one after the other, to their end.
        stopRunning(std::string("the runs cannot be followed (") + std::strerror(errno) + ")");
        for (auto& [pid, child] : running) {
            while (child.messages >= 0) drain(child.messages, child.outcome.messages);
            while (child.result >= 0) drain(child.result, child.outcome.result);
        }
        while (!running.empty()) {
            const ChildOutcome outcome = reap(running.begin()->first, running.begin()->second);
            const int index = running.begin()->second.index;
            running.erase(running.begin());
            done(index, outcome);
        }
        return;
    }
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
        const ChildOutcome outcome = reap(it->first, child);
        const int index = child.index;
        it = running.erase(it);  // before done, which may throw: it is no longer running
        done(index, outcome);
    }
}

// Waits for a child whose streams have ended, removes the private folders
// of one that failed or was killed (SIGKILL leaves them), and returns how
// it ended.
ChildOutcome Batch::reap(pid_t pid, Child& child) {
    int status = 0;
    pid_t ended = -1;
    {
        // Out of its slot as soon as it is reaped, before its pid can be reused.
        const SignalsHeld held;
        while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        for (int i = 0; i < childSlots; ++i)
            if (childPids[i] == pid) childPids[i] = 0;
    }
    ChildOutcome& outcome = child.outcome;
    if (ended == pid) {
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    } else {
        outcome.status = -1;
        outcome.note = "its end could not be learned";
    }
    const std::string folders = takeAnnouncedPrivateFolders(outcome.result);
    if (outcome.status != 0) removeAnnouncedPrivateFolders(folders);
    return outcome;
}

}  // namespace

BatchEnd runInChildren(int count, int concurrency, const std::function<int(int, int)>& job,
                       const std::function<void(int, const ChildOutcome&)>& done,
                       const std::function<void(int)>& started) {
    Batch batch(count, concurrency, job, done, started);
    return batch.run();
}

void endBySignal(int signalNumber) {
    std::fflush(nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(signalNumber, &defaultAction, nullptr);
    raise(signalNumber);
    // Held since the runs ended: let through now, it ends the process.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signalNumber);
}

}  // namespace blocknlm::cli
