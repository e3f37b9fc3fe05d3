#include "platform/linux/xrandr_display_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/x11_desktop_dpi.h"
#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace larkspire::platform::linux {

namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct FreeResources {
    void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};

struct Crtc {
    RRCrtc id = 0;
    Box area;
    RRMode mode = 0;
    std::vector<RROutput> outputs;
};

struct OutputMode {
    RRMode id = 0;
    DisplayMode mode;
};

struct Output {
    RROutput id = 0;
    DisplayDevice device;
    RRCrtc crtc = 0; // 0 when not attached.
    std::vector<RRCrtc> possible_crtcs;
    std::vector<OutputMode> modes;
};

std::uint32_t screen_bits_per_pixel(Display* display)
{
    int const depth = DefaultDepth(display, DefaultScreen(display));
    int count = 0;
    std::uint32_t bits = static_cast<std::uint32_t>(depth);
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == depth)
                bits = static_cast<std::uint32_t>(formats[i].bits_per_pixel);
        }
        XFree(formats);
    }
    return bits;
}

} // namespace

std::vector<std::uint32_t> output_flags(
    std::vector<std::optional<Box>> const& shown, std::optional<std::size_t> primary)
{
    std::vector<std::uint32_t> flags(shown.size(), 0);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!shown[i])
            continue;
        flags[i] |= display_attached_to_desktop;
        if (std::find(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(i), shown[i])
            != shown.begin() + static_cast<std::ptrdiff_t>(i))
            flags[i] |= display_mirroring_driver;
    }
    // Without a primary output set, X treats the first attached one as the primary.
    if (!primary || primary >= shown.size() || !shown[*primary]) {
        auto first = std::ranges::find_if(shown, [](auto const& area) { return area.has_value(); });
        primary = first == shown.end() ? std::nullopt : std::optional(std::size_t(first - shown.begin()));
    }
    if (primary)
        flags[*primary] |= display_primary_device;
    return flags;
}

std::uint32_t refresh_rate(
    std::uint64_t dot_clock, std::uint32_t h_total, std::uint32_t v_total, bool interlaced, bool double_scan)
{
    if (dot_clock == 0 || h_total == 0 || v_total == 0)
        return 0;
    double lines = v_total;
    if (double_scan)
        lines *= 2;
    if (interlaced)
        lines /= 2;
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(dot_clock) / (h_total * lines)));
}

struct XrandrDisplayConfig::State {
    std::unique_ptr<Display, CloseDisplay> display;
    // Errors of the connection land in last_error from the first request on, so that none ends the process.
    bool watching = false;
    Window root = 0;
    std::unique_ptr<XRRScreenResources, FreeResources> resources;
    std::vector<Crtc> crtcs;
    std::vector<Output> outputs;
    std::optional<DisplayMode> primary_mode;
    std::uint32_t dpi = 96;
    X11ErrorRecord last_error;

    struct Primary {
        std::size_t output = 0;
        RRCrtc crtc = 0;
        OutputMode mode;
    };
    std::optional<Primary> pending_primary;
    std::vector<std::size_t> pending_detach;

    Output* find(std::string_view name)
    {
        auto it = std::ranges::find_if(outputs, [&](Output const& o) { return o.device.name == name; });
        return it == outputs.end() ? nullptr : &*it;
    }
    Crtc* crtc(RRCrtc id)
    {
        auto it = std::ranges::find(crtcs, id, &Crtc::id);
        return it == crtcs.end() ? nullptr : &*it;
    }
    ~State()
    {
        if (watching)
            unwatch_errors(display.get());
    }
};

