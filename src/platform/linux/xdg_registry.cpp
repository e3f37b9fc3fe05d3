#include "platform/linux/xdg_registry.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/try.h"
#include "platform/linux/user_home.h"

namespace larkspire::platform::linux {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_key_bytes = 1024 * 1024;

std::optional<fs::path> absolute_variable(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

// The first absolute folder of a ':'-separated list.
std::optional<fs::path> first_absolute(char const* list)
{
    if (list == nullptr)
        return std::nullopt;
    std::string_view rest = list;
    while (!rest.empty()) {
        auto const end = rest.find(':');
        auto const folder = rest.substr(0, end);
        if (folder.starts_with('/'))
            return fs::path(folder);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return std::nullopt;
}

Result<nlohmann::ordered_json> read_object(fs::path const& file, std::string_view key)
{
    auto const text = TRY(context(read_regular_file(file, max_key_bytes), fmt::format("read the key {}", key)));
    if (!text)
        return nlohmann::ordered_json::object();
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!parsed.is_object())
        return failure(fmt::format("read the key {}", key), fmt::format("{} is no JSON object", file.string()));
    return parsed;
}

} // namespace

XdgRegistryFolders XdgRegistryFolders::of_process()
{
    char const* home = std::getenv("HOME");
    auto const config_home = absolute_variable("XDG_CONFIG_HOME");
    return {
        .user = config_home
            ? Result<fs::path>(*config_home / "registry")
            : folder_in_home(home ? std::optional<std::string>(home) : std::nullopt, fs::path(".config") / "registry"),
        .machine = first_absolute(std::getenv("XDG_CONFIG_DIRS")).value_or("/etc/xdg") / "registry",
    };
}

XdgRegistry::XdgRegistry(XdgRegistryFolders folders)
    : m_folders(std::move(folders))
{
}

Result<fs::path> XdgRegistry::key_file(RegistryRoot root, std::string_view key) const
{
    if (root == RegistryRoot::CurrentUser && !m_folders.user)
        return std::unexpected(m_folders.user.error());
    fs::path file = root == RegistryRoot::CurrentUser ? *m_folders.user : m_folders.machine;
    std::size_t index = 0;
    while (true) {
        auto const end = key.find('\\');
        auto const name = key.substr(0, end);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
            return failure(fmt::format("find the key {}", key), fmt::format("\"{}\" is no key name", name));
        bool const last = end == std::string_view::npos;
        file /= last ? std::string(name) + ".json" : std::string(name);
        if (index++ == 0 && root == RegistryRoot::LocalMachine32)
            file /= "WOW6432Node";
        if (last)
            return file;
        key = key.substr(end + 1);
    }
}

Result<std::optional<std::vector<RegistryValue>>> XdgRegistry::read_key(RegistryRoot root, std::string_view key)
{
    auto const file = TRY(key_file(root, key));
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error)))
        return std::nullopt;
    auto const object = TRY(read_object(file, key));
    std::vector<RegistryValue> values;
    for (auto const& [name, value] : object.items()) {
        RegistryValue entry { .name = name, .data = std::monostate {} };
        if (value.is_string())
            entry.data = value.get<std::string>();
        else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu)
            entry.data = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        values.push_back(std::move(entry));
    }
    return values;
}

Result<> XdgRegistry::delete_values(RegistryRoot root, std::string_view key, std::span<std::string const> names)
{
    auto const file = TRY(key_file(root, key));
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error)))
        return {};
    auto object = TRY(read_object(file, key));
    for (auto const& name : names) {
        if (!object.contains(name))
            continue;
        object.erase(name);
        // One value at a time, so that a failure leaves the values before it deleted.
        if (auto written = write_file_atomically(file, object.dump(4) + "\n"); !written)
            return error_text(fmt::format("{}: {}", name, written.error().message));
    }
    return {};
}

} // namespace larkspire::platform::linux
