#include "framework/deep_link.h"

#include <algorithm>

namespace larkspire::framework {

namespace {

bool equal_ignoring_case(std::string_view left, std::string_view right)
{
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(left, right, {}, lower, lower);
}

// A scheme is a letter followed by letters, digits, "+", "-" and "."; a URL has no spaces or control characters.
bool is_url_of_scheme(std::string_view text, std::string_view scheme)
{
    if (text.size() <= scheme.size() || text[scheme.size()] != ':'
        || !equal_ignoring_case(text.substr(0, scheme.size()), scheme))
        return false;
    return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

bool is_scheme(std::string_view scheme)
{
    auto const alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return !scheme.empty() && alpha(scheme.front()) && std::ranges::all_of(scheme, [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

std::optional<std::string> deep_link_of(std::span<std::string const> arguments, std::span<std::string const> schemes)
{
    if (arguments.size() != 2)
        return std::nullopt;
    auto const& candidate = arguments[1];
    for (auto const& scheme : schemes) {
        if (is_scheme(scheme) && is_url_of_scheme(candidate, scheme))
            return candidate;
    }
    return std::nullopt;
}

} // namespace larkspire::framework