Result<std::unique_ptr<XrandrDisplayConfig>> XrandrDisplayConfig::open()
{
    auto state = std::make_unique<State>();
    state->display.reset(XOpenDisplay(nullptr));
    if (!state->display) {
        char const* name = std::getenv("DISPLAY");
        return failure(
            "open the X display", name ? fmt::format("cannot connect to \"{}\"", name) : "DISPLAY is not set");
    }
    Display* const d = state->display.get();
    watch_errors(d, &state->last_error);
    state->watching = true;
    int event_base, error_base, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) || major < 1
        || (major == 1 && minor < 3))
        return failure("list the displays", "the X server has no RandR 1.3");
    state->root = DefaultRootWindow(d);
    state->dpi = desktop_dpi(d);
    state->resources.reset(XRRGetScreenResourcesCurrent(d, state->root));
    if (!state->resources)
        return failure("list the displays", "the X server gave no screen resources");
    auto* const res = state->resources.get();

    for (int i = 0; i < res->ncrtc; ++i) {
        if (XRRCrtcInfo* info = XRRGetCrtcInfo(d, res, res->crtcs[i])) {
            state->crtcs.push_back({ res->crtcs[i],
                { info->x, info->y, static_cast<std::int32_t>(info->width), static_cast<std::int32_t>(info->height) },
                info->mode, std::vector<RROutput>(info->outputs, info->outputs + info->noutput) });
            XRRFreeCrtcInfo(info);
        }
    }
    auto const bits = screen_bits_per_pixel(d);
    auto mode_of = [&](RRMode id) -> std::optional<DisplayMode> {
        for (int m = 0; m < res->nmode; ++m) {
            XRRModeInfo const& info = res->modes[m];
            if (info.id == id)
                return DisplayMode { info.width, info.height, bits,
                    refresh_rate(info.dotClock, info.hTotal, info.vTotal, info.modeFlags & RR_Interlace,
                        info.modeFlags & RR_DoubleScan) };
        }
        return std::nullopt;
    };

    RROutput const primary_id = XRRGetOutputPrimary(d, state->root);
    std::vector<std::optional<Box>> shown;
    std::optional<std::size_t> primary;
    for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (!info)
            continue;
        if (info->connection != RR_Connected && !info->crtc) {
            XRRFreeOutputInfo(info);
            continue;
        }
        Output output;
        output.id = res->outputs[i];
        output.device.name = std::string(info->name, static_cast<std::size_t>(info->nameLen));
        output.device.description = fmt::format("RandR output {:#x}", output.id);
        output.crtc = info->crtc;
        output.possible_crtcs.assign(info->crtcs, info->crtcs + info->ncrtc);
        for (int m = 0; m < info->nmode; ++m) {
            if (auto mode = mode_of(info->modes[m]))
                output.modes.push_back({ info->modes[m], *mode });
        }
        XRRFreeOutputInfo(info);
        if (Crtc const* crtc = state->crtc(output.crtc); crtc && crtc->mode) {
            shown.push_back(crtc->area);
            if (output.id == primary_id)
                primary = state->outputs.size();
        } else {
            output.crtc = 0;
            shown.push_back(std::nullopt);
        }
        state->outputs.push_back(std::move(output));
    }
    auto const flags = output_flags(shown, primary);
    for (std::size_t i = 0; i < flags.size(); ++i)
        state->outputs[i].device.flags = flags[i];
    for (auto const& output : state->outputs) {
        if (output.device.flags & display_primary_device) {
            Crtc const* crtc = state->crtc(output.crtc);
            auto mode = mode_of(crtc->mode).value_or(DisplayMode { 0, 0, bits, 0 });
            mode.width = static_cast<std::uint32_t>(crtc->area.width);
            mode.height = static_cast<std::uint32_t>(crtc->area.height);
            state->primary_mode = mode;
        }
    }
    if (!state->primary_mode) {
        int const screen = DefaultScreen(d);
        state->primary_mode = DisplayMode { static_cast<std::uint32_t>(DisplayWidth(d, screen)),
            static_cast<std::uint32_t>(DisplayHeight(d, screen)), bits, 0 };
    }
    return std::unique_ptr<XrandrDisplayConfig>(new XrandrDisplayConfig(std::move(state)));
}

