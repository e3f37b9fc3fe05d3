// A settings.json in a fresh folder, with what the tests look at: its text, its parsed content, whether a save
// happened (every save renames a new file into place, so the inode changes), and the folder's entries.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_folder.h"

namespace larkspire::test {

class SettingsFile {
public:
    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path const& folder() const { return m_folder.path(); }

    void write(std::string const& text) const { std::ofstream(m_path, std::ios::binary) << text; }
    // A file with one key; value_json is the value's JSON text.
    void write_key(std::string_view key, std::string_view value_json) const
    {
        write(fmt::format(R"({{"{}": {}}})", key, value_json));
    }
    std::string text() const { return read(m_path); }
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(text()); }

    // The file's inode; 0 when there is no file.
    ino_t inode() const
    {
        struct stat status { };
        return ::lstat(m_path.c_str(), &status) == 0 ? status.st_ino : 0;
    }

    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder()))
            names.insert(entry.path().filename().string());
        return names;
    }

    static std::string read(std::filesystem::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    TempFolder m_folder;
    std::filesystem::path m_path = m_folder / "settings.json";
};

} // namespace larkspire::test
