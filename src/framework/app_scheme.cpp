#include "framework/app_scheme.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace larkspire::framework {

std::string page_url(std::string_view route)
{
    return fmt::format("{}/index.html#/{}", app_origin, route);
}

bool is_app_url(std::string_view url)
{
    return url.size() > app_origin.size() && url.starts_with(app_origin) && url[app_origin.size()] == '/';
}

std::string origin_of(std::string_view url)
{
    auto const colon = url.find(':');
    if (colon == std::string_view::npos)
        return "";
    auto const scheme = url.substr(0, colon);
    auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return fmt::format("{}:", scheme);
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information never reaches a log line.
    if (auto const at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return fmt::format("{}://{}", scheme, authority);
}

std::string_view content_security_policy()
{
    return "default-src 'self'; img-src 'self' data:";
}

PageResponse serve_page(std::span<EmbeddedFile const> pages, std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types { {
        { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".ico", "image/x-icon" },
        { ".json", "application/json" },
        { ".woff2", "font/woff2" },
    } };
    if (path.empty() || path == "/")
        path = "/index.html";
    if (!path.starts_with('/'))
        return {};
    path.remove_prefix(1);
    auto const file = std::ranges::find(pages, path, &EmbeddedFile::name);
    if (file == pages.end())
        return {};
    auto const type = std::ranges::find_if(types, [&](auto const& entry) { return path.ends_with(entry.first); });
    return {
        .status = 200,
        .content_type = type == types.end() ? std::string_view("application/octet-stream") : type->second,
        .body = file->bytes,
    };
}

} // namespace larkspire::framework
