// The URI scheme under which the frame serves the app's own pages from the binary, and the rules those pages live
// by: "larkspire-app://localhost/index.html#/start" is the route "start" of the single-page front-end.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "framework/embedded_ui.h"

namespace larkspire::framework {

inline constexpr std::string_view app_scheme = "larkspire-app";
// Every page of the app has this origin.
inline constexpr std::string_view app_origin = "larkspire-app://localhost";

// "larkspire-app://localhost/index.html#/{route}".
std::string page_url(std::string_view route);

// Whether the URL is a page of the app: its origin is app_origin exactly (WebKit gives scheme and host in lower
// case). A port, user information or another host makes it a foreign page.
bool is_app_url(std::string_view url);

// The origin of a URL for log lines, which never show a foreign page's path or query: "https://example.com:8443";
// for a URL without an authority, its scheme and ":" ("about:", "data:").
std::string origin_of(std::string_view url);

// The content security policy of the app's pages: their own origin only, images also from data: URLs. The
// frame's IPC (the web view's script message channel) needs no source.
std::string_view content_security_policy();

struct PageResponse {
    int status = 404;
    std::string_view content_type; // Empty for 404.
    std::span<unsigned char const> body;
};
// The answer to a request for `path` ("/index.html", "/assets/index.js"; "/" is the index page).
PageResponse serve_page(std::span<EmbeddedFile const> pages, std::string_view path);

} // namespace larkspire::framework
