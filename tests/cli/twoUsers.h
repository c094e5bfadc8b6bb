// Two unprivileged users for the tests of shared folders: one runs
// blocknlm, the other owns the folder it writes in and may do there
// whatever its permissions allow. Made with useradd when the tests run as
// root; a test without root skips.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cli/cliRun.h"

namespace blocknlm::clitest {

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user name, made if missing. useradd takes a lock on the user
// database, which tests running side by side contend for: it is tried
// again for a while.
inline std::optional<TestUser> ensureUser(const std::string& name) {
    if (geteuid() != 0) return std::nullopt;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (const passwd* user = getpwnam(name.c_str())) return TestUser{user->pw_uid, user->pw_gid};
        const pid_t child = fork();
        if (child == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            execlp("useradd", "useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                   name.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;  // no useradd
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Becomes user in a child before it does anything else; exits 126 when
// the command cannot be run by that user (a checkout in a private folder).
inline void become(const TestUser& user) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
    if (access(BLOCKNLM_BINARY, X_OK) != 0) _exit(126);
}

// Runs work in a child process as user; returns its exit status.
template <class Work>
int asUser(const TestUser& user, Work work) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
        _exit(work());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace blocknlm::clitest
