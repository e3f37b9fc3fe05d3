// Deep links: URLs of the app's own schemes ("larkspire://…") with which the agent is started.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspire::framework {

// The frame's event of a new deep link; its payload is a JSON list of the URL texts.
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// The deep link of a start: `arguments` (program path first) hold exactly one argument after the program path,
// and it is a URL whose scheme is one of `schemes` (compared without regard to case).
std::optional<std::string> deep_link_of(std::span<std::string const> arguments, std::span<std::string const> schemes);

} // namespace larkspire::framework
