#include "apps/cli/progressBar.h"

#include <algorithm>
#include <cstdio>

namespace blocknlm::cli {

namespace {

std::string clock(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(bool enabled, std::string label, std::int64_t total)
    : enabled(enabled), label(std::move(label)), total(total > 0 ? total : 1),
      start(std::chrono::steady_clock::now()), lastDraw(start - std::chrono::seconds(1)) {}

void ProgressBar::update(std::int64_t done) {
    if (!enabled) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw < std::chrono::milliseconds(100)) return;
    lastDraw = now;
    draw(done);
}

void ProgressBar::finish() {
    if (!enabled) return;
    std::lock_guard<std::mutex> lock(mutex);
    draw(total);
    std::fputc('\n', stderr);
}

void ProgressBar::draw(std::int64_t done) {
    const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    constexpr int width = 30;
    const int filled = static_cast<int>(fraction * width);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '-');
    const std::string left = fraction > 0.0 ? clock(elapsed / fraction - elapsed) : "--:--";
    // Clears to the end of the line: a shorter line leaves no tail of the last.
    std::fprintf(stderr, "\r%s [%s] %3d%%  %s elapsed, %s left\033[K", label.c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100.0), clock(elapsed).c_str(), left.c_str());
    std::fflush(stderr);
}

}  // namespace blocknlm::cli
