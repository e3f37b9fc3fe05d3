#include "rpa/desktop/desktop_operations.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "logs/log.h"
#include "rpa/api/arguments.h"
#include "rpa/api/data_operations.h"
#include "rpa/api/positions.h"
#include "rpa/desktop/desktop_options.h"
#include "rpa/desktop/keyboard.h"
#include "rpa/desktop/mouse.h"
#include "rpa/engine/context.h"
#include "rpa/engine/own_input.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::desktop {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view log_target = "rpa";
constexpr nanoseconds max_drag = std::chrono::seconds(60);
constexpr double max_notches = 1000;

double seconds_of(nanoseconds duration)
{
    return static_cast<double>(duration.count()) / 1e9;
}

// A key list as log lines show it: ["a", "b\"c"].
std::string key_list(std::span<std::string const> keys)
{
    std::string text = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += '"';
        for (char character : keys[i]) {
            switch (character) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            case '\0':
                text += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(character) < 0x20 || character == 0x7F)
                    text += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(character));
                else
                    text += character;
            }
        }
        text += '"';
    }
    return text + "]";
}

Point offset(Point point, Point by)
{
    return { api::clamped_sum(point.x, by.x), api::clamped_sum(point.y, by.y) };
}

bool is_pair(Json const& value)
{
    return value.is_array() && value.size() == 2;
}

// One operation's call on the execution.
class Call {
public:
    Call(RpaContext& context, api::HostCall const& call, DesktopSeams const& seams)
        : m_context(context)
        , m_call(call)
        , m_seams(seams)
    {
    }

    api::CallResult run();

private:
    api::HostResult<platform::Input*> input()
    {
        if (m_context.desktop_input() == nullptr)
            return api::internal_error("No keyboard and mouse: the agent has no display");
        return m_context.desktop_input();
    }
    input::Pacing pacing(platform::Input& input) const { return input::Pacing(input, &m_context.stop_signal()); }
    api::HostResult<> uncover()
    {
        if (!m_seams.uncover_target)
            return {};
        return m_seams.uncover_target(m_context);
    }
    template <typename Action> decltype(auto) own_input(platform::Input& input, Action&& action)
    {
        return input_filter::run_own_input(m_context.clock(), &input, std::forward<Action>(action));
    }

    api::CallResult click();
    api::CallResult move();
    api::CallResult drag();
    api::CallResult position();
    api::CallResult scroll();
    api::CallResult press();
    api::CallResult write();
    api::CallResult hotkey();

    RpaContext& m_context;
    api::HostCall const& m_call;
    DesktopSeams const& m_seams;
};

api::CallResult Call::click()
{
    auto const options = TRY(api::options_argument<ClickOptions>(m_call, 1));
    TRY(uncover());
    platform::Input& device = *TRY(input());
    std::uint32_t const clicks = options.clicks.value_or(1);
    MouseButton const button = options.button.value_or(MouseButton::Primary);
    auto const position = TRY(api::position_argument(api::json_argument(m_call, 0), "click"));
    Point const target = position ? *position : input::cursor_position(device);
    nanoseconds const interval = TRY(api::seconds_argument("click", options.interval.value_or(0)));
    nanoseconds const duration = TRY(api::seconds_argument("click", options.duration.value_or(0)));
    nanoseconds const press_duration = TRY(api::seconds_argument("click", options.press_duration.value_or(0)));
    LOG_INFO(log_target, "Clicking {} time {} at {}{}", clicks, input::name_of(button), target,
        press_duration > nanoseconds::zero()
            ? fmt::format(" holding {} seconds", json::shortest_double(seconds_of(press_duration)))
            : std::string());
    for (;;) {
        auto const outcome = own_input(device,
            [&] { return input::click(pacing(device), target, duration, button, clicks, interval, press_duration); });
        if (!outcome)
            return api::stopped();
        switch (outcome->kind) {
        case input::ClickOutcome::Kind::Clicked:
            return std::nullopt;
        case input::ClickOutcome::Kind::Stays:
            return api::internal_error(
                fmt::format("click: the cursor doesn't get to {}, it stays at {}", target, outcome->stays_at));
        case input::ClickOutcome::Kind::MovedAway:
            break;
        }
        {
            auto state = m_context.clock().lock();
            state->last_cursor = target;
            state->moved_away = true;
        }
        TRY(api::from_stop(pause::wait_while_paused(m_context)));
    }
}

