// The signals that would end the process, in one place for the files that
// clean up after them (outputFile.cpp) and pass them on (fileBatch.cpp):
// which they are, holding them back for a moment, and the rule that a signal
// ignored when the run began stays ignored.
#pragma once

#include <signal.h>

#include <span>

namespace blocknlm::cli {

// Every signal whose default action ends the process and that can be
// caught: the standard ones, then every real-time signal, SIGRTMIN to
// SIGRTMAX. Not SIGPIPE and SIGXFSZ, which the tool ignores instead (see
// removeTemporaryFilesOnSignals); SIGKILL and SIGSTOP cannot be caught.
// Nothing is allocated, so that holding signals cannot fail.
std::span<const int> standardEndingSignals();

template <class Visit>
void forEachEndingSignal(Visit&& visit) {
    for (const int signalNumber : standardEndingSignals()) visit(signalNumber);
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) visit(signalNumber);
}

// Installs action for signalNumber unless the signal is ignored. The tool
// ignores none of the signals it catches, so an ignored one was ignored when
// the run began (nohup, a script's trap '' INT): whoever started the run
// asked for that. The action found is stored in previous when previous is
// given, so that restoring it leaves an ignored signal ignored. Returns
// whether action was installed.
bool installUnlessIgnored(int signalNumber, const struct sigaction& action, struct sigaction* previous = nullptr);

// Holds back every ending signal, on this thread, while a file's state is
// between two steps; they are let through when the holder is destroyed.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    // Leaves the signals held for the rest of the process.
    void keep() { kept = true; }

    // Takes the signals that arrived while held, so that they end nothing:
    // the work they would have stopped is complete. Returns the first, or 0.
    int discardPending();

private:
    sigset_t held;
    sigset_t previous;
    bool kept = false;
};

}  // namespace blocknlm::cli