XrandrDisplayConfig::XrandrDisplayConfig(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

XrandrDisplayConfig::~XrandrDisplayConfig() = default;

std::optional<DisplayMode> XrandrDisplayConfig::current_primary_mode()
{
    return m_state->primary_mode;
}

std::uint32_t XrandrDisplayConfig::system_dpi()
{
    return m_state->dpi;
}

std::optional<DisplayDevice> XrandrDisplayConfig::device(std::uint32_t index)
{
    if (index >= m_state->outputs.size())
        return std::nullopt;
    return m_state->outputs[index].device;
}

std::optional<DisplayMode> XrandrDisplayConfig::mode(std::string_view device_name, std::uint32_t index)
{
    Output const* output = m_state->find(device_name);
    if (!output || index >= output->modes.size())
        return std::nullopt;
    return output->modes[index].mode;
}

int XrandrDisplayConfig::register_primary(std::string_view device_name, DisplayMode const& mode)
{
    Output const* output = m_state->find(device_name);
    if (!output)
        return display_change_failed;
    auto chosen = std::ranges::find(output->modes, mode, &OutputMode::mode);
    if (chosen == output->modes.end())
        return display_change_failed;
    RRCrtc crtc = output->crtc;
    if (!crtc) {
        // A CRTC this output can use that shows nothing now.
        for (RRCrtc possible : output->possible_crtcs) {
            Crtc const* info = m_state->crtc(possible);
            if (info && info->outputs.empty() && !info->mode) {
                crtc = possible;
                break;
            }
        }
    }
    if (!crtc)
        return display_change_failed;
    m_state->pending_primary
        = State::Primary { static_cast<std::size_t>(output - m_state->outputs.data()), crtc, *chosen };
    return display_change_successful;
}

void XrandrDisplayConfig::register_detach(std::string_view device_name)
{
    if (Output const* output = m_state->find(device_name))
        m_state->pending_detach.push_back(static_cast<std::size_t>(output - m_state->outputs.data()));
}

int XrandrDisplayConfig::apply()
{
    if (!m_state->pending_primary)
        return display_change_successful;
    auto& state = *m_state;
    auto const target = *std::exchange(state.pending_primary, std::nullopt);
    auto const detached = std::exchange(state.pending_detach, {});
    Display* const d = state.display.get();
    XRRScreenResources* const res = state.resources.get();

    std::vector<RRCrtc> off;
    for (std::size_t index : detached) {
        if (RRCrtc crtc = state.outputs[index].crtc; crtc && crtc != target.crtc)
            off.push_back(crtc);
    }
    // The screen must hold every CRTC that stays on besides the target, which moves to (0, 0).
    auto width = static_cast<std::int32_t>(target.mode.mode.width);
    auto height = static_cast<std::int32_t>(target.mode.mode.height);
    for (auto const& crtc : state.crtcs) {
        if (!crtc.mode || crtc.id == target.crtc || std::ranges::find(off, crtc.id) != off.end())
            continue;
        width = std::max(width, std::max(0, crtc.area.x) + crtc.area.width);
        height = std::max(height, std::max(0, crtc.area.y) + crtc.area.height);
    }
    if (Crtc const* current = state.crtc(target.crtc); current && current->mode
        && (current->area.x + current->area.width > width || current->area.y + current->area.height > height))
        off.push_back(target.crtc);

    state.last_error = {};
    int status = RRSetConfigSuccess;
    XGrabServer(d);
    for (RRCrtc crtc : off) {
        int const s = XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        if (s != RRSetConfigSuccess)
            status = s;
    }
    int const screen = DefaultScreen(d);
    auto const pixels_width = DisplayWidth(d, screen);
    auto const pixels_height = DisplayHeight(d, screen);
    if (pixels_width != width || pixels_height != height) {
        // The physical size keeps the screen's dots per millimetre.
        int const mm_width = pixels_width > 0 ? DisplayWidthMM(d, screen) * width / pixels_width : 0;
        int const mm_height = pixels_height > 0 ? DisplayHeightMM(d, screen) * height / pixels_height : 0;
        XRRSetScreenSize(d, state.root, width, height, std::max(1, mm_width), std::max(1, mm_height));
    }
    RROutput output = state.outputs[target.output].id;
    int const s = XRRSetCrtcConfig(d, res, target.crtc, CurrentTime, 0, 0, target.mode.id, RR_Rotate_0, &output, 1);
    if (s != RRSetConfigSuccess)
        status = s;
    XRRSetOutputPrimary(d, state.root, output);
    XUngrabServer(d);
    XSync(d, False);
    if (status != RRSetConfigSuccess)
        return status;
    return state.last_error.code ? display_change_failed : display_change_successful;
}

} // namespace larkspire::platform::linux
