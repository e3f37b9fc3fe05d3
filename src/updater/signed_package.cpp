#include "updater/signed_package.h"

#include <fmt/format.h>

#include "base/try.h"
#include "updater/version.h"

namespace larkspire::updater {

Result<std::string> signed_version(std::string_view trusted_comment)
{
    constexpr std::string_view field = "version:";
    std::optional<std::string_view> named;
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        auto const start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto const end = rest.find_first_of(" \t");
        auto const word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (!word.starts_with(field))
            continue;
        if (named)
            return error_text("the package's signature names more than one version");
        named = word.substr(field.size());
    }
    if (!named)
        return error_text("the package's signature names no version");
    // The installer makes a folder of this name: only the plain form of a semantic version may stand.
    auto const version = Version::parse(*named);
    if (!version || version->text() != *named)
        return error_text(fmt::format("the version {} that the package's signature names is not a semantic version",
            std::string(named->substr(0, 64))));
    return std::string(*named);
}

Result<> check_signed_version(
    std::string_view trusted_comment, std::string_view offered, std::optional<std::string_view> running)
{
    auto const version = TRY(signed_version(trusted_comment));
    if (version != offered)
        return error_text(fmt::format("the package is version {}, not the offered {}", version, offered));
    if (running) {
        auto const package = Version::parse(version);
        auto const current = Version::parse(*running);
        if (!current || compare(*package, *current) <= 0)
            return error_text(
                fmt::format("the package's version {} is not newer than the running {}", version, *running));
    }
    return {};
}

} // namespace larkspire::updater
