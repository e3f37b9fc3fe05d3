#include "proxy/proxy_url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

#include <curl/curl.h>

namespace larkspire::proxy {

namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

std::optional<Url> read(CURLU* handle)
{
    auto text = part(handle, CURLUPART_URL);
    auto scheme = part(handle, CURLUPART_SCHEME);
    if (!text || !scheme)
        return std::nullopt;
    Url url;
    url.text = std::move(*text);
    url.scheme = std::move(*scheme);
    url.host = part(handle, CURLUPART_HOST).value_or("");
    if (auto const own = part(handle, CURLUPART_PORT)) {
        std::uint16_t number = 0;
        auto const [end, error] = std::from_chars(own->data(), own->data() + own->size(), number);
        if (error != std::errc() || end != own->data() + own->size())
            return std::nullopt;
        url.port = number;
    }
    url.username = part(handle, CURLUPART_USER, CURLU_URLDECODE).value_or("");
    url.password = part(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
    return url;
}

Handle handle_of(std::string_view text)
{
    Handle handle(curl_url(), curl_url_cleanup);
    if (!handle)
        return handle;
    std::string const copy(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        handle.reset();
    return handle;
}

} // namespace

std::optional<Url> parse_url(std::string_view text)
{
    // A NUL or a line break would be cut or refused further on; a URL never has one.
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return std::nullopt;
    auto handle = handle_of(text);
    if (!handle)
        return std::nullopt;
    // Host names compare without case; a parsed URL shows them in lower case.
    if (auto host = part(handle.get(), CURLUPART_HOST); host && std::ranges::any_of(*host, ::isupper)) {
        std::ranges::transform(
            *host, host->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (curl_url_set(handle.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK)
            return std::nullopt;
    }
    return read(handle.get());
}

std::optional<std::uint16_t> port_or_default(Url const& url)
{
    if (url.port)
        return url.port;
    static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 9> defaults { { { "http", 80 },
        { "ws", 80 }, { "https", 443 }, { "wss", 443 }, { "ftp", 21 }, { "socks", 1080 }, { "socks4", 1080 },
        { "socks4a", 1080 }, { "socks5", 1080 } } };
    for (auto const& [scheme, port] : defaults) {
        if (url.scheme == scheme)
            return port;
    }
    return std::nullopt;
}

std::string host_and_port(Url const& url)
{
    if (url.host.empty())
        return {};
    auto const port = port_or_default(url);
    return port ? url.host + ":" + std::to_string(*port) : url.host;
}

Result<Url> with_login(Url const& url, std::string_view username, std::optional<std::string_view> password)
{
    auto handle = handle_of(url.text);
    if (!handle)
        return failure("add the login", "the URL doesn't parse");
    std::string const user(username);
    if (curl_url_set(handle.get(), CURLUPART_USER, user.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return failure("add the login", "the URL refuses the user name");
    if (password) {
        std::string const secret(*password);
        if (curl_url_set(handle.get(), CURLUPART_PASSWORD, secret.c_str(), CURLU_URLENCODE) != CURLUE_OK)
            return failure("add the login", "the URL refuses the password");
    }
    auto changed = read(handle.get());
    if (!changed)
        return failure("add the login", "the URL doesn't parse with it");
    return std::move(*changed);
}

Url without_login(Url const& url)
{
    auto handle = handle_of(url.text);
    if (!handle)
        return url;
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    return read(handle.get()).value_or(url);
}

} // namespace larkspire::proxy
