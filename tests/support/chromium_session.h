// The agent's side of native messaging with a real browser: the built executable registered as the host for a
// fresh XDG config folder, the developer configuration that names the test extension, a listener with its marker
// in a fresh data folder, and Chromium with the test extension on its own profile inside that config folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "base/random.h"
#include "native_messaging/listener.h"
#include "native_messaging/registration.h"
#include "platform/linux/xdg_browser_hosts.h"
#include "platform/linux/xdg_folders.h"
#include "support/chromium.h"
#include "support/temp_folder.h"

namespace larkspire::test {

class ChromiumSession {
public:
    // `binary` is the executable to register; `extension` the test extension's folder.
    ChromiumSession(std::filesystem::path const& binary, std::filesystem::path extension)
        : m_extension(std::move(extension))
    {
        auto settings = configured_build_settings();
        settings.chrome_extension_id = settings.edge_extension_id = test_extension_id;
        native_messaging::registration::register_executable(binary, settings, folders, hosts);
        nlohmann::json config { { "backendUrl", "https://localhost:8443" }, { "staticHost", nullptr },
            { "backendPin", std::string(64, 'a') }, { "staticPin", std::string(64, 'b') },
            { "trustedCa", (temp / "ca.pem").string() }, { "hosts", nlohmann::json::array() },
            { "extensionIds",
                { { "chrome", test_extension_id }, { "edge", test_extension_id },
                    { "firefox", "larkspire-test@example.org" } } } };
        std::ofstream(temp / "developer.json") << config.dump();

        native_messaging::ListenerKey key;
        random_bytes(key);
        listener = std::make_shared<native_messaging::IpcListener>(key);
        auto socket = platform::LoopbackListener::bind_ephemeral();
        if (!socket || !native_messaging::ipc::write_marker(folders, *socket->port(), key))
            throw std::runtime_error("the listener could not start");
        // The accept loop never returns: its thread stays blocked in accept after the session.
        std::thread([socket = std::move(*socket), listener = listener]() mutable {
            native_messaging::listener::accept_loop(std::move(socket), listener);
        }).detach();
    }

    void start_browser(std::string const& url)
    {
        browser = std::make_unique<Chromium>(m_extension, temp / "config/chromium", std::vector<std::string> { url },
            std::map<std::string, std::string> { { "XDG_CONFIG_HOME", (temp / "config").string() },
                { "XDG_DATA_HOME", (temp / "data").string() },
                { "LARKSPIRE_DEVELOPER_CONFIG", (temp / "developer.json").string() } },
            temp / "chromium.log");
    }
    // The messages of the host's log file; a record the host is still writing is left out.
    std::vector<std::string> host_log() const
    {
        std::vector<std::string> messages;
        for (auto const& line : read_whole_lines(folders.app_data_folder() / "logs.jsonl"))
            messages.push_back(nlohmann::json::parse(line).at("message").get<std::string>());
        return messages;
    }

    TempFolder temp;
    platform::linux::XdgFolders folders { configured_build_settings().identifier,
        { (temp / "data").string(), std::nullopt, temp.path() } };
    platform::linux::XdgBrowserHosts hosts { (temp / "config").string(), (temp / "home").string(), temp / "root" };
    std::shared_ptr<native_messaging::IpcListener> listener;
    std::unique_ptr<Chromium> browser;

private:
    std::filesystem::path m_extension;
};

} // namespace larkspire::test
