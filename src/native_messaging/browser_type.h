// The five browsers that the extension runs in, in their fixed order, with their three names.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace larkspire::native_messaging {

enum class BrowserType { Chrome, Chromium, Edge, Firefox, Opera };

inline constexpr std::array<BrowserType, 5> all_browser_types { BrowserType::Chrome, BrowserType::Chromium,
    BrowserType::Edge, BrowserType::Firefox, BrowserType::Opera };

// CHROME, as logs and user messages write it.
std::string_view upper_name(BrowserType);
// chrome, as file names write it.
std::string_view lower_name(BrowserType);
// Chrome, as the registration's lines write it.
std::string_view display_text(BrowserType);
// The type whose lower-case name equals the whole text, ignoring ASCII case.
std::optional<BrowserType> browser_type_from_name(std::string_view);

} // namespace larkspire::native_messaging
