// One file the tool writes, written so that no run leaves a partial or
// damaged file in its place: the data goes to a temporary file in the same
// folder, which is renamed over the final name only once it is complete.
#pragma once

#include <string>
#include <vector>

namespace blocknlm::cli {

class OutputFile {
public:
    // Checks, before any work, that path may be written: its folder exists
    // and is writable, it is not one of inputs (by path, link or hard link),
    // and it does not exist unless force. Reserves the temporary file.
    // Throws CliError(exitOutput).
    OutputFile(const std::string& path, bool force, const std::vector<std::string>& inputs);
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where to write; it keeps the final name's extension (.nii.gz, .png).
    const std::string& temporaryPath() const { return temporary; }
    const std::string& path() const { return final; }
    // Moves the finished temporary file into place.
    void commit();

private:
    std::string final;
    std::string temporary;
    int slot = -1;
    bool committed = false;
};

// Removes every temporary file still pending and ends the process with the
// signal's usual status when SIGINT, SIGTERM or SIGHUP arrives.
void removeTemporaryFilesOnSignals();

}  // namespace blocknlm::cli
