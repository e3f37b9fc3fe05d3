// The user agent of every backend request: set once by the entry point, before any HTTP client exists.
#pragma once

#include <string>
#include <string_view>

namespace larkspire::http {

// "Larkspire/{version} ({platform}; {platform})".
std::string format_user_agent(std::string_view version, std::string_view platform);

// Sets the user agent when none is set yet; a later call leaves the first value. Gives whether this call set it.
// Any thread may call.
bool set_user_agent(std::string);

// The user agent; empty until it is set. Lock-free, and the text never changes once set.
std::string_view user_agent();

} // namespace larkspire::http
