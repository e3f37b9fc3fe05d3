// How the backend connection's transports read the user's access token.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace larkspire::ws {

// The access token held at the moment of the call, or none while nobody is signed in. Called once per
// WebSocket attempt or fallback request, from the thread that runs it.
using AccessToken = std::function<std::optional<std::string>()>;

} // namespace larkspire::ws