api::CallResult Call::move()
{
    auto const options = TRY(api::options_argument<MoveOptions>(m_call, 1));
    bool const relative = options.relative.value_or(false);
    Json const& first = api::json_argument(m_call, 0);
    if (relative && !is_pair(first))
        return api::type_error("For relative, use x and y value as parameter");
    auto const position = TRY(api::position_argument(first, "move"));
    if (!position || (relative && *position == Point {})) {
        LOG_DEBUG(log_target, "Not moving: no position, or a relative (0, 0)");
        return std::nullopt;
    }
    platform::Input& device = *TRY(input());
    auto const moved = own_input(device, [&]() -> StopResult {
        input::Pacing const paced = pacing(device);
        if (relative) {
            Point const from = input::cursor_position(device);
            TRY(input::move_cursor(paced, offset(from, *position), nanoseconds::zero()));
            paced.rest(milliseconds(100));
            LOG_DEBUG(log_target, "Moving by {} {} to {}", position->x, position->y, input::cursor_position(device));
        } else {
            LOG_DEBUG(log_target, "Moving to {}", *position);
            TRY(input::move_cursor(paced, *position, nanoseconds::zero()));
            paced.rest(milliseconds(100));
        }
        return {};
    });
    TRY(api::from_stop(moved));
    return std::nullopt;
}

api::CallResult Call::drag()
{
    auto const options = TRY(api::options_argument<DragOptions>(m_call, 1));
    bool const relative = options.relative.value_or(false);
    MouseButton const button = options.button.value_or(MouseButton::Primary);
    TRY(uncover());
    Json const& first = api::json_argument(m_call, 0);
    if (relative && !is_pair(first))
        return api::type_error("For relative, use x and y value as parameter");
    auto const position = TRY(api::position_argument(first, "drag"));
    if (!position || (relative && *position == Point {})) {
        LOG_DEBUG(log_target, "Not dragging: no position, or a relative (0, 0)");
        return std::nullopt;
    }
    nanoseconds const duration = TRY(api::seconds_argument("drag", options.duration.value_or(0)));
    if (duration > max_drag) {
        return api::type_error(fmt::format(
            "drag: duration is at most {} seconds, got {}", 60, json::shortest_double(seconds_of(duration))));
    }
    platform::Input& device = *TRY(input());
    auto const dragged = own_input(device, [&]() -> StopResult {
        input::Pacing const paced = pacing(device);
        Point const start = input::cursor_position(device);
        Point const target = relative ? offset(start, *position) : *position;
        platform::MouseButton const physical = input::physical_button(device, button);
        Point const from = input::cursor_position(device);
        TRY(paced.check());
        (void)device.press_button(physical, platform::Press::Down);
        paced.rest(milliseconds(200));
        std::int64_t const whole_ms = duration / milliseconds(1);
        std::int64_t const steps = whole_ms / 16 >= 6 ? whole_ms / 16 : 5;
        double const dx = static_cast<double>(std::int64_t { target.x } - from.x);
        double const dy = static_cast<double>(std::int64_t { target.y } - from.y);
        for (std::int64_t k = 1; k <= steps; ++k) {
            double const f = static_cast<double>(k) / static_cast<double>(steps);
            Point const point = k == steps
                ? target
                : Point { input::rounded_half_even(from.x + f * dx), input::rounded_half_even(from.y + f * dy) };
            (void)device.move_mouse(input::to_screen(point));
            if (auto waited = paced.wait(milliseconds(16)); !waited) {
                // The button must not stay down after a stop.
                (void)device.press_button(physical, platform::Press::Up);
                return waited;
            }
        }
        paced.rest(milliseconds(500));
        (void)device.press_button(physical, platform::Press::Up);
        paced.rest(milliseconds(100));
        LOG_INFO(log_target, "Dragged from {} to {}", start, input::cursor_position(device));
        return {};
    });
    TRY(api::from_stop(dragged));
    return std::nullopt;
}

