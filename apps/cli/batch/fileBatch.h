// blocknlm denoise IN1 IN2 ... --output-dir DIR: the names the outputs get,
// and the runs in child processes, several at once (which bids shares).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace blocknlm::cli {

// The name of the denoised output of input, one rule for --output-dir and
// blocknlm bids: a name in BIDS form (.nii or .nii.gz) gets its derivative
// name, its entities kept in their order with desc-denoised after them (a
// desc- entity replaced) and its suffix and extension last
// (sub-01_T1w.nii.gz becomes sub-01_desc-denoised_T1w.nii.gz); any other
// gets _desc-denoised before its extension (brain.nii becomes
// brain_desc-denoised.nii), or .nii.gz after it when it has neither. The
// extension is kept, so that a large .nii input can still run by tiles.
std::string denoisedName(const std::string& input);

// Where input's output goes in outputDir: denoisedName there, or, for an
// input in BIDS folders (sub-01/[ses-1/]anat/, any BIDS datatype; see
// bidsPlace in apps/cli/bids/bidsNames.h), in the same folders under it.
std::string batchOutputName(const std::string& input, const std::string& outputDir);

// The sidecar beside an output: its name with .json for .nii or .nii.gz.
std::string sidecarNameOf(const std::string& output);

struct ChildOutcome {
    bool ran = true;       // false: no process could be started for the file
    int status = 0;        // the exit code, or 128 + the signal; -1 when unknown
    int signal = 0;        // the signal that stopped it, or 0
    std::string messages;  // what the child wrote to its standard error
    std::string result;    // what it wrote to its result descriptor
    std::string note;      // why it was not run, or why this process stopped it
};

// How a batch ended: each file was run, or it was stopped early.
struct BatchEnd {
    int signal = 0;        // the ending signal this process received, or 0
    std::string failure;   // why no further child could be started, or empty
};

// Runs job(i, resultDescriptor) for i = 0 .. count - 1, each in a child
// process of its own, at most concurrency at once; job's return value is the
// child's exit code. A child's standard error and its result descriptor are
// read by this process, and done(i, outcome) is called, in this process,
// once for every file: as each child ends, after started(i) when it began,
// or with outcome.ran false for a file that was never started. A child that
// crashes fails alone; one killed by SIGKILL (the OOM killer) has the
// private folders it told of on its result descriptor removed (see
// announcePrivateFoldersOn).
//
// No child outlives this call. Every catchable signal that would end this
// process is passed on to the running children, which clean up after
// themselves; no further child is started, they are waited for, and the
// signal is returned, for the caller to end by it (endBySignal). When a pipe
// or a process cannot be made for the next file, the running children are
// stopped and waited for, and the reason returned. Should this process
// crash or be killed, the children are stopped by SIGTERM (the parent-death
// signal). A signal that was ignored when the run began (nohup) stays
// ignored, by this process and the children. Once the children have ended,
// ending signals are held back for the rest of the process, so that one
// arriving then changes nothing: the runs are over.
BatchEnd runInChildren(int count, int concurrency, const std::function<int(int, int)>& job,
                       const std::function<void(int, const ChildOutcome&)>& done,
                       const std::function<void(int)>& started = {});

// Ends this process by signalNumber, which runInChildren returned, with the
// signal's usual status.
[[noreturn]] void endBySignal(int signalNumber);

}  // namespace blocknlm::cli
