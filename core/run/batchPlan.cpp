#include "core/run/batchPlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace blocknlm {

bool sameFileName(const std::string& first, const std::string& second) {
    // The folders of a name that does not exist yet are resolved too: out.nii
    // and same/out.nii name one file when same links to the folder.
    const auto resolved = [](const std::string& name) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(name, error).lexically_normal();
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
        return error ? absolute : canonical;
    };
    if (resolved(first) == resolved(second)) return true;
    struct stat one, other;
    return stat(first.c_str(), &one) == 0 && stat(second.c_str(), &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

std::optional<BatchProblem> batchProblem(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& outputs, bool force,
                                        const std::string& forceName, const std::vector<SharedInput>& shared) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (const SharedInput& read : shared)
            if (sameFileName(read.path, outputs[i]))
                return BatchProblem{"the output '" + outputs[i] + "' of '" + inputs[i] + "' names " + read.what + " '" +
                                    read.path + "'; give it another name"};
        for (std::size_t j = 0; j < i; ++j)
            if (sameFileName(outputs[j], outputs[i]))
                return BatchProblem{"'" + inputs[j] + "' and '" + inputs[i] + "' would both be written to '" + outputs[i] +
                       "'; give each its own output"};
        for (std::size_t j = 0; j < inputs.size(); ++j)
            if (sameFileName(inputs[j], outputs[i]))
                return BatchProblem{"the output '" + outputs[i] + "' of '" + inputs[i] + "' names the input '" + inputs[j] +
                       "'" + (i == j ? "" : " of another file") + "; give it another name"};
        struct stat existing;
        if (!force && lstat(outputs[i].c_str(), &existing) == 0)
            return BatchProblem{"the output '" + outputs[i] + "' of '" + inputs[i] +
                   "' exists; remove it, choose another name, or give " + forceName + " to replace it", true};
    }
    return std::nullopt;
}

BatchShares shareBatch(int fileCount, const BatchRequest& request) {
    const int threads = std::max(1, request.threads);
    int atOnce = request.filesAtOnce > 0 ? request.filesAtOnce
                 : request.threadsEach > 0 ? std::max(1, threads / request.threadsEach)
                                           : threads;
    if (request.filesAtOnce <= 0 && request.largestFileBytes > 0.0 && std::isfinite(request.budget)) {
        // Each share must still hold the largest file whole.
        const double fits = std::floor(request.budget / request.largestFileBytes);
        atOnce = std::min(atOnce, static_cast<int>(std::max(1.0, std::min(fits, static_cast<double>(threads)))));
    }
    atOnce = std::max(1, std::min(atOnce, std::max(1, fileCount)));
    BatchShares shares;
    shares.filesAtOnce = atOnce;
    shares.threadsEach = request.threadsEach > 0 ? request.threadsEach : std::max(1, threads / atOnce);
    shares.memoryEach = request.budget / atOnce;
    return shares;
}

}  // namespace blocknlm
