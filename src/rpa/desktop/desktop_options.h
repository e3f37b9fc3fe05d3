// The option records and enumerations of the desktop host operations: every field optional (an absent field
// is the operation's default), read from an object whose unknown members are refused, from a list by position,
// or as null for all absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "rpa/desktop/mouse.h"

namespace larkspire::rpa::desktop {

using input::MouseButton;

enum class PressMethod : std::uint8_t { DownUp, Up, Down };
constexpr auto json_enum(json::Tag<PressMethod>)
{
    return json::enumeration<PressMethod>("DOWNUP", "UP", "DOWN");
}
std::string_view name_of(PressMethod);

// Seconds are doubles; the operations turn them into durations.
struct ClickOptions {
    std::optional<std::uint32_t> clicks;
    std::optional<double> interval;
    std::optional<MouseButton> button;
    std::optional<double> duration;
    std::optional<double> press_duration;
};
constexpr auto json_record(json::Tag<ClickOptions>)
{
    return json::record<ClickOptions>("ClickOptions", json::optional("clicks", &ClickOptions::clicks),
        json::optional("interval", &ClickOptions::interval), json::optional("button", &ClickOptions::button),
        json::optional("duration", &ClickOptions::duration),
        json::optional("pressDuration", &ClickOptions::press_duration))
        .refusing_unknown_fields();
}

struct MoveOptions {
    std::optional<bool> relative;
};
constexpr auto json_record(json::Tag<MoveOptions>)
{
    return json::record<MoveOptions>("MoveOptions", json::optional("relative", &MoveOptions::relative))
        .refusing_unknown_fields();
}

struct DragOptions {
    std::optional<bool> relative;
    std::optional<MouseButton> button;
    std::optional<double> duration; // At most 60 s.
};
constexpr auto json_record(json::Tag<DragOptions>)
{
    return json::record<DragOptions>("DragOptions", json::optional("relative", &DragOptions::relative),
        json::optional("button", &DragOptions::button), json::optional("duration", &DragOptions::duration))
        .refusing_unknown_fields();
}

struct PressOptions {
    std::optional<std::uint32_t> presses;
    std::optional<double> interval;
    std::optional<PressMethod> method;
};
constexpr auto json_record(json::Tag<PressOptions>)
{
    return json::record<PressOptions>("PressOptions", json::optional("presses", &PressOptions::presses),
        json::optional("interval", &PressOptions::interval), json::optional("method", &PressOptions::method))
        .refusing_unknown_fields();
}

struct WriteOptions {
    std::optional<bool> allow_line_breaks;
};
constexpr auto json_record(json::Tag<WriteOptions>)
{
    return json::record<WriteOptions>(
        "WriteOptions", json::optional("allowLineBreaks", &WriteOptions::allow_line_breaks))
        .refusing_unknown_fields();
}

} // namespace larkspire::rpa::desktop
