// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release and build metadata) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // Dot-separated identifiers after "-".
    std::string build;                    // After "+"; ignored by the order.

    // Strictly the grammar of semantic versions: no leading zeros, no empty identifiers, only [0-9A-Za-z-].
    static std::optional<Version> parse(std::string_view text);
    std::string text() const;
};

// The order of semantic versions: numbers, then a release above its pre-releases, then the pre-release
// identifiers one by one (numbers numerically and below words). Build metadata never counts.
std::strong_ordering compare(Version const&, Version const&);

// Leading "v" characters of a release's version text removed.
std::string_view without_v(std::string_view text);

} // namespace larkspire::updater
