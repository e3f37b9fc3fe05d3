#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace larkspire::updater {

namespace {

bool is_number(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<std::uint64_t> number(std::string_view text)
{
    if (!is_number(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto const end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return parts;
        text.remove_prefix(end + 1);
    }
}

} // namespace

std::optional<Version> Version::parse(std::string_view text)
{
    Version version;
    if (auto const plus = text.find('+'); plus != std::string_view::npos) {
        auto const build = text.substr(plus + 1);
        for (auto part : split(build, '.')) {
            if (!is_identifier(part))
                return std::nullopt;
        }
        version.build = build;
        text = text.substr(0, plus);
    }
    if (auto const minus = text.find('-'); minus != std::string_view::npos) {
        for (auto part : split(text.substr(minus + 1), '.')) {
            if (!is_identifier(part) || (is_number(part) && !number(part)))
                return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, minus);
    }
    auto const core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    auto const major = number(core[0]);
    auto const minor = number(core[1]);
    auto const patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string Version::text() const
{
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t index = 0; index < pre_release.size(); ++index)
        out += (index == 0 ? "-" : ".") + pre_release[index];
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::strong_ordering compare(Version const& left, Version const& right)
{
    if (auto order = std::tie(left.major, left.minor, left.patch) <=> std::tie(right.major, right.minor, right.patch);
        order != 0)
        return order;
    if (left.pre_release.empty() || right.pre_release.empty())
        return left.pre_release.empty() <=> right.pre_release.empty();
    for (std::size_t index = 0; index < std::min(left.pre_release.size(), right.pre_release.size()); ++index) {
        auto const& a = left.pre_release[index];
        auto const& b = right.pre_release[index];
        bool const a_number = is_number(a);
        bool const b_number = is_number(b);
        if (a_number && b_number) {
            if (auto order = *number(a) <=> *number(b); order != 0)
                return order;
        } else if (a_number != b_number) {
            return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = a.compare(b) <=> 0; order != 0) {
            return order;
        }
    }
    return left.pre_release.size() <=> right.pre_release.size();
}

std::string_view without_v(std::string_view text)
{
    while (text.starts_with('v'))
        text.remove_prefix(1);
    return text;
}

} // namespace larkspire::updater
