// Where the agent keeps its files: the application data folder (settings, log file, IPC marker file).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace larkspire::platform {

class Folders {
public:
    virtual ~Folders() = default;
    // The folder's path; never fails, since the system's temporary folder stands in for a missing home.
    virtual std::filesystem::path app_data_folder() const = 0;
    // Creates the folder when missing (parents as needed), private to the user (0700), and makes sure that what
    // is there is a folder of this user's; gives its path. The error reads "Failed to create <path>: <cause>", or
    // "Failed to use <path>: <cause>" for a folder in a shared place that isn't the user's own.
    // Any thread may call.
    virtual Result<std::filesystem::path> create_app_data_folder() const = 0;
};

} // namespace larkspire::platform
