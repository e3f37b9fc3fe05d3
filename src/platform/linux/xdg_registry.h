// platform::Registry's stand-in on Linux: each key is a JSON file, its path the key's names joined with '/' and
// ".json" appended, under a folder per root: the user's keys in $XDG_CONFIG_HOME/registry (else ~/.config/registry,
// the home as platform/linux/user_home.h finds it), the machine's in the
// first folder of $XDG_CONFIG_DIRS (else /etc/xdg) joined with "registry", the 32-bit view's with "WOW6432Node"
// after the first name, as Windows keeps it. A file holds one object: a string member is a text value, an
// integer from 0 to 4294967295 a 32-bit number, anything else a value of another kind. Writes replace the file
// atomically.
#pragma once

#include <filesystem>

#include "platform/registry.h"

namespace larkspire::platform::linux {

struct XdgRegistryFolders {
    // The root of the current user's keys; an error when the one that stands in for a missing home, in the shared
    // temporary folder, isn't the user's own.
    Result<std::filesystem::path> user;
    std::filesystem::path machine; // The root of the machine's keys.

    static XdgRegistryFolders of_process();
};

class XdgRegistry final : public Registry {
public:
    explicit XdgRegistry(XdgRegistryFolders);

    // The file of the key; an error for an empty name, ".", ".." or one holding '/'.
    Result<std::filesystem::path> key_file(RegistryRoot, std::string_view key) const;

    Result<std::optional<std::vector<RegistryValue>>> read_key(RegistryRoot, std::string_view key) override;
    Result<> delete_values(RegistryRoot, std::string_view key, std::span<std::string const> names) override;

private:
    XdgRegistryFolders m_folders;
};

} // namespace larkspire::platform::linux
