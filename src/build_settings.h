// The build's fixed values (product, version, backend, pins, keys, extension ids), read in one place.
#pragma once

#include <string_view>

namespace larkspire {

struct BuildSettings {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view commit;
};

BuildSettings const& build_settings();

} // namespace larkspire