api::CallResult Call::position()
{
    platform::Input& device = *TRY(input());
    Point const point = input::cursor_position(device);
    LOG_INFO(log_target, "Position: {}", point);
    return Json { { "x", point.x }, { "y", point.y } };
}

api::CallResult Call::scroll()
{
    auto const number = TRY(api::optional_number_argument(m_call, 0));
    TRY(uncover());
    double const notches = number.value_or(1);
    if (!std::isfinite(notches) || std::abs(notches) > max_notches) {
        return api::type_error(fmt::format(
            "scroll() takes a number between -{} and {}, got {}", 1000, 1000, json::shortest_double(notches)));
    }
    auto const whole = static_cast<std::int32_t>(std::trunc(notches));
    double const fraction = notches - whole;
    platform::Input& device = *TRY(input());
    std::string const fraction_text = fraction != 0
        ? fmt::format(" and {} of a notch, which an application can ignore", json::shortest_double(fraction))
        : std::string();
    LOG_INFO(log_target, "Scrolling {} notches{} at {}", whole, fraction_text, input::cursor_position(device));
    input::Pacing const paced = pacing(device);
    auto const scrolled = own_input(device, [&]() -> StopResult {
        for (std::int32_t notch = 0; notch < std::abs(whole); ++notch) {
            TRY(paced.check());
            (void)device.scroll(whole > 0 ? 120 : -120);
            TRY(paced.wait(milliseconds(10)));
        }
        std::int32_t const part = input::rounded_half_even(fraction * 120);
        if (part != 0)
            (void)device.scroll(part);
        paced.rest(milliseconds(100));
        return {};
    });
    TRY(api::from_stop(scrolled));
    paced.rest(milliseconds(50));
    return std::nullopt;
}

api::CallResult Call::press()
{
    auto const read_keys = TRY(api::argument<json::OneOrMany<std::string>>(m_call, 0));
    std::vector<std::string> const keys(read_keys.items().begin(), read_keys.items().end());
    auto const options = TRY(api::options_argument<PressOptions>(m_call, 1));
    std::uint32_t const presses = options.presses.value_or(1);
    PressMethod const method = options.method.value_or(PressMethod::DownUp);
    nanoseconds const interval = TRY(api::seconds_argument("press", options.interval.value_or(0)));
    if (method != PressMethod::Up)
        TRY(uncover());
    platform::Input& device = *TRY(input());
    LOG_INFO(log_target, "Press: {} {} time(s) with interval {} and method PressMethod.{}", key_list(keys), presses,
        json::shortest_double(seconds_of(interval)), name_of(method));
    input::Pacing const paced = pacing(device);
    auto const known = [&](std::string const& key) -> api::HostResult<std::string> {
        std::string normalised = input::normalise_key(key);
        if (!input::key_code(device, normalised))
            return api::internal_error(fmt::format("Unknown key \"{}\"", key));
        return normalised;
    };
    // Rounds without a key or an interval do nothing; up to 2^32 of them are not spun through.
    std::uint32_t const rounds = keys.empty() && interval == nanoseconds::zero() ? 0 : presses;
    for (std::uint32_t round = 0; round < rounds; ++round) {
        for (std::string const& key : keys) {
            TRY(api::from_stop(paced.check()));
            if (method != PressMethod::Up) {
                input::press_key(device, TRY(known(key)), true);
                paced.rest(milliseconds(100));
            }
            if (method != PressMethod::Down) {
                input::press_key(device, TRY(known(key)), false);
                paced.rest(milliseconds(100));
            }
        }
        TRY(api::from_stop(paced.wait(interval)));
    }
    return std::nullopt;
}

