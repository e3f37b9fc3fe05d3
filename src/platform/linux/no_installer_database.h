// platform::InstallerDatabase on Linux, which has no Windows Installer: no product is ever found.
#pragma once

#include "platform/installer_database.h"

namespace larkspire::platform::linux {

class NoInstallerDatabase final : public InstallerDatabase {
public:
    std::optional<std::string> related_product(std::string_view) override { return std::nullopt; }
    std::optional<std::string> product_property(std::string_view, std::string_view) override { return std::nullopt; }
};

} // namespace larkspire::platform::linux
