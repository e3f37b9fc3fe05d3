// Proxy URLs: parsed and serialised by libcurl's URL parser, with the address text that every proxy message
// shows ("host:port", the scheme's default port when the URL has none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::proxy {

struct Url {
    std::string text; // The serialised URL; two URLs are the same when their texts are.
    std::string scheme;
    std::string host;                  // As the URL serialises it: lower case, IPv6 in brackets; may be empty.
    std::optional<std::uint16_t> port; // The URL's own.
    std::string username;              // Decoded; empty when the URL has none.
    std::optional<std::string> password;
    friend bool operator==(Url const& left, Url const& right) { return left.text == right.text; }
};

// Any scheme; none when the text isn't a URL.
std::optional<Url> parse_url(std::string_view text);

// The URL's own port, else its scheme's default (http and ws 80, https and wss 443, ftp 21, socks 1080).
std::optional<std::uint16_t> port_or_default(Url const&);

// "host:port", the host alone without a known port, "" without a host.
std::string host_and_port(Url const&);

// The URL with this user name and, when given, this password; fails when the URL refuses them.
Result<Url> with_login(Url const&, std::string_view username, std::optional<std::string_view> password);

// The URL without user name and password.
Url without_login(Url const&);

} // namespace larkspire::proxy
