// The pages of the web-view windows, compiled into the binary by cmake/embed_ui.cmake from the front-end's build
// output, and the agent's page script that is injected into them.
#pragma once

#include <span>
#include <string_view>

namespace larkspire::framework {

struct EmbeddedFile {
    std::string_view name; // Under the page root: "index.html", "assets/index.js".
    std::span<unsigned char const> bytes;
};

std::span<EmbeddedFile const> embedded_pages();
// ui/bridge/bridge.js: defines window.__larkspire (invoke, listen, dispatch).
std::string_view embedded_bridge_script();

} // namespace larkspire::framework
