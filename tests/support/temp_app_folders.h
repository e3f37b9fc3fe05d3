// A fresh temporary folder as the application data folder, removed with its content at the end.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "platform/folders.h"
#include "support/temp_folder.h"

namespace larkspire::test {

class TempAppFolders final : public platform::Folders {
public:
    std::filesystem::path app_data_folder() const override { return m_folder.path(); }
    Result<std::filesystem::path> create_app_data_folder() const override { return m_folder.path(); }

private:
    TempFolder m_folder;
};

} // namespace larkspire::test
