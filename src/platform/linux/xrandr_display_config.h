// The displays of an X screen through XRandR: a device is a connected output, its modes the output's modes at
// the screen's bits per pixel. Attached means it has a CRTC; primary is the screen's primary output, or the first
// attached one when none is set; an output whose CRTC shows the same area as an earlier output's mirrors it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/geometry.h"
#include "base/result.h"
#include "platform/display_config.h"

namespace larkspire::platform::linux {

class XrandrDisplayConfig final : public DisplayConfig {
public:
    // A connection of its own to $DISPLAY; the outputs as they are now.
    static Result<std::unique_ptr<XrandrDisplayConfig>> open();
    ~XrandrDisplayConfig() override;

    std::optional<DisplayMode> current_primary_mode() override;
    std::uint32_t system_dpi() override;
    std::optional<DisplayDevice> device(std::uint32_t index) override;
    std::optional<DisplayMode> mode(std::string_view device_name, std::uint32_t index) override;
    int register_primary(std::string_view device_name, DisplayMode const& mode) override;
    void register_detach(std::string_view device_name) override;
    int apply() override;

    struct State;

private:
    explicit XrandrDisplayConfig(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

// Hz, rounded, from a mode line: the dot clock over the pixels of a frame (an interlaced mode shows two fields a
// frame, a double-scanned one each line twice); 0 when the clock or a total is 0.
std::uint32_t refresh_rate(
    std::uint64_t dot_clock, std::uint32_t h_total, std::uint32_t v_total, bool interlaced, bool double_scan);

// The state flags of the outputs in their order, from the area each one's CRTC shows (none when it shows nothing)
// and the index of the screen's primary output, if one is set and attached.
std::vector<std::uint32_t> output_flags(
    std::vector<std::optional<Box>> const& shown, std::optional<std::size_t> primary);

} // namespace larkspire::platform::linux
