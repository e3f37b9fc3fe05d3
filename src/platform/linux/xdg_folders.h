// platform::Folders after the XDG base directories: the application data folder is
// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>, else <temporary folder>/<identifier>.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.h"

namespace larkspire::platform::linux {

// The environment the folders are derived from; unset variables are nullopt.
struct XdgEnvironment {
    std::optional<std::string> data_home; // XDG_DATA_HOME
    std::optional<std::string> home;      // HOME
    std::filesystem::path temp_folder;    // The system's temporary folder (TMPDIR, else /tmp).

    static XdgEnvironment of_process();
};

class XdgFolders final : public Folders {
public:
    // identifier: the application identifier, the last component of the folder.
    XdgFolders(std::string identifier, XdgEnvironment);

    std::filesystem::path app_data_folder() const override;
    Result<std::filesystem::path> create_app_data_folder() const override;

private:
    std::filesystem::path m_folder;
};

} // namespace larkspire::platform::linux
