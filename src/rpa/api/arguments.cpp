#include "rpa/api/arguments.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace larkspire::rpa::api {

namespace {

Json const null_argument;

} // namespace

Json const& json_argument(HostCall const& call, std::size_t index)
{
    return index < call.args.size() ? call.args[index] : null_argument;
}

std::unexpected<HostError> argument_error(HostCall const& call, std::size_t index, Error const& reason)
{
    return type_error(fmt::format("{}: argument {}: {}", call.name, index + 1, reason.message));
}

HostResult<std::string> string_argument(HostCall const& call, std::size_t index)
{
    return argument<std::string>(call, index);
}

HostResult<std::optional<std::string>> optional_string_argument(HostCall const& call, std::size_t index)
{
    return argument<std::optional<std::string>>(call, index);
}

HostResult<double> number_argument(HostCall const& call)
{
    return argument<double>(call, 0);
}

HostResult<std::optional<double>> optional_number_argument(HostCall const& call, std::size_t index)
{
    return argument<std::optional<double>>(call, index);
}

HostResult<LogLevel> level_argument(HostCall const& call)
{
    return argument<LogLevel>(call, 0);
}

HostResult<std::chrono::nanoseconds> seconds_argument(std::string_view name, double seconds)
{
    using std::chrono::nanoseconds;
    if (std::isnan(seconds) || seconds <= 0)
        return nanoseconds::zero();
    if (seconds >= 0x1p64)
        return type_error(fmt::format("{}: {} is not a number of seconds: cannot convert float seconds to Duration: "
                                      "value is either too big or NaN",
            name, json::shortest_double(seconds)));
    if (seconds < 0x1p-31)
        return nanoseconds::zero();
    double const whole = std::floor(seconds);
    auto whole_seconds = static_cast<std::uint64_t>(whole);
    auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
    if (nanos >= 1'000'000'000) {
        whole_seconds += 1;
        nanos -= 1'000'000'000;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
    if (whole_seconds > (max - nanos) / 1'000'000'000)
        return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(whole_seconds * 1'000'000'000 + nanos));
}

std::optional<ScriptLocation> script_location(std::optional<std::string_view> stack)
{
    if (!stack)
        return std::nullopt;
    std::string_view rest = *stack;
    while (!rest.empty()) {
        std::size_t const end = rest.find('\n');
        std::string_view const line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        std::size_t const suffix = line.find(".js:");
        if (suffix == std::string_view::npos)
            continue;
        std::size_t const file_end = suffix + 3;
        std::size_t const separator = line.substr(0, suffix).find_last_of(" (");
        std::size_t const file_start = separator == std::string_view::npos ? 0 : separator + 1;

        std::size_t position = file_end + 1;
        std::uint64_t number = 0;
        bool overflow = false;
        while (position < line.size() && line[position] >= '0' && line[position] <= '9') {
            auto const digit = static_cast<std::uint64_t>(line[position] - '0');
            if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                overflow = true;
            number = number * 10 + digit;
            ++position;
        }
        if (position == file_end + 1 || overflow)
            continue;
        return ScriptLocation {
            .file = std::string(line.substr(file_start, file_end - file_start)),
            .line
            = static_cast<std::uint32_t>(std::min<std::uint64_t>(number, std::numeric_limits<std::uint32_t>::max())),
        };
    }
    return std::nullopt;
}

} // namespace larkspire::rpa::api
