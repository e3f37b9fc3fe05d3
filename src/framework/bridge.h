// The command bridge between the app's pages and the agent, above the web view: what a page's call looks like,
// which window may call which command, the reply the page's promise gets, and the script that hands an event to
// a page. The transport is the web view's script message channel "larkspire" (see ui/bridge/bridge.js).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/context.h"

namespace larkspire::framework {

// The name under which pages reach the agent: window.webkit.messageHandlers.larkspire.
inline constexpr std::string_view bridge_channel = "larkspire";
// Longer calls are refused unread; the largest real one (proxy settings) is well under a kilobyte.
inline constexpr std::size_t max_call_size = 1024 * 1024;

struct BridgeCall {
    std::string command;
    nlohmann::json arguments; // An object; empty when the page passed none.
};

// Reads a page's message {"command": text, "args": object or null}.
Result<BridgeCall> read_bridge_call(std::string_view message);

// Whether a grant allows `command` for the window `label`.
bool is_granted(std::span<CommandGrant const>, std::string_view label, std::string_view command);

// The text of the page's reply: {"ok": value}, or {"error": text} for a rejection. Invalid UTF-8 in the value
// becomes U+FFFD.
std::string bridge_reply(std::expected<nlohmann::ordered_json, std::string> const& answer);

// The script that calls window.__larkspire.dispatch(event, payload) in a page; it does nothing in a page without
// the bridge. Fails when the payload can't be written as JSON.
Result<std::string> dispatch_script(std::string_view event, nlohmann::json const& payload);

} // namespace larkspire::framework
