// The readers that turn one argument of a host call into the value an operation needs, every mismatch into the
// one TypeError "{name}: argument {n}: {reason}" (n counted from 1, the reason being the record reader's text),
// the seconds converter, and the search for the calling script's line in a JavaScript stack.
// No reader logs; an operation returns the first reader error at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa::api {

enum class LogLevel { Debug, Info, Warning, Error };
constexpr auto json_enum(json::Tag<LogLevel>)
{
    return json::enumeration<LogLevel>("debug", "info", "warning", "error");
}

// Argument `index` (from 0), or null past the end of the list.
Json const& json_argument(HostCall const&, std::size_t index);

// The TypeError of argument `index` with the reader's reason.
std::unexpected<HostError> argument_error(HostCall const&, std::size_t index, Error const& reason);

// Argument `index` read as a T by the record reader (json.h's readers by member type: std::string, double,
// std::optional<T> for null-or-T, json::OneOrMany<std::string>, enumerations, records).
template <typename T> HostResult<T> argument(HostCall const& call, std::size_t index)
{
    auto value = json::read<T>(json_argument(call, index));
    if (!value)
        return argument_error(call, index, value.error());
    return std::move(*value);
}

// A string; null or a missing argument is an error.
HostResult<std::string> string_argument(HostCall const&, std::size_t index);
// A string, or none for null and a missing argument.
HostResult<std::optional<std::string>> optional_string_argument(HostCall const&, std::size_t index);
// Always the first argument: any JSON number, as a double.
HostResult<double> number_argument(HostCall const&);
// Any JSON number, or none for null and a missing argument.
HostResult<std::optional<double>> optional_number_argument(HostCall const&, std::size_t index);
// Always the first argument: "debug", "info", "warning" or "error", or an object with exactly one member of such
// a name whose value is null.
HostResult<LogLevel> level_argument(HostCall const&);

// An options record (declared with .refusing_unknown_fields(), every field optional or defaulted): null or a
// missing argument gives every default; an object fills fields by name and refuses other members; an array
// fills the fields in order and must have exactly one element per field.
template <json::RecordType T> HostResult<T> options_argument(HostCall const& call, std::size_t index)
{
    static_assert(json::detail::record_shape<T>.refuse_unknown, "option records refuse unknown members");
    if (json_argument(call, index).is_null())
        return T {};
    return argument<T>(call, index);
}

// Seconds as a duration: negative and NaN give 0, less than 2^-31 s gives 0, other values are rounded to the
// nearest nanosecond. 2^64 s or more, and infinity, are the TypeError "{name}: {seconds} is not a number of
// seconds: cannot convert float seconds to Duration: value is either too big or NaN". Values that fit that
// limit but not a std::chrono::nanoseconds (about 292 years) give nanoseconds::max(), a wait without end in
// practice; a caller that adds it to a time point must saturate, as StopSignal::sleep does.
HostResult<std::chrono::nanoseconds> seconds_argument(std::string_view name, double seconds);

// A script's file name and line, as a stack line of the prelude's calls names it.
struct ScriptLocation {
    std::string file;
    std::uint32_t line = 0;
    friend bool operator==(ScriptLocation const&, ScriptLocation const&) = default;
};

// The first line of the stack with ".js:" followed by digits: the file name ends with that ".js" and starts after
// the last space or "(" before it; the line is the digits (below 2^64, capped at 4294967295). The prelude runs
// under a name without ".js", so its own lines are skipped. None without a stack or without such a line.
std::optional<ScriptLocation> script_location(std::optional<std::string_view> stack);

} // namespace larkspire::rpa::api
