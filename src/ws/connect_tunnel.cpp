#include "ws/connect_tunnel.h"

#include <charconv>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/try.h"
#include "http/request_log.h"

namespace larkspire::ws {

namespace asio = boost::asio;

namespace {

std::string_view const proxy_action = "use the proxy";

Result<std::uint16_t> read_port(std::string_view text)
{
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return failure(proxy_action, "its port isn't a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

} // namespace

Result<ProxyAddress> parse_proxy_url(std::string_view url)
{
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        std::string scheme(url.substr(0, scheme_end));
        for (char& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "http")
            return failure(
                proxy_action, fmt::format("the WebSocket can't go through a proxy of the scheme {}", scheme));
        url.remove_prefix(scheme_end + 3);
    }
    url = url.substr(0, url.find('/'));

    ProxyAddress address;
    if (auto at = url.rfind('@'); at != std::string_view::npos) {
        std::string_view const login = url.substr(0, at);
        url.remove_prefix(at + 1);
        auto const colon = login.find(':');
        auto user = TRY(context(percent_decode(login.substr(0, colon)), proxy_action));
        auto password = colon == std::string_view::npos
            ? std::string()
            : TRY(context(percent_decode(login.substr(colon + 1)), proxy_action));
        address.authorization = "Basic " + base64_encode(user + ":" + password);
    }

    std::string_view port;
    if (url.starts_with('[')) {
        auto const close = url.find(']');
        if (close == std::string_view::npos)
            return failure(proxy_action, "its IPv6 address has no closing bracket");
        address.host = url.substr(1, close - 1);
        std::string_view rest = url.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return failure(proxy_action, "its address is followed by something other than a port");
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        auto const colon = url.find(':');
        address.host = url.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
    }
    if (address.host.empty())
        return failure(proxy_action, "its URL names no host");
    if (!port.empty())
        address.port = TRY(read_port(port));
    return address;
}

std::string connect_request(
    ProxyAddress const& proxy, std::string_view host, std::uint16_t port, std::string_view user_agent)
{
    std::string const authority = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                           : fmt::format("{}:{}", host, port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (proxy.authorization)
        request += fmt::format("Proxy-Authorization: {}\r\n", *proxy.authorization);
    if (!user_agent.empty())
        request += fmt::format("User-Agent: {}\r\n", user_agent);
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    return request;
}

Result<int> connect_status(std::string_view head)
{
    // "HTTP/1.1 200 Connection established"
    std::string_view const line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
        return failure(proxy_action, "its answer to CONNECT isn't HTTP");
    int status = 0;
    auto [end, error] = std::from_chars(line.data() + 9, line.data() + 12, status);
    if (error != std::errc() || end != line.data() + 12 || status < 100 || (line.size() > 12 && line[12] != ' '))
        return failure(proxy_action, "its answer to CONNECT has no status");
    return status;
}

asio::awaitable<Result<>> open_tunnel(asio::ip::tcp::socket& socket, ProxyAddress const& proxy, std::string_view host,
    std::uint16_t port, std::string_view user_agent)
{
    std::string const request = connect_request(proxy, host, port, user_agent);
    boost::system::error_code code;
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, code));
    if (code)
        co_return failure(proxy_action, code.message());

    std::string head;
    std::size_t const length = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, max_connect_head),
        "\r\n\r\n", asio::redirect_error(asio::use_awaitable, code));
    if (code == asio::error::not_found)
        co_return failure(proxy_action, fmt::format("its answer to CONNECT is longer than {} bytes", max_connect_head));
    if (code)
        co_return failure(proxy_action, code.message());
    auto status = connect_status(head);
    if (!status)
        co_return std::unexpected(std::move(status).error());
    if (*status < 200 || *status > 299)
        co_return larkspire::error_text(
            fmt::format("the proxy refused the tunnel with {}", http::status_text(*status)));
    // The TLS client speaks first, so nothing may follow the answer yet.
    if (head.size() != length)
        co_return failure(proxy_action, "it sent data after its answer to CONNECT");
    co_return Result<> {};
}

} // namespace larkspire::ws
