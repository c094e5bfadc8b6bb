#include "apps/cli/files/endingSignals.h"

#include <pthread.h>

#include <ctime>

namespace blocknlm::cli {

std::span<const int> standardEndingSignals() {
    static const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,   SIGABRT,   SIGBUS,
                                  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM,   SIGTERM,   SIGSTKFLT,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    return signals;
}

bool installUnlessIgnored(int signalNumber, const struct sigaction& action, struct sigaction* previous) {
    struct sigaction found {};
    if (sigaction(signalNumber, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
        if (previous) *previous = found;
        return false;
    }
    sigaction(signalNumber, &action, previous);
    return true;
}

SignalsHeld::SignalsHeld() {
    sigemptyset(&held);
    forEachEndingSignal([&](int signalNumber) { sigaddset(&held, signalNumber); });
    pthread_sigmask(SIG_BLOCK, &held, &previous);
}

SignalsHeld::~SignalsHeld() {
    if (!kept) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int SignalsHeld::discardPending() {
    int first = 0;
    const timespec now{0, 0};
    for (;;) {
        const int taken = sigtimedwait(&held, nullptr, &now);
        if (taken <= 0) return first;
        if (first == 0) first = taken;
    }
}

}  // namespace blocknlm::cli
