#include "framework/single_instance.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"

namespace larkspire::framework {

std::string encode_second_start(SecondStart const& start)
{
    return json::dump(Json { { "arguments", start.arguments }, { "workingFolder", start.working_folder } });
}

Result<SecondStart> decode_second_start(std::string_view message)
{
    constexpr auto action = "read the command line of a second start";
    if (message.size() > max_second_start_size)
        return failure(action, fmt::format("it is longer than {} bytes", max_second_start_size));
    auto const value = TRY(context(json::parse(message), action));
    auto const arguments = value.is_object() ? value.find("arguments") : value.end();
    auto const folder = value.is_object() ? value.find("workingFolder") : value.end();
    if (arguments == value.end() || !arguments->is_array() || folder == value.end() || !folder->is_string())
        return failure(action, "it lacks the arguments or the working folder");
    SecondStart start { .arguments = {}, .working_folder = folder->get<std::string>() };
    for (auto const& argument : *arguments) {
        if (!argument.is_string())
            return failure(action, "an argument is not a text");
        start.arguments.push_back(argument.get<std::string>());
    }
    return start;
}

} // namespace larkspire::framework
