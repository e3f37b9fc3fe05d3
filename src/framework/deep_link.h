// Deep links: URLs of the app's own schemes ("larkspire://…") with which the agent is started.
#pragma once

#include <cstdint>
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

// A URL in its parts (RFC 3986): scheme ":" ["//" [user [":" password] "@"] host [":" port]] path ["?" query]
// ["#" fragment]. The scheme is kept in lower case; the other parts as written.
struct Url {
    std::string scheme;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> host; // None without an authority.
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    friend bool operator==(Url const&, Url const&) = default;
};

// None for a text that is no URL: no scheme, white space or control characters, a port that is not a number
// below 65536, an unclosed IPv6 bracket.
std::optional<Url> parse_url(std::string_view text);

// The URL with the value of each "&"-separated part of its query replaced by "***" ("a=1&b" gives "a=***&***"; an
// empty value stays empty), for a log line: a link may carry a password or a token there.
Url with_query_values_masked(Url);

// `Url { scheme: "larkspire", username: "", password: None, host: Some("x"), port: None, path: "/", query: None,
// fragment: None }`, texts quoted as debug_list quotes them.
std::string debug_text(Url const&);

} // namespace larkspire::framework
