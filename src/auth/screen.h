// The program's own screens: one per route of the embedded web UI, which a window opens as "index.html#/{route}".
#pragma once

#include <array>
#include <string_view>

namespace larkspire::auth {

enum class Screen { Start, Login, Error, Permissions, Proxy, Pause, Update, Install, Progress };

// The route, which is also the screen's name in messages.
constexpr std::string_view route(Screen screen)
{
    constexpr std::array<std::string_view, 9> routes {
        "start",
        "login",
        "error",
        "permissions",
        "proxy",
        "pause",
        "update",
        "install",
        "progress",
    };
    return routes[static_cast<std::size_t>(screen)];
}

} // namespace larkspire::auth
