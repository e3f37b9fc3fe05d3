// The system's database of installed products (Windows Installer): products found by their upgrade code, and
// their properties. Linux has none: platform/linux/no_installer_database.h reports no product.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspire::platform {

// Any thread. Every failure reads as "none".
class InstallerDatabase {
public:
    virtual ~InstallerDatabase() = default;
    // The product code of the first product related to the upgrade code.
    virtual std::optional<std::string> related_product(std::string_view upgrade_code) = 0;
    // A property of the product ("VersionString", "AssignmentType", "InstallLocation").
    virtual std::optional<std::string> product_property(std::string_view product_code, std::string_view property) = 0;
};

} // namespace larkspire::platform
