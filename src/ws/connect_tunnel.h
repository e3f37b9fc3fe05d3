// An HTTP CONNECT tunnel through the proxy of the backend clients, for the WebSocket (libcurl makes its own
// tunnels; Beast has none). The proxy's Basic login, when its URL carries one, goes with the CONNECT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace larkspire::ws {

struct ProxyAddress {
    std::string host; // A name, or an IPv6 address without brackets.
    std::uint16_t port = 1080;
    std::optional<std::string> authorization; // "Basic …" of the URL's login (percent-decoded user and password)
};

// "http://[user[:password]@]host[:port][/]"; a URL without a scheme is taken as http, the port defaults to 1080
// as libcurl's does. Other schemes fail: the WebSocket tunnels only through plain HTTP proxies.
Result<ProxyAddress> parse_proxy_url(std::string_view url);

// The CONNECT request for `host:port` (an IPv6 host in brackets), with the proxy's login and our user agent.
std::string connect_request(
    ProxyAddress const&, std::string_view host, std::uint16_t port, std::string_view user_agent);

// The status of the proxy's answer head (the text up to and including the blank line): the status code, or an
// error when it isn't an HTTP/1.x status line.
Result<int> connect_status(std::string_view head);

// The longest answer head accepted from a proxy.
inline constexpr std::size_t max_connect_head = 16 * 1024;

// Sends the CONNECT on a socket connected to the proxy and reads the answer head; a 2xx answer leaves the socket
// as a tunnel to `host:port`. Fails with "the proxy refused the tunnel with 407 Proxy Authentication Required"
// and the like. The caller bounds the wait (by closing the socket).
boost::asio::awaitable<Result<>> open_tunnel(boost::asio::ip::tcp::socket&, ProxyAddress const&, std::string_view host,
    std::uint16_t port, std::string_view user_agent);

} // namespace larkspire::ws