api::CallResult Call::write()
{
    Json const& value = api::json_argument(m_call, 0);
    auto const options = TRY(api::options_argument<WriteOptions>(m_call, 1));
    TRY(uncover());
    if (value.is_null()) {
        LOG_INFO(log_target, "Write: None");
        return std::nullopt;
    }
    std::string const text = value.is_string() ? value.get<std::string>() : json::dump(value);
    LOG_INFO(log_target, "Write: {}", text);
    std::string typed = normalise_line_breaks(text);
    if (!options.allow_line_breaks.value_or(false)) {
        if (typed.find('\n') != std::string::npos) {
            LOG_WARNING(log_target,
                "The text has a line break, which is typed as a space or left out, because allowLineBreaks isn't set");
            std::ranges::replace(typed, '\n', ' ');
        }
    }
    platform::Input& device = *TRY(input());
    input::Pacing const paced = pacing(device);
    TRY(input::type_text(paced, typed));
    paced.rest(milliseconds(100));
    return std::nullopt;
}

api::CallResult Call::hotkey()
{
    auto const keys = TRY(api::argument<std::vector<std::string>>(m_call, 0));
    TRY(uncover());
    if (keys.size() == 2) {
        auto const is_ctrl = [](std::string const& key) {
            std::string const lowered = lower_case(key);
            return lowered == "ctrl" || lowered == "ctrlleft" || lowered == "ctrlright";
        };
        auto const is_c = [](std::string const& key) { return lower_case(key) == "c"; };
        if ((is_ctrl(keys[0]) && is_c(keys[1])) || (is_c(keys[0]) && is_ctrl(keys[1]))) {
            if (m_seams.expect_copy)
                TRY(m_seams.expect_copy(m_context));
        }
    }
    LOG_INFO(log_target, "Hotkey: {}", key_list(keys));
    platform::Input& device = *TRY(input());
    TRY(input::hotkey(pacing(device), keys));
    return std::nullopt;
}

api::CallResult Call::run()
{
    std::string_view const name = m_call.name;
    if (name == "click")
        return click();
    if (name == "move")
        return move();
    if (name == "drag")
        return drag();
    if (name == "position")
        return position();
    if (name == "scroll")
        return scroll();
    if (name == "press")
        return press();
    if (name == "write")
        return write();
    if (name == "hotkey")
        return hotkey();
    return Json("ctrl"); // cmdctrl: the modifier that scripts combine with letters for commands here.
}

} // namespace

std::string_view name_of(PressMethod method)
{
    constexpr std::array<std::string_view, 3> names { "DOWNUP", "UP", "DOWN" };
    return names[static_cast<std::size_t>(method)];
}

std::string normalise_line_breaks(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const character = text[i];
        if (character == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            result += '\n';
        } else if (text.substr(i, 2) == "\xC2\x85") {
            result += '\n';
            i += 1;
        } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
            result += '\n';
            i += 2;
        } else {
            result += character;
        }
    }
    return result;
}

api::GroupResult DesktopOperations::call_api(RpaContext& context, api::HostCall const& call)
{
    if (std::ranges::find(window_names, call.name) != window_names.end()) {
        if (!m_seams.window_api)
            return api::CallResult(api::not_available(call.name));
        if (auto answer = m_seams.window_api->call_api(context, call))
            return answer;
        return api::CallResult(api::not_available(call.name));
    }
    constexpr std::array<std::string_view, 9> own_names { "click", "move", "drag", "position", "scroll", "press",
        "write", "hotkey", "cmdctrl" };
    if (std::ranges::find(own_names, call.name) == own_names.end())
        return api::not_handled;
    return Call(context, call, m_seams).run();
}

} // namespace larkspire::rpa::desktop
