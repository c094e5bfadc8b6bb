// blocknlm denoise IN... --output-dir DIR ended early: by a signal, handled or
// ignored when the batch began, by SIGKILL to the batch or to one of its
// runs, by a pipe or a process that cannot be made. However it ends, no run
// outlives the command, nothing appears once it has returned, and its exit
// code and its table say what is on disk.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli/batch/fileBatch.h"
#include "cli/hostileFixture.h"

namespace blocknlm::clitest {
namespace {

std::vector<std::string> entriesIn(const std::string& where) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(where.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<pid_t> processIds() {
    std::vector<pid_t> ids;
    for (const std::string& name : entriesIn("/proc"))
        if (name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoi(name));
    return ids;
}

// The processes of blocknlm (the batch and its runs, which are forks of it)
// that were given where as an argument.
std::vector<pid_t> processesOfTheRun(const std::string& where) {
    std::vector<pid_t> found;
    for (const pid_t id : processIds()) {
        const std::string line = readText("/proc/" + std::to_string(id) + "/cmdline");
        const std::string program = line.substr(0, line.find('\0'));
        if (program == BLOCKNLM_BINARY && line.find('\0' + where + '\0') != std::string::npos) found.push_back(id);
    }
    return found;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const pid_t id : processIds()) {
        const std::string stat = readText("/proc/" + std::to_string(id) + "/stat");
        const std::size_t afterName = stat.rfind(')');
        if (afterName == std::string::npos) continue;
        std::istringstream fields(stat.substr(afterName + 1));
        std::string state;
        pid_t parentId = 0;
        if (fields >> state >> parentId && parentId == parent) children.push_back(id);
    }
    return children;
}

int threadsOf(pid_t id) {
    std::istringstream status(readText("/proc/" + std::to_string(id) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

// The user the unprivileged runs are made as: nobody when the tests run as root.
uid_t unprivilegedUser() {
    if (geteuid() != 0) return getuid();
    const passwd* nobody = getpwnam("nobody");
    return nobody ? nobody->pw_uid : 0;
}

// What RLIMIT_NPROC counts: the tasks, threads included, whose real user is user.
int tasksOf(uid_t user) {
    int count = 0;
    for (const pid_t id : processIds()) {
        const std::string tasks = "/proc/" + std::to_string(id) + "/task";
        for (const std::string& task : entriesIn(tasks)) {
            std::istringstream status(readText(tasks + "/" + task + "/status"));
            for (std::string line; std::getline(status, line);) {
                unsigned realUser = 0;
                if (std::sscanf(line.c_str(), "Uid: %u", &realUser) == 1) {
                    count += realUser == user;
                    break;
                }
            }
        }
    }
    return count;
}

// Idle processes of the unprivileged user that take up its process count
// up to a number, so that a later fork of that user fails; killed at the end.
class ProcessFillers {
public:
    explicit ProcessFillers(int upTo) {
        const passwd* nobody = getpwnam("nobody");
        while (tasksOf(unprivilegedUser()) < upTo && fillers.size() < 4096) {
            const pid_t filler = fork();
            if (filler == 0) {
                if (geteuid() == 0 && (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(1);
                for (;;) pause();
            }
            if (filler < 0) break;
            fillers.push_back(filler);
        }
    }
    ~ProcessFillers() {
        for (const pid_t filler : fillers) kill(filler, SIGKILL);
        for (const pid_t filler : fillers) waitpid(filler, nullptr, 0);
    }
    ProcessFillers(const ProcessFillers&) = delete;
    ProcessFillers& operator=(const ProcessFillers&) = delete;

private:
    std::vector<pid_t> fillers;
};

// The status column of the table's row for input, or nullopt without one.
std::optional<std::string> statusOf(const std::string& table, const std::string& input) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        std::string file, sigma, strength, seconds, status;
        if (!(row >> file >> sigma >> strength >> seconds) || file != input) continue;
        std::getline(row >> std::ws, status);
        return status;
    }
    return std::nullopt;
}

class FileBatchEnding : public Cli {
protected:
    static constexpr const char* userFolder = ".blocknlm-mine";  // the user's, named as a private folder

    // The private folders of the runs in out, not the user's.
    static int privateFolders(const std::string& out) {
        int count = 0;
        for (const std::string& name : entriesIn(out)) count += name.rfind(".blocknlm-", 0) == 0 && name != userFolder;
        return count;
    }
    // Waits until count runs have made their private folder, or the batch has ended.
    static bool waitForRuns(pid_t batch, const std::string& out, int count) {
        for (int wait = 0; wait < 5000; ++wait) {
            if (privateFolders(out) >= count) return true;
            const std::string stat = readText("/proc/" + std::to_string(batch) + "/stat");
            if (stat.empty() || stat.find(") Z") != std::string::npos) return false;  // it has ended
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the batch's first runs have all their threads.
    static bool waitForThreads(pid_t batch, int runs, int threadsEach) {
        for (int wait = 0; wait < 5000; ++wait) {
            const std::vector<pid_t> children = childrenOf(batch);
            int ready = 0;
            for (const pid_t child : children) ready += threadsOf(child) >= threadsEach;
            if (ready >= runs) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

enum class Action { none, signalTheBatch, killOneRun, fillTheProcessLimit };

struct Ending {
    std::string name;
    int inputs;
    const char* threads;  // -j: as many runs at once, a thread each, for files this small, unless --jobs
    bool oneBroken;       // the second input is not an image
    ChildSetup setup;
    Action action;
    int signalNumber;
    int status;               // the exit code expected
    std::string messagePart;  // in the table or the messages
    std::vector<std::string> options = {};  // more of the batch's options
};

TEST_F(FileBatchEnding, HoweverABatchEndsNoRunOutlivesItAndTheExitCodeSaysWhatIsOnDisk) {
    ASSERT_EQ(run({"phantom", path("phantom.nii"), "--size", "96,96,96"}).status, 0);
    const std::string phantom = readText(path("phantom.nii"));
    std::vector<std::string> inputs;
    for (int i = 0; i < 12; ++i) {
        inputs.push_back(path("sub-" + std::to_string(10 + i) + "_T1w.nii"));
        writeText(inputs.back(), phantom);
        chmod(inputs.back().c_str(), 0644);
    }
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const bool otherUser = run({"--version"}, becomeUnprivileged).status == 0;
    const int processLimit = tasksOf(unprivilegedUser()) + 40;
    const auto limited = [](decltype(RLIMIT_NOFILE) resource, rlim_t value) -> ChildSetup {
        return [resource, value] {
            becomeUnprivileged();
            const rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(125);
        };
    };
    const ChildSetup nohup = [] { signal(SIGHUP, SIG_IGN); };
    const ChildSetup background = [] {  // what a script's & does
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
    };
    const auto stoppedBy = [](int signalNumber) { return "stopped by signal " + std::to_string(signalNumber); };
    std::vector<Ending> cases;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGRTMIN + 1})
        cases.push_back({std::string(strsignal(signalNumber)) + " to the batch", 3, "8", false, {},
                         Action::signalTheBatch, signalNumber, 128 + signalNumber, stoppedBy(signalNumber)});
    cases.push_back({"SIGHUP ignored when it began (nohup)", 3, "8", false, nohup, Action::signalTheBatch, SIGHUP, 0,
                     "wrote"});
    cases.push_back({"SIGINT ignored when it began (&)", 3, "8", false, background, Action::signalTheBatch, SIGINT, 0,
                     "wrote"});
    cases.push_back({"SIGKILL to the batch", 3, "8", false, {}, Action::signalTheBatch, SIGKILL, 128 + SIGKILL, ""});
    cases.push_back({"SIGKILL to one run (the OOM killer)", 3, "8", false, {}, Action::killOneRun, SIGKILL, 6,
                     stoppedBy(SIGKILL)});
    // Children reaped unseen would all seem to have succeeded.
    cases.push_back({"SIGCHLD ignored when it began, one input broken", 3, "8", true, [] { signal(SIGCHLD, SIG_IGN); },
                     Action::none, 0, 6, "failed (exit 3)"});
    if (otherUser) {
        // Eight runs at once need more than 20 descriptors: a pipe fails
        // while the first ones run.
        cases.push_back({"open files limited to 20", 12, "32", false, limited(RLIMIT_NOFILE, 20), Action::none, 0, 6,
                         "no pipe can be made"});
        // Once the first two runs (--jobs 2) have their threads, the user's
        // process count is taken up: the fork for the third file fails.
        cases.push_back({"processes limited", 3, "8", false, limited(RLIMIT_NPROC, static_cast<rlim_t>(processLimit)),
                         Action::fillTheProcessLimit, 0, 6, "no process can be made", {"--jobs", "2"}});
    }

    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Ending& c = cases[k];
        const std::string out = path("out" + std::to_string(k));
        ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
        ASSERT_EQ(chmod(out.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((out + "/" + userFolder).c_str(), 0755), 0);
        writeText(out + "/" + userFolder + "/data", "the user's");
        writeText(out + "/notes.txt", "the user's");
        std::vector<std::string> given(inputs.begin(), inputs.begin() + c.inputs);
        if (c.oneBroken) {
            given[1] = path("broken.nii");
            writeText(given[1], "not an image");
        }
        std::vector<std::string> arguments{"denoise"};
        arguments.insert(arguments.end(), given.begin(), given.end());
        for (const std::string& option : {std::string("--output-dir"), out, std::string("-j"), std::string(c.threads),
                                          std::string("-s"), std::string("7"), std::string("--strength"),
                                          std::string("3")})
            arguments.push_back(option);
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());

        const pid_t batch = start(arguments, c.setup);
        std::optional<ProcessFillers> fillers;
        if (c.action == Action::signalTheBatch || c.action == Action::killOneRun) {
            EXPECT_TRUE(waitForRuns(batch, out, 2)) << c.name << ": the runs did not start";
        }
        if (c.action == Action::signalTheBatch) kill(batch, c.signalNumber);
        if (c.action == Action::killOneRun) {
            const std::vector<pid_t> runs = childrenOf(batch);
            EXPECT_FALSE(runs.empty()) << c.name;
            if (!runs.empty()) kill(runs.front(), SIGKILL);
        }
        if (c.action == Action::fillTheProcessLimit) {
            EXPECT_TRUE(waitForThreads(batch, 2, 4)) << c.name << ": the runs did not start";
            fillers.emplace(processLimit + 16);
        }
        const RunResult result = finish(batch);
        const std::vector<std::string> atReturn = entriesIn(out);
        const std::vector<pid_t> aliveAtReturn = processesOfTheRun(out);
        fillers.reset();
        // Runs of a batch killed by SIGKILL stop themselves, a moment later.
        for (int wait = 0; wait < 2500 && !processesOfTheRun(out).empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::vector<pid_t> alive = processesOfTheRun(out);
        for (const pid_t left : alive) kill(left, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<std::string> later = entriesIn(out);

        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE((result.output + result.errors).find(c.messagePart), std::string::npos)
            << c.name << ": " << result.output << result.errors;
        const bool batchKilled = c.signalNumber == SIGKILL && c.action == Action::signalTheBatch;
        if (!batchKilled) {
            EXPECT_TRUE(aliveAtReturn.empty()) << c.name << ": " << aliveAtReturn.size() << " runs outlive the batch";
        }
        EXPECT_TRUE(alive.empty()) << c.name << ": " << alive.size() << " runs still alive";
        // Nothing written after the return: what is there is what was.
        std::vector<std::string> writtenAtReturn, writtenLater;
        for (const std::string& name : atReturn)
            if (name.rfind(".blocknlm-", 0) != 0 || name == userFolder) writtenAtReturn.push_back(name);
        for (const std::string& name : later)
            if (name.rfind(".blocknlm-", 0) != 0 || name == userFolder) writtenLater.push_back(name);
        EXPECT_EQ(writtenLater, writtenAtReturn) << c.name;
        EXPECT_EQ(privateFolders(out), 0) << c.name << ": a private folder is left";
        EXPECT_EQ(readText(out + "/" + userFolder + "/data"), "the user's") << c.name;
        EXPECT_EQ(readText(out + "/notes.txt"), "the user's") << c.name;
        // The table names every file, and says "wrote" of the files on disk only.
        int written = 0;
        for (const std::string& input : given) {
            const std::string output = blocknlm::cli::batchOutputName(input, out);
            struct stat status;
            const bool onDisk = stat(output.c_str(), &status) == 0;
            written += onDisk;
            if (batchKilled) continue;  // no table
            const std::optional<std::string> row = statusOf(result.output, input);
            EXPECT_TRUE(row.has_value()) << c.name << ": no row for " << input << " in\n" << result.output;
            if (!row) continue;
            EXPECT_FALSE(row->empty()) << c.name << ": " << input;
            EXPECT_EQ(row->rfind("wrote " + output, 0) == 0, onDisk) << c.name << ": " << *row;
        }
        if (c.status == 0) {
            EXPECT_EQ(written, c.inputs) << c.name;
        } else {
            EXPECT_LT(written, c.inputs) << c.name << ": the exit code of a stopped batch, with every file written";
        }
    }
    if (!otherUser) GTEST_SKIP() << "the limits of another user cannot be tried: blocknlm cannot run as nobody here";
}

}  // namespace
}  // namespace blocknlm::clitest
