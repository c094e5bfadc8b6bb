// A progress bar on stderr with percentage, elapsed time and time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace blocknlm::cli {

class ProgressBar {
public:
    // Draws nothing unless enabled (stderr is a terminal and not quiet).
    ProgressBar(bool enabled, std::string label, std::int64_t total);
    // done of total units; redraws at most ten times a second. Thread-safe.
    void update(std::int64_t done);
    // Draws 100 % and ends the line.
    void finish();

private:
    void draw(std::int64_t done);
    bool enabled;
    std::string label;
    std::int64_t total;
    std::chrono::steady_clock::time_point start, lastDraw;
    std::mutex mutex;
};

}  // namespace blocknlm::cli
