#include "framework/bridge.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"

namespace larkspire::framework {

namespace {

bool matches(std::string_view pattern, std::string_view label)
{
    if (pattern.ends_with('*'))
        return label.starts_with(pattern.substr(0, pattern.size() - 1));
    return label == pattern;
}

// ASCII escapes only: the script text then means the same whatever the page's encoding, and U+2028 and U+2029
// can't end a line of it.
std::string script_literal(nlohmann::json const& value)
{
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
}

} // namespace

Result<BridgeCall> read_bridge_call(std::string_view message)
{
    constexpr auto action = "read a call of a page";
    if (message.size() > max_call_size)
        return failure(action, fmt::format("it is longer than {} bytes", max_call_size));
    auto value = TRY(context(json::parse(message), action));
    if (!value.is_object())
        return failure(action, "it is not an object");
    auto const command = value.find("command");
    if (command == value.end() || !command->is_string())
        return failure(action, "it names no command");
    BridgeCall call { .command = command->get<std::string>(), .arguments = nlohmann::json::object() };
    if (auto const arguments = value.find("args"); arguments != value.end() && !arguments->is_null()) {
        if (!arguments->is_object())
            return failure(action, fmt::format("the arguments of {} are not an object", call.command));
        call.arguments = std::move(*arguments);
    }
    return call;
}

bool is_granted(std::span<CommandGrant const> grants, std::string_view label, std::string_view command)
{
    return std::ranges::any_of(grants, [&](CommandGrant const& grant) {
        return std::ranges::any_of(grant.windows, [&](auto const& pattern) { return matches(pattern, label); })
            && std::ranges::find(grant.commands, command) != grant.commands.end();
    });
}

std::string bridge_reply(std::expected<nlohmann::ordered_json, std::string> const& answer)
{
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    if (answer)
        reply["ok"] = *answer;
    else
        reply["error"] = answer.error();
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> dispatch_script(std::string_view event, nlohmann::json const& payload)
{
    try {
        return fmt::format("window.__larkspire && window.__larkspire.dispatch({}, {});",
            script_literal(nlohmann::json(std::string(event))), script_literal(payload));
    } catch (nlohmann::json::exception const& error) {
        return failure(fmt::format("send the event {}", event), error.what());
    }
}

} // namespace larkspire::framework
