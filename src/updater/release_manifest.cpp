#include "updater/release_manifest.h"

#include <fmt/format.h>

#include "updater/version.h"

namespace larkspire::updater {

namespace {

std::optional<std::string> text_of(Json const& object, char const* name)
{
    auto const found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

Result<UpdateRecord> read_release_manifest(Json const& release)
{
    if (!release.is_object())
        return error_text(fmt::format("invalid type: {}, expected struct RemoteRelease", release.type_name()));
    auto version_text = text_of(release, "version");
    if (!version_text)
        version_text = text_of(release, "name");
    if (!version_text)
        return error_text("missing field `version`");
    auto const version = Version::parse(without_v(*version_text));
    if (!version)
        return error_text(fmt::format("the version {} is not a semantic version", *version_text));

    UpdateRecord record { .version = version->text(),
        .url = {},
        .signature = {},
        .release = release,
        .date = text_of(release, "pub_date"),
        .notes = text_of(release, "notes") };
    auto const platforms = release.find("platforms");
    if (platforms != release.end() && platforms->is_object()) {
        for (auto key : platform_keys) {
            auto const entry = platforms->find(std::string(key));
            if (entry == platforms->end())
                continue;
            auto url = entry->is_object() ? text_of(*entry, "url") : std::nullopt;
            auto signature = entry->is_object() ? text_of(*entry, "signature") : std::nullopt;
            if (!url)
                return error_text("missing field `url`");
            if (!signature)
                return error_text("missing field `signature`");
            record.url = std::move(*url);
            record.signature = std::move(*signature);
            return record;
        }
        return error_text(
            fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object",
                fmt::format("\"{}\", \"{}\"", platform_keys[0], platform_keys[1])));
    }
    auto url = text_of(release, "url");
    if (!url)
        return error_text("the `url` field was not set on the updater response");
    auto signature = text_of(release, "signature");
    if (!signature)
        return error_text("the `signature` field was not set on the updater response");
    record.url = std::move(*url);
    record.signature = std::move(*signature);
    return record;
}

bool release_flag(Json const& release, std::string_view name)
{
    if (!release.is_object())
        return false;
    auto const found = release.find(std::string(name));
    return found != release.end() && found->is_boolean() && found->get<bool>();
}

} // namespace larkspire::updater
