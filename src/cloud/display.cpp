#include "cloud/display.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logs/log.h"

namespace larkspire::cloud::display {

namespace {

constexpr char const* log_target = "larkspire_app_lib::cloud::display";
constexpr std::uint32_t largest_width = 1920;
constexpr std::uint32_t largest_height = 1080;

using platform::DisplayMode;

// Ascending by area, then bits per pixel, then frequency: the best is the last.
bool mode_before(DisplayMode const& a, DisplayMode const& b)
{
    auto key = [](DisplayMode const& m) {
        return std::tuple(static_cast<std::uint32_t>(m.width * m.height), m.bits_per_pixel, m.frequency);
    };
    return key(a) < key(b);
}

struct Candidate {
    platform::DisplayDevice device;
    DisplayMode best;
};

std::string size_list(std::vector<DisplayMode> const& modes)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (auto const& mode : modes)
        sizes.emplace_back(mode.width, mode.height);
    std::ranges::sort(sizes);
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    std::string text = "[";
    for (auto const& [width, height] : sizes)
        text += fmt::format("{}({}, {})", text.size() > 1 ? ", " : "", width, height);
    return text + "]";
}

} // namespace

void use_best_display(platform::DisplayConfig& displays)
{
    auto const current = displays.current_primary_mode().value_or(DisplayMode {});
    LOG_INFO(log_target, "Primary display is {}x{} at {}% scaling", current.width, current.height,
        displays.system_dpi() * 100 / 96);

    std::vector<Candidate> candidates;
    for (std::uint32_t index = 0;; ++index) {
        auto device = displays.device(index);
        if (!device)
            break;
        if (device->flags & platform::display_mirroring_driver)
            continue;
        std::vector<DisplayMode> modes;
        for (std::uint32_t mode_index = 0;; ++mode_index) {
            auto mode = displays.mode(device->name, mode_index);
            if (!mode)
                break;
            if (mode->width <= largest_width && mode->height <= largest_height)
                modes.push_back(*mode);
        }
        LOG_INFO(log_target, "Display device {} ({}, flags {:#x}): {}", device->name, device->description,
            device->flags, size_list(modes));
        if (modes.empty())
            continue;
        std::ranges::stable_sort(modes, mode_before);
        candidates.push_back({ std::move(*device), modes.back() });
    }
    if (candidates.empty()) {
        LOG_WARNING(log_target, "No display device with a mode found, keeping the current display");
        return;
    }
    std::ranges::stable_sort(
        candidates, [](Candidate const& a, Candidate const& b) { return mode_before(a.best, b.best); });
    auto const& target = candidates.back();
    auto const& best = target.best;
    if ((target.device.flags & platform::display_primary_device) && best.width == current.width
        && best.height == current.height)
        return;

    if (int const result = displays.register_primary(target.device.name, best);
        result != platform::display_change_successful) {
        LOG_WARNING(log_target,
            "Registering {}x{} as the primary display failed with result {}, keeping the current display", best.width,
            best.height, result);
        return;
    }
    for (auto const& other : candidates) {
        if (other.device.name != target.device.name && (other.device.flags & platform::display_attached_to_desktop))
            displays.register_detach(other.device.name);
    }
    if (int const result = displays.apply(); result != platform::display_change_successful)
        LOG_WARNING(log_target, "Applying the display change failed with result {}", result);
    else
        LOG_INFO(log_target, "Display set to {}x{} on {} ({})", best.width, best.height, target.device.name,
            target.device.description);
}

} // namespace larkspire::cloud::display
