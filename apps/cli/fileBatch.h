// blocknlm denoise IN1 IN2 ... --output-dir DIR: the names the outputs get,
// and the runs in child processes, several at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace blocknlm::cli {

// DIR/<stem>_desc-denoised<suffix>.nii.gz for an input named
// <entities>_<suffix>.nii[.gz], BIDS-style: the key-value entities kept, a
// desc- entity replaced, the suffix (the last part, which has no '-') last.
// Any other name gets _desc-denoised at its end: brain.nii becomes
// brain_desc-denoised.nii.gz, my_scan.nii my_scan_desc-denoised.nii.gz.
std::string denoisedName(const std::string& input, const std::string& outputDir);

struct ChildOutcome {
    int status = 0;        // the exit code, or 128 + the signal
    int signal = 0;        // the signal that stopped it, or 0
    std::string messages;  // what the child wrote to its standard error
    std::string result;    // what it wrote to its result descriptor
};

// Runs job(i, resultDescriptor) for i = 0 .. count - 1, each in a child
// process of its own, at most concurrency at once; job's return value is the
// child's exit code. A child's standard error and its result descriptor are
// read by this process, and done(i, outcome) is called, in this process, as
// each child ends, after started(i) when it began. A child that crashes
// fails alone. A signal that would end this process (INT, TERM, HUP, QUIT)
// is passed on to the running children, which clean up after themselves; no
// further child is started, and once they have ended this process ends by
// the same signal. One that was ignored when the run began (nohup) stays
// ignored, by this process and the children.
void runInChildren(int count, int concurrency, const std::function<int(int, int)>& job,
                   const std::function<void(int, const ChildOutcome&)>& done,
                   const std::function<void(int)>& started = {});

}  // namespace blocknlm::cli
