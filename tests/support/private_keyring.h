// A D-Bus session bus of one test process with an unlocked gnome-keyring on it: a Secret Service that the test
// and the agents it starts share with no other test, so that tests running side by side never read each other's
// stored tokens. It must exist before the process's first D-Bus call, since GLib keeps that connection; from then
// on the process's DBUS_SESSION_BUS_ADDRESS names it, and child processes inherit it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/result.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/private_bus.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

class PrivateKeyring {
public:
    static Result<std::unique_ptr<PrivateKeyring>> start()
    {
        std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring);
        auto bus = PrivateBus::start();
        if (!bus)
            return std::unexpected(bus.error());
        keyring->m_bus = std::move(*bus);
        auto const& folder = keyring->m_folder;

        for (auto const* name : { "home", "data", "config", "runtime" })
            std::filesystem::create_directories(folder / name);
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
        std::ofstream(folder / "password") << "private-keyring-password";
        // Unlocked from standard input: nothing may ask a person for the password.
        keyring->m_keyring = std::make_unique<SpawnedProcess>(SpawnOptions {
            .program = "/usr/bin/gnome-keyring-daemon",
            .argv = { "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets" },
            .environment = {
                { "HOME", (folder / "home").string() },
                { "XDG_DATA_HOME", (folder / "data").string() },
                { "XDG_CONFIG_HOME", (folder / "config").string() },
                { "XDG_RUNTIME_DIR", (folder / "runtime").string() },
            },
            .standard_input = folder / "password",
            .standard_error = folder / "keyring.txt",
            .standard_output = folder / "keyring-environment.txt",
        });
        // It owns its name on the bus a moment after it starts.
        platform::linux::SecretServiceCredentials store;
        bool const answers = wait_until(
            [&] { return store.read("nl.larkspire.test", "readiness").has_value(); }, std::chrono::seconds(10));
        if (!answers)
            return failure("start a private keyring", read_text_file(folder / "keyring.txt"));
        return keyring;
    }
    PrivateKeyring(PrivateKeyring const&) = delete;
    PrivateKeyring& operator=(PrivateKeyring const&) = delete;
    ~PrivateKeyring()
    {
        m_keyring.reset();
        m_bus.reset();
    }

    std::string const& bus_address() const { return m_bus->address(); }

private:
    PrivateKeyring() = default;

    TempFolder m_folder;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<SpawnedProcess> m_keyring;
};

// A fixture whose tests share one private keyring per process. ctest runs each test in a process of its own, so
// tests that run side by side never share a keyring; a derived SetUp calls this one's first.
class PrivateKeyringTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = PrivateKeyring::start();
        if (started)
            s_keyring = std::move(*started).release();
        else
            s_keyring_error = started.error().message;
    }
    static void TearDownTestSuite()
    {
        delete s_keyring;
        s_keyring = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_keyring, nullptr) << s_keyring_error; }

private:
    static inline PrivateKeyring* s_keyring = nullptr;
    static inline std::string s_keyring_error;
};

} // namespace larkspire::test
