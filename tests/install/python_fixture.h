// The earlier generation planted in a temporary folder: its registry keys in the registry's stand-in there, its
// install and files folders, and an installer database that knows what the test tells it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "install/python_app.h"
#include "install/python_switch_off.h"
#include "logs/log_fixture.h"
#include "platform/installer_database.h"
#include "platform/linux/xdg_registry.h"
#include "support/fake_credentials.h"

namespace larkspire::test {

class FakeInstallerDatabase final : public platform::InstallerDatabase {
public:
    std::optional<std::string> product;
    std::map<std::string, std::string> properties;

    std::optional<std::string> related_product(std::string_view code) override
    {
        return code == python_migration::upgrade_code ? product : std::nullopt;
    }
    std::optional<std::string> product_property(std::string_view code, std::string_view property) override
    {
        auto const found = properties.find(std::string(property));
        if (code != product || found == properties.end())
            return std::nullopt;
        return found->second;
    }
};

// Records what it is asked to take over and answers with the lines and error it is given.
class RecordingShortcuts final : public platform::ShortcutTakeover {
public:
    std::vector<std::filesystem::path> asked;
    platform::ShortcutReport report;

    platform::ShortcutReport take_over(
        std::filesystem::path const& old_executable, std::string_view, platform::LaunchTarget const&) override
    {
        asked.push_back(old_executable);
        return report;
    }
};

class PythonAppTest : public logs::test::LogTest {
protected:
    PythonAppTest() { std::filesystem::create_directories(root()); }
    std::filesystem::path root() const { return m_folder.parent_path() / "planted"; }
    std::filesystem::path roaming() const { return root() / "config"; }

    // The key's values as the stand-in's file holds them.
    void write_key(platform::RegistryRoot key_root, nlohmann::ordered_json const& values)
    {
        auto const file = m_registry.key_file(key_root, python_migration::registry_key).value();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << values.dump();
    }
    // A folder holding Larkspire.exe, and `_internal` when asked.
    std::filesystem::path install_folder(std::string const& name, bool with_internal = true) const
    {
        auto const folder = root() / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "Larkspire.exe") << "program";
        if (with_internal)
            std::filesystem::create_directories(folder / "_internal");
        return folder;
    }
    python_migration::Sources sources(std::vector<platform::RunningProcess> processes = {})
    {
        return {
            .registry = m_registry,
            .installer = m_installer,
            .processes = [processes] { return processes; },
            .roaming_folder = roaming(),
            .own_executable = root() / "agent" / "larkspire",
            .own_process_id = 4242,
        };
    }

    // Sleeps on the manual clock: each sleep moves it on by its duration.
    python_migration::SwitchOffParts switch_off_parts()
    {
        return {
            .registry = m_registry,
            .keyring = m_keyring,
            .shortcuts = m_shortcuts,
            .agent = platform::LaunchTarget { .executable = root() / "agent" / "larkspire",
                .name = "Larkspire",
                .comment = "Larkspire",
                .icon = "nl.larkspire.computerapp" },
            .clock = m_clock,
            .sleep =
                [this](std::chrono::seconds duration, std::stop_token const&) {
                    m_sleeps.push_back(duration);
                    m_clock.advance(duration);
                },
        };
    }

    platform::linux::XdgRegistry m_registry { { .user = root() / "user-registry",
        .machine = root() / "machine-registry" } };
    FakeInstallerDatabase m_installer;
    std::shared_ptr<FakeCredentials> m_keyring = std::make_shared<FakeCredentials>();
    RecordingShortcuts m_shortcuts;
    std::vector<std::chrono::seconds> m_sleeps;
};

} // namespace larkspire::test
