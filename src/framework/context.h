// What the application frame is built from: the application's configuration, fixed at build time.
#pragma once

#include <string>
#include <vector>

namespace larkspire::framework {

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<std::string> deep_link_schemes; // "larkspire" for URLs "larkspire://…"
    std::string updater_public_key;             // minisign public key of update packages
};

// FIXME: the frame that shows web pages adds the embedded pages, the content security policy, the access-control
// tables of the commands and the default window icon.
struct Context {
    AppConfig config;
};

} // namespace larkspire::framework
