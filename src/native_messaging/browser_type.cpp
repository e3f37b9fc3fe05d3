#include "native_messaging/browser_type.h"

#include <algorithm>
#include <cctype>

namespace larkspire::native_messaging {

namespace {

struct Names {
    std::string_view upper, lower, display;
};

constexpr std::array<Names, 5> names { { { "CHROME", "chrome", "Chrome" }, { "CHROMIUM", "chromium", "Chromium" },
    { "EDGE", "edge", "Edge" }, { "FIREFOX", "firefox", "Firefox" }, { "OPERA", "opera", "Opera" } } };

Names const& names_of(BrowserType type)
{
    return names[static_cast<std::size_t>(type)];
}

} // namespace

std::string_view upper_name(BrowserType type)
{
    return names_of(type).upper;
}

std::string_view lower_name(BrowserType type)
{
    return names_of(type).lower;
}

std::string_view display_text(BrowserType type)
{
    return names_of(type).display;
}

std::optional<BrowserType> browser_type_from_name(std::string_view name)
{
    for (auto type : all_browser_types) {
        auto const lower = lower_name(type);
        if (lower.size() == name.size() && std::ranges::equal(lower, name, [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return type;
    }
    return std::nullopt;
}

} // namespace larkspire::native_messaging
