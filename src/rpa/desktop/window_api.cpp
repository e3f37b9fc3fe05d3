#include "rpa/desktop/window_api.h"

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/try.h"
#include "logs/log.h"
#include "rpa/api/arguments.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/engine/context.h"
#include "rpa/engine/own_input.h"

namespace larkspire::rpa::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "rpa";

Json box_json(Box const& box)
{
    return Json { { "x", box.x }, { "y", box.y }, { "width", box.width }, { "height", box.height } };
}

// The fraction dropped toward zero, beyond the range the nearest limit, not-a-number 0.
std::int64_t saturated_id(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::optional<MoveAsideKind> move_aside_kind(std::string_view condition)
{
    if (condition == "equals")
        return MoveAsideKind::Equals;
    if (condition == "contains")
        return MoveAsideKind::Contains;
    if (condition == "starts with")
        return MoveAsideKind::StartsWith;
    if (condition == "ends with")
        return MoveAsideKind::EndsWith;
    return std::nullopt;
}

api::CallResult window_title(Windows& windows, RpaContext& context)
{
    TRY(uncover_target(context));
    std::string title = windows.foreground_title();
    LOG_DEBUG(log_target, "Active window title: {}", debug_quoted(title));
    return std::optional(Json(std::move(title)));
}

api::CallResult window_list(Windows& windows)
{
    Json list = Json::array();
    for (auto const& window : windows.visible_windows())
        list.push_back(
            Json { { "id", window.hwnd }, { "title", window.title }, { "pid", window.pid }, { "app", window.app } });
    return std::optional(std::move(list));
}

api::CallResult window_activate(Windows& windows, RpaContext& context, api::HostCall const& call)
{
    std::int64_t const id = saturated_id(TRY(api::number_argument(call)));
    std::optional<WindowInfo> found;
    for (auto& window : windows.visible_windows()) {
        if (id >= 0 && window.hwnd == static_cast<std::uint64_t>(id)) {
            found = std::move(window);
            break;
        }
    }
    if (!found)
        return api::internal_error(fmt::format("Window {} no longer exists", id));
    bool const in_front = windows.window_activate(*found, own_input_runner(context));
    if (auto const& cover = window_cover_of(context))
        cover->set_target(found->hwnd);
    if (in_front)
        TRY(uncover_target(context));
    else
        LOG_ERROR(log_target, "Venster '{}' kwam niet op de voorgrond.", found->title);
    return std::optional(Json(in_front));
}

api::CallResult window_move_aside(RpaContext& context, api::HostCall const& call)
{
    std::string text = TRY(api::string_argument(call, 0));
    std::string const condition = TRY(api::string_argument(call, 1));
    Json const& ignore_case = api::json_argument(call, 2);
    if (!ignore_case.is_boolean())
        return api::argument_error(call, 2, json::invalid_type(ignore_case, "a boolean").error());
    auto const kind = move_aside_kind(condition);
    if (!kind)
        return api::type_error(fmt::format("window.moveAside: invalid condition {}", debug_quoted(condition)));
    if (auto const& cover = window_cover_of(context))
        cover->add_move_aside(MoveAsideCondition { std::move(text), *kind, ignore_case.get<bool>() });
    return std::optional<Json>();
}

api::CallResult window_maximize(Windows& windows, RpaContext& context)
{
    TRY(uncover_target(context));
    LOG_INFO(log_target, "Maximize active window");
    if (auto const foreground = windows.desktop().foreground()) {
        if (auto const info = windows.window_info(*foreground); info && windows.window_responds(*info))
            (void)windows.desktop().maximize(*foreground);
    } else {
        LOG_ERROR(log_target, "No window provided to window_maximize");
    }
    std::this_thread::sleep_for(100ms);
    return std::optional<Json>();
}

api::CallResult window_box(Windows& windows, RpaContext& context)
{
    TRY(uncover_target(context));
    Box const box = TRY(windows.active_window_area());
    return std::optional(box_json(box));
}

api::CallResult window_set_default_area(Windows& windows, RpaContext& context)
{
    auto area = windows.active_window_area();
    if (area)
        context.set_default_area(*area, true);
    else
        LOG_ERROR(log_target, "Could not get the active window area, keeping the current default area: {}",
            area.error().message());
    return std::optional<Json>();
}

api::CallResult window_log_details(Windows& windows)
{
    std::string const details = windows.foreground_process_windows();
    if (logs::enabled(logs::Level::Info, log_target))
        LOG_INFO(log_target, "Active window title: {}\n{}", debug_quoted(windows.foreground_title()), details);
    return std::optional<Json>();
}

} // namespace

OwnInputRunner own_input_runner(RpaContext& context)
{
    return [&context](std::function<void()> const& action) {
        input_filter::run_own_input(context.clock(), context.desktop_input(), action);
    };
}

api::HostResult<bool> uncover_target(RpaContext& context)
{
    auto const& cover = window_cover_of(context);
    if (!cover)
        return false;
    return cover->uncover_target(context.stop_signal(), context.clock().elapsed(), own_input_runner(context));
}

api::GroupResult window_api(Windows& windows, RpaContext& context, api::HostCall const& call)
{
    std::string_view const name = call.name;
    if (name == "windowTitle")
        return window_title(windows, context);
    if (name == "windowList")
        return window_list(windows);
    if (name == "windowActivate")
        return window_activate(windows, context, call);
    if (name == "windowClearTargetApp") {
        if (auto const& cover = window_cover_of(context))
            cover->clear_target();
        return api::CallResult(std::optional<Json>());
    }
    if (name == "windowMoveAside")
        return window_move_aside(context, call);
    if (name == "windowClearMoveAside") {
        if (auto const& cover = window_cover_of(context))
            cover->clear_move_aside();
        return api::CallResult(std::optional<Json>());
    }
    if (name == "windowMaximize")
        return window_maximize(windows, context);
    if (name == "windowBox")
        return window_box(windows, context);
    if (name == "windowSetDefaultArea")
        return window_set_default_area(windows, context);
    if (name == "windowLogDetails")
        return window_log_details(windows);
    return api::not_handled;
}

} // namespace larkspire::rpa::desktop
