// platform::Folders after the XDG base directories: the application data folder is
// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier> (the password database's home when HOME is
// unset or relative), else <temporary folder>/<identifier>, used there only when it is the user's own folder and
// nobody else may write to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.h"

namespace larkspire::platform::linux {

// The environment the folders are derived from; unset variables are nullopt.
struct XdgEnvironment {
    std::optional<std::string> data_home;              // XDG_DATA_HOME
    std::optional<std::string> home;                   // HOME, else the password database's home of the user
    std::filesystem::path temp_folder;                 // The system's temporary folder (TMPDIR, else /tmp).
    std::optional<std::uint32_t> owner = std::nullopt; // Whose the folder must be there; none: this process's user.

    static XdgEnvironment of_process();
};

class XdgFolders final : public Folders {
public:
    // identifier: the application identifier, the last component of the folder.
    XdgFolders(std::string identifier, XdgEnvironment);

    std::filesystem::path app_data_folder() const override;
    Result<std::filesystem::path> create_app_data_folder() const override;
    // Whether the folder stands in for a missing home in the shared temporary folder.
    bool in_shared_folder() const { return m_shared.has_value(); }

private:
    std::filesystem::path m_folder;
    // Without a home: the shared temporary folder that m_folder lies in, and the user it must belong to.
    std::optional<std::filesystem::path> m_shared;
    std::uint32_t m_owner;
};

} // namespace larkspire::platform::linux
