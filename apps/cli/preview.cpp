#include "apps/cli/preview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <stb/stb_easy_font.h>
#include <stb/stb_image_write.h>

namespace blocknlm::cli {

namespace {

constexpr int panelSize = 240;  // pixels along a panel's longer physical side
constexpr int margin = 12;
constexpr int labelWidth = 176;
constexpr int headerHeight = 34;
constexpr unsigned char backgroundGrey = 24;

struct Canvas {
    int width, height;
    std::vector<unsigned char> rgb;
    void set(int x, int y, unsigned char r, unsigned char g, unsigned char b) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
};

// Text with stb_easy_font's quads, each font pixel drawn as a scale x scale square.
void drawText(Canvas& canvas, int left, int top, const char* text, int scale) {
    static char buffer[60000];
    const int quads = stb_easy_font_print(0, 0, const_cast<char*>(text), nullptr, buffer, sizeof buffer);
    const float* vertex = reinterpret_cast<const float*>(buffer);
    for (int q = 0; q < quads; ++q, vertex += 16) {  // four vertices of x, y, z, colour
        const int x0 = static_cast<int>(vertex[0]), y0 = static_cast<int>(vertex[1]);
        const int x1 = static_cast<int>(vertex[8]), y1 = static_cast<int>(vertex[9]);
        for (int y = y0 * scale; y < y1 * scale; ++y)
            for (int x = x0 * scale; x < x1 * scale; ++x) canvas.set(left + x, top + y, 230, 230, 230);
    }
}

// The middle slice of one view, sampled to the panel's pixels by nearest voxel.
struct View {
    int axisU, axisV, axisFixed;  // the slice's horizontal, vertical and fixed axes
    const char* name;
};

const View views[3] = {{0, 1, 2, "axial"}, {0, 2, 1, "coronal"}, {1, 2, 0, "sagittal"}};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

}  // namespace

std::vector<unsigned char> renderPreview(const PreviewVolume& volume) {
    const auto& n = volume.extents;
    const auto& spacing = volume.spacing;
    const std::int64_t count = static_cast<std::int64_t>(n[0]) * n[1] * n[2];
    std::vector<double> finite;
    finite.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        if (std::isfinite(volume.input[i])) finite.push_back(volume.input[i]);
    const double low = percentile(finite, 0.01), high = percentile(finite, 0.99);
    const double window = high > low ? high - low : 1.0;

    double largest = 0.0;
    for (int axis = 0; axis < 3; ++axis) largest = std::max(largest, n[axis] * spacing[axis]);
    const double pixel = largest / panelSize;  // physical size of one preview pixel
    int panelWidth[3], panelHeight[3];
    for (int v = 0; v < 3; ++v) {
        panelWidth[v] = std::max(1, static_cast<int>(std::lround(n[views[v].axisU] * spacing[views[v].axisU] / pixel)));
        panelHeight[v] = std::max(1, static_cast<int>(std::lround(n[views[v].axisV] * spacing[views[v].axisV] / pixel)));
    }
    const int rowHeight = *std::max_element(panelHeight, panelHeight + 3);
    Canvas canvas{labelWidth + 3 * (panelSize + margin) + margin, headerHeight + 3 * (rowHeight + margin) + margin, {}};
    canvas.rgb.assign(static_cast<std::size_t>(canvas.width) * canvas.height * 3, backgroundGrey);

    const char* rowNames[3] = {"input", "denoised", "difference x2"};
    for (int v = 0; v < 3; ++v) drawText(canvas, labelWidth + v * (panelSize + margin) + 4, 8, views[v].name, 2);
    for (int row = 0; row < 3; ++row) {
        const int top = headerHeight + row * (rowHeight + margin);
        drawText(canvas, 8, top + rowHeight / 2 - 7, rowNames[row], 2);
        for (int v = 0; v < 3; ++v) {
            const View& view = views[v];
            const int left = labelWidth + v * (panelSize + margin) + (panelSize - panelWidth[v]) / 2;
            const int panelTop = top + (rowHeight - panelHeight[v]) / 2;
            int coordinate[3];
            coordinate[view.axisFixed] = n[view.axisFixed] / 2;
            for (int py = 0; py < panelHeight[v]; ++py)
                for (int px = 0; px < panelWidth[v]; ++px) {
                    coordinate[view.axisU] = std::min(n[view.axisU] - 1, static_cast<int>(px * pixel / spacing[view.axisU]));
                    // Rows run top to bottom; the vertical axis runs upward.
                    coordinate[view.axisV] = std::min(
                        n[view.axisV] - 1, static_cast<int>((panelHeight[v] - 1 - py) * pixel / spacing[view.axisV]));
                    const std::int64_t i =
                        coordinate[0] + static_cast<std::int64_t>(n[0]) * (coordinate[1] + static_cast<std::int64_t>(n[1]) * coordinate[2]);
                    double grey;
                    if (row == 0) grey = (volume.input[i] - low) / window;
                    else if (row == 1) grey = (volume.output[i] - low) / window;
                    else grey = 0.5 + 2.0 * (volume.input[i] - volume.output[i]) / window;
                    if (!std::isfinite(grey)) grey = 0.0;
                    const auto level = static_cast<unsigned char>(std::lround(255.0 * std::clamp(grey, 0.0, 1.0)));
                    canvas.set(left + px, panelTop + py, level, level, level);
                }
        }
    }
    std::vector<unsigned char> png;
    const auto append = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<unsigned char>*>(context);
        bytes->insert(bytes->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    };
    if (!stbi_write_png_to_func(append, &png, canvas.width, canvas.height, 3, canvas.rgb.data(), canvas.width * 3))
        png.clear();
    return png;
}

}  // namespace blocknlm::cli
