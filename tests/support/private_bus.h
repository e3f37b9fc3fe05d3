// A D-Bus session bus of one test process that starts no services: what a test needs on it, it starts itself. It
// must exist before the process's first D-Bus call, since GLib keeps that connection; from then on the process's
// DBUS_SESSION_BUS_ADDRESS names it, and child processes inherit it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/result.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

class PrivateBus {
public:
    static Result<std::unique_ptr<PrivateBus>> start()
    {
        std::unique_ptr<PrivateBus> bus(new PrivateBus);
        auto const& folder = bus->m_folder;
        auto const socket = folder.path() / "bus";
        std::ofstream(folder.path() / "bus.conf") << fmt::format(bus_configuration, socket.string());
        bus->m_daemon = std::make_unique<SpawnedProcess>(SpawnOptions {
            .program = "/usr/bin/dbus-daemon",
            .argv = { "dbus-daemon", "--config-file=" + (folder.path() / "bus.conf").string(), "--nofork" },
            .environment = {},
            .standard_error = folder.path() / "bus.txt",
        });
        if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10)))
            return failure("start a private D-Bus session", read_text_file(folder.path() / "bus.txt"));
        bus->m_address = "unix:path=" + socket.string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->m_address.c_str(), 1);
        return bus;
    }
    PrivateBus(PrivateBus const&) = delete;
    PrivateBus& operator=(PrivateBus const&) = delete;
    ~PrivateBus()
    {
        // GLib ends the process when its session bus goes away, unless told otherwise.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, false);
            g_object_unref(bus);
        }
    }

    std::string const& address() const { return m_address; }

private:
    static constexpr char bus_configuration[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

    PrivateBus() = default;

    TempFolder m_folder;
    std::unique_ptr<SpawnedProcess> m_daemon;
    std::string m_address;
};

} // namespace larkspire::test
