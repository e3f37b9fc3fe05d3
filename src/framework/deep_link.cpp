#include "framework/deep_link.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/debug_text.h"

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

std::optional<Url> parse_url(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos || !is_scheme(text.substr(0, colon))
        || std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return std::nullopt;
    Url url;
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::ranges::transform(text.substr(0, colon), std::back_inserter(url.scheme), lower);
    auto rest = text.substr(colon + 1);

    if (auto const hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto const question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto const end = rest.find('/');
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto const at = authority.rfind('@'); at != std::string_view::npos) {
            auto const user = authority.substr(0, at);
            auto const separator = user.find(':');
            url.username = std::string(user.substr(0, separator));
            if (separator != std::string_view::npos)
                url.password = std::string(user.substr(separator + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view port;
        if (authority.starts_with('[')) {
            auto const close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            url.host = std::string(authority.substr(0, close + 1));
            auto const after = authority.substr(close + 1);
            if (!after.empty() && !after.starts_with(':'))
                return std::nullopt;
            port = after.empty() ? after : after.substr(1);
        } else {
            auto const separator = authority.rfind(':');
            url.host = std::string(authority.substr(0, separator));
            if (separator != std::string_view::npos)
                port = authority.substr(separator + 1);
        }
        if (!port.empty()) {
            std::uint16_t number = 0;
            auto const [end_of_number, error] = std::from_chars(port.data(), port.data() + port.size(), number);
            if (error != std::errc() || end_of_number != port.data() + port.size())
                return std::nullopt;
            url.port = number;
        }
    }
    url.path = std::string(rest);
    return url;
}

Url with_query_values_masked(Url url)
{
    if (!url.query)
        return url;
    constexpr std::string_view mask = "***";
    std::string masked;
    std::string_view rest = *url.query;
    while (true) {
        auto const end = rest.find('&');
        auto const part = rest.substr(0, end);
        auto const equals = part.find('=');
        if (equals == std::string_view::npos)
            masked += part.empty() ? std::string_view() : mask;
        else
            masked.append(part.substr(0, equals + 1)).append(equals + 1 == part.size() ? std::string_view() : mask);
        if (end == std::string_view::npos)
            break;
        masked += '&';
        rest.remove_prefix(end + 1);
    }
    url.query = std::move(masked);
    return url;
}

std::string debug_text(Url const& url)
{
    auto const quoted = [](std::string_view text) {
        std::string out;
        append_debug_quoted(out, text);
        return out;
    };
    auto const optional = [&](std::optional<std::string> const& text) {
        return text ? "Some(" + quoted(*text) + ")" : std::string("None");
    };
    return fmt::format(
        "Url {{ scheme: {}, username: {}, password: {}, host: {}, port: {}, path: {}, query: {}, fragment: {} }}",
        quoted(url.scheme), quoted(url.username), optional(url.password), optional(url.host),
        url.port ? fmt::format("Some({})", *url.port) : "None", quoted(url.path), optional(url.query),
        optional(url.fragment));
}

} // namespace larkspire::framework
