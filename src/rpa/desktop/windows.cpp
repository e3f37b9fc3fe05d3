#include "rpa/desktop/windows.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "logs/log.h"
#include "logs/throttle.h"
#include "logs/throttle_sites.h"
#include "rpa/desktop/mouse.h"

namespace larkspire::rpa::desktop {

namespace {

constexpr std::string_view log_target = "rpa";
constexpr std::size_t shown_windows = 20;
// What E_FAIL reads as a signed number: the visible frame has no cause of its own to report here.
constexpr std::int32_t unspecified_failure = -2147467259;

class NoPointer final : public TitleBarPointer {
public:
    std::optional<Point> cursor() override { return std::nullopt; }
    bool click(Point) override { return false; }
    void jump_to(Point) override { }
};

class InputPointer final : public TitleBarPointer {
public:
    explicit InputPointer(std::shared_ptr<platform::Input> input)
        : m_input(std::move(input))
    {
    }
    std::optional<Point> cursor() override
    {
        auto position = m_input->mouse_position();
        return position ? std::optional(Point { position->x, position->y }) : std::nullopt;
    }
    bool click(Point point) override
    {
        auto const clicked = input::click(input::Pacing(*m_input), point, std::chrono::nanoseconds::zero(),
            input::MouseButton::Primary, 1, std::chrono::nanoseconds::zero(), std::chrono::nanoseconds::zero());
        return clicked && clicked->kind == input::ClickOutcome::Kind::Clicked;
    }
    void jump_to(Point point) override
    {
        (void)input::move_cursor(input::Pacing(*m_input), point, std::chrono::nanoseconds::zero());
    }

private:
    std::shared_ptr<platform::Input> m_input;
};

} // namespace

std::shared_ptr<TitleBarPointer> unavailable_pointer()
{
    return std::make_shared<NoPointer>();
}

std::shared_ptr<TitleBarPointer> input_pointer(std::shared_ptr<platform::Input> input)
{
    return std::make_shared<InputPointer>(std::move(input));
}

std::string hex_handle(DesktopWindow window)
{
    return fmt::format("0x{:x}", window);
}

Windows::Windows(
    std::shared_ptr<platform::Desktop> desktop, std::shared_ptr<TitleBarPointer> pointer, WindowTimings timings)
    : m_desktop(std::move(desktop))
    , m_pointer(pointer ? std::move(pointer) : unavailable_pointer())
    , m_timings(timings)
{
}

std::string Windows::window_title(DesktopWindow window) const
{
    return m_desktop->title(window);
}

std::optional<std::string> Windows::process_image_path(std::uint32_t pid) const
{
    return m_desktop->executable(pid);
}

std::optional<std::string> Windows::process_name(std::uint32_t pid) const
{
    auto path = process_image_path(pid);
    if (!path)
        return std::nullopt;
    auto const slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

std::string Windows::foreground_title() const
{
    auto const window = m_desktop->foreground();
    return window ? window_title(*window) : std::string();
}

std::optional<WindowInfo> Windows::window_info(DesktopWindow window) const
{
    if (!m_desktop->state(window).exists)
        return std::nullopt;
    std::uint32_t const pid = m_desktop->process_id(window);
    return WindowInfo { window_title(window), process_name(pid).value_or(""), window, pid };
}

std::vector<WindowInfo> Windows::visible_windows() const
{
    std::vector<WindowInfo> list;
    for (auto& listed : m_desktop->listed_windows()) {
        if (!listed.state.visible || listed.title.empty())
            continue;
        list.push_back(WindowInfo {
            std::move(listed.title), process_name(listed.process).value_or(""), listed.window, listed.process });
    }
    return list;
}

std::string Windows::process_windows_text(std::uint32_t pid) const
{
    if (pid == 0)
        return "Process windows: pid unknown";
    std::vector<DesktopWindow> kept;
    for (DesktopWindow const window : m_desktop->windows()) {
        if (m_desktop->process_id(window) == pid)
            kept.push_back(window);
    }
    std::string text = fmt::format("Process {} has {} top-level windows{}", pid, kept.size(),
        kept.size() > shown_windows ? fmt::format(", showing {}", shown_windows) : "");
    auto const foreground = m_desktop->foreground();
    for (std::size_t index = 0; index < std::min(kept.size(), shown_windows); ++index) {
        DesktopWindow const window = kept[index];
        auto const state = m_desktop->state(window);
        auto const rect = m_desktop->outer_rect(window).value_or(Box {});
        // Coordinates as four 64-bit sums, so that a rectangle at the edge of the range doesn't wrap.
        std::int64_t const right = std::int64_t { rect.x } + rect.width;
        std::int64_t const bottom = std::int64_t { rect.y } + rect.height;
        // X11 has no disabled top-level windows: every one takes input.
        fmt::format_to(std::back_inserter(text),
            "\n  handle {} class {} title {} rect ({}, {}, {}, {}) visible={} minimized={} enabled=true owner={}{}",
            window, debug_quoted(m_desktop->class_name(window)), debug_quoted(window_title(window)), rect.x, rect.y,
            right, bottom, state.visible, state.minimized, m_desktop->owner(window).value_or(0),
            foreground == window ? " [foreground]" : "");
    }
    if (!kept.empty()) {
        // A process's main thread has the process's id; X11 keeps no per-thread focus record to read.
        fmt::format_to(std::back_inserter(text), "\n  UI thread {}: GetGUIThreadInfo failed with error {}", pid,
            "the window system keeps no input state per thread");
    }
    return text;
}

std::string Windows::foreground_process_windows() const
{
    auto const window = m_desktop->foreground();
    return process_windows_text(window ? m_desktop->process_id(*window) : 0);
}

api::HostResult<Box> Windows::active_window_area() const
{
    auto const window = m_desktop->foreground();
    if (!window)
        return api::internal_error("Geen actief venster gevonden");
    if (auto const visible = m_desktop->visible_rect(*window))
        return *visible;
    LOG_WARNING(log_target, "Could not get the visible window bounds (HRESULT {}), using the window rectangle",
        unspecified_failure);
    if (auto const outer = m_desktop->outer_rect(*window))
        return *outer;
    return api::internal_error("Geen actief venster gevonden");
}

bool Windows::window_responds(WindowInfo const& window) const
{
    if (m_desktop->responds(window.hwnd, m_timings.answer))
        return true;
    logs::log_throttled(logs::sites::window_message, std::source_location::current(),
        fmt::format("Window {} of {} (pid {}) does not respond: {}", debug_quoted(window.title),
            debug_quoted(window.app), window.pid,
            fmt::format("no answer to _NET_WM_PING within {} ms", m_timings.answer.count())));
    return false;
}

bool Windows::wait_for_foreground(WindowInfo const& window) const
{
    auto const deadline = std::chrono::steady_clock::now() + m_timings.foreground;
    double const seconds = std::chrono::duration<double>(m_timings.foreground).count();
    for (;;) {
        if (auto const foreground = m_desktop->foreground()) {
            std::uint32_t const pid = m_desktop->process_id(*foreground);
            std::string const app = process_name(pid).value_or("");
            if (*foreground == window.hwnd || (!window.app.empty() && app == window.app)) {
                LOG_DEBUG(log_target,
                    "Window with title {} app {} and PID {} came to the foreground within {} seconds, foreground "
                    "window title {}",
                    debug_quoted(window.title), debug_quoted(window.app), window.pid, seconds,
                    debug_quoted(window_title(*foreground)));
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_DEBUG(log_target,
                "Window with title {} app {} and PID {} did not come to the foreground within {} seconds",
                debug_quoted(window.title), debug_quoted(window.app), window.pid, seconds);
            return false;
        }
        std::this_thread::sleep_for(m_timings.poll);
    }
}

bool Windows::window_activate(WindowInfo const& window, OwnInputRunner const& run_own_input) const
{
    LOG_DEBUG(log_target, "window_activate {}", debug_quoted(window.title));
    if (!window_responds(window))
        return false;
    bool const minimized = m_desktop->state(window.hwnd).minimized;
    auto const foreground = m_desktop->foreground();
    bool const already_in_front = foreground && m_desktop->process_id(*foreground) == window.pid && !minimized;

    (void)m_desktop->show(window.hwnd);
    if (minimized)
        (void)m_desktop->restore(window.hwnd);
    (void)m_desktop->activate(window.hwnd);
    if (!m_desktop->raise(window.hwnd))
        LOG_INFO(log_target, "raiseWindow() failed (likely UIPI restriction)");

    bool in_front = wait_for_foreground(window);
    if (!in_front) {
        auto const bar = m_desktop->title_bar(window.hwnd);
        if (!m_desktop->state(window.hwnd).exists) {
            LOG_DEBUG(log_target, "GetTitleBarInfo failed for window {}, not clicking its title bar",
                hex_handle(window.hwnd));
        } else if (!bar || bar->width <= 0 || bar->height <= 0) {
            LOG_DEBUG(log_target, "Window {} has no standard title bar, not clicking it", hex_handle(window.hwnd));
        } else {
            // The centre, in 64 bits so that the sum of two edges can't overflow; the halves fit 32 bits again.
            std::int64_t const left = bar->x;
            std::int64_t const top = bar->y;
            Point const point { static_cast<std::int32_t>((left + (left + bar->width)) / 2),
                static_cast<std::int32_t>((top + (top + bar->height)) / 2) };
            auto const at_point = m_desktop->window_at(point.x, point.y);
            if (at_point != window.hwnd) {
                LOG_DEBUG(log_target, "Title bar of window {} at {} is covered by window {}, not clicking it",
                    hex_handle(window.hwnd), point, hex_handle(at_point.value_or(0)));
            } else {
                LOG_INFO(log_target, "Window {} is not in the foreground after activate, clicking its title bar at {}",
                    debug_quoted(window.title), point);
                run_own_input([&] { click_title_bar(point); });
                in_front = wait_for_foreground(window);
            }
        }
        if (!in_front)
            LOG_ERROR(log_target, "Window {} did not come to the foreground. {}", debug_quoted(window.title),
                activation_details(window));
    }
    if (!already_in_front) {
        LOG_DEBUG(log_target, "Waiting 0.5 seconds for window to come to foreground");
        std::this_thread::sleep_for(m_timings.settle);
    }
    if (logs::enabled(logs::Level::Debug, log_target))
        LOG_DEBUG(log_target, "{}", activation_details(window));
    return in_front;
}

std::string Windows::activation_details(WindowInfo const& window) const
{
    auto const foreground = m_desktop->foreground();
    std::uint32_t const foreground_pid = foreground ? m_desktop->process_id(*foreground) : 0;
    return fmt::format(
        "Window {} (handle {}). Target process: {}. Foreground window: {}, process: {}. Own process integrity: {}\n{}",
        debug_quoted(window.title), window.hwnd, process_description(true, window.pid),
        debug_quoted(foreground ? window_title(*foreground) : std::string()),
        process_description(foreground.has_value(), foreground_pid), "n/a", process_windows_text(window.pid));
}

std::string Windows::process_description(bool known, std::uint32_t pid) const
{
    if (!known || pid == 0)
        return "pid unknown";
    // Linux has no integrity levels.
    return fmt::format("{} (pid {}, integrity {})", process_name(pid).value_or("unknown"), pid, "n/a");
}

void Windows::click_title_bar(Point point) const
{
    auto const before = m_pointer->cursor();
    if (!m_pointer->click(point))
        LOG_ERROR(log_target, "The cursor didn't get to {}, so the title bar isn't clicked", point);
    if (before)
        m_pointer->jump_to(*before);
    std::this_thread::sleep_for(m_timings.after_click);
}

} // namespace larkspire::rpa::desktop
