// The pixels of the test display as the X server has them, read back through ImageMagick's `import`: the whole
// screen or one window, optionally kept as a PNG for a person to look at.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "support/spawned_process.h"

namespace larkspire::test {

struct ScreenCapture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    std::array<int, 3> pixel(int x, int y) const
    {
        auto const at = static_cast<std::size_t>((y * width + x) * 3);
        return { rgb[at], rgb[at + 1], rgb[at + 2] };
    }
    bool is_uniform() const
    {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (pixel(x, y) != pixel(0, 0))
                    return false;
            }
        }
        return true;
    }
    // The number of distinct colours in the rectangle (clipped to the capture), counted up to `enough`.
    std::size_t colours(int left, int top, int right, int bottom, std::size_t enough = 8) const
    {
        std::set<std::array<int, 3>> seen;
        for (int y = std::max(top, 0); y < std::min(bottom, height); ++y) {
            for (int x = std::max(left, 0); x < std::min(right, width); ++x) {
                seen.insert(pixel(x, y));
                if (seen.size() >= enough)
                    return seen.size();
            }
        }
        return seen.size();
    }
};

// One window (the root window when `window` is absent); `folder` holds the intermediate files, and the capture
// is also kept as `png` when given.
inline Result<ScreenCapture> capture_window(std::filesystem::path const& folder, std::optional<std::uint64_t> window,
    std::optional<std::filesystem::path> const& png = std::nullopt)
{
    auto const image = folder / "capture.ppm";
    auto const errors = folder / "import.txt";
    auto const target = window ? fmt::format("{:#x}", *window) : std::string("root");
    std::vector<std::string> outputs { fmt::format("ppm:{}", image.string()) };
    if (png)
        outputs.push_back(fmt::format("png:{}", png->string()));
    for (auto const& output : outputs) {
        SpawnedProcess import({ .program = "/usr/bin/import",
            .argv = { "import", "-window", target, "-depth", "8", output },
            .environment = {},
            .standard_error = errors });
        if (import.wait_for_exit(std::chrono::seconds(30)) != 0)
            return failure("capture the screen", read_text_file(errors));
    }
    std::ifstream file(image, std::ios::binary);
    std::string magic;
    ScreenCapture captured;
    int maximum = 0;
    file >> magic >> captured.width >> captured.height >> maximum;
    file.get();
    if (magic != "P6" || maximum != 255)
        return failure("capture the screen", fmt::format("the image is {} with maximum {}", magic, maximum));
    captured.rgb.resize(static_cast<std::size_t>(captured.width) * static_cast<std::size_t>(captured.height) * 3);
    file.read(reinterpret_cast<char*>(captured.rgb.data()), static_cast<std::streamsize>(captured.rgb.size()));
    if (!file)
        return failure("capture the screen", "the image is cut short");
    return captured;
}

inline Result<ScreenCapture> capture_screen(
    std::filesystem::path const& folder, std::optional<std::filesystem::path> const& png = std::nullopt)
{
    return capture_window(folder, std::nullopt, png);
}

} // namespace larkspire::test
