// A desktop of a test's own for the window tests: a private Xvfb with openbox managing it (EWMH, frames, focus),
// and helper applications (tests/support/window_helper.cpp) started from copies of the helper placed in folders
// of the test's choosing, so that windows belong to applications whose executables lie where the test says.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/private_x_server.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

struct HelperApp {
    std::unique_ptr<SpawnedProcess> process;
    std::uint32_t pid = 0;
    std::filesystem::path executable;
};

class WindowSession {
public:
    // Null when the display or the manager did not come up within 10 s.
    static std::unique_ptr<WindowSession> start(std::filesystem::path helper)
    {
        auto display = PrivateDisplay::start();
        if (!display)
            return nullptr;
        std::unique_ptr<WindowSession> session(new WindowSession(std::move(helper), std::move(*display)));
        SpawnOptions options;
        options.program = "/usr/bin/openbox";
        options.argv = { "openbox", "--sm-disable" };
        options.environment["HOME"] = session->m_folder.path().string();
        options.environment["XDG_CONFIG_HOME"] = (session->m_folder / "config").string();
        options.standard_error = session->m_folder / "openbox.log";
        session->m_manager = std::make_unique<SpawnedProcess>(options);
        // openbox names its check window once it manages the screen.
        bool const ready = wait_until(
            [] {
                SpawnOptions probe;
                probe.program = "/usr/bin/xprop";
                probe.argv = { "xprop", "-root", "_NET_SUPPORTING_WM_CHECK" };
                probe.standard_output = "/dev/null";
                SpawnedProcess process(probe);
                return process.wait_for_exit(std::chrono::seconds(5)) == 0;
            },
            std::chrono::seconds(10));
        if (!ready)
            return nullptr;
        // Done starting once it gives a new window the focus: windows mapped while it starts up never get it.
        auto const active = session->m_folder / "active.out";
        bool focusing = false;
        for (int attempt = 0; attempt < 20 && !focusing; ++attempt) {
            auto probe = session->run("probe", "probe", { "Probe@0,0,10x10" });
            focusing = wait_until(
                [&] {
                    SpawnOptions query;
                    query.program = "/usr/bin/xprop";
                    query.argv = { "xprop", "-root", "_NET_ACTIVE_WINDOW" };
                    query.standard_output = active;
                    SpawnedProcess process(query);
                    process.wait_for_exit(std::chrono::seconds(5));
                    auto const text = read_text_file(active);
                    return text.find("# 0x") != std::string::npos && text.find("# 0x0\n") == std::string::npos;
                },
                std::chrono::milliseconds(500));
        }
        if (!focusing)
            return nullptr;
        return session;
    }

    std::string const& display_name() const { return m_display->name(); }
    TempFolder const& folder() const { return m_folder; }

    // Runs a copy of the helper at `folder`/`name` (the folder is made under this session's own) with the
    // arguments and waits until it says its windows are mapped.
    HelperApp run(std::string const& folder, std::string const& name, std::vector<std::string> arguments)
    {
        auto const place = m_folder / folder;
        std::filesystem::create_directories(place);
        auto const executable = place / name;
        if (!std::filesystem::exists(executable))
            std::filesystem::copy_file(m_helper, executable);
        auto const output = m_folder / ("helper-" + std::to_string(m_started++) + ".out");
        SpawnOptions options;
        options.program = executable;
        options.argv = { name };
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.standard_output = output;
        options.standard_error = m_folder / "helper.err";
        HelperApp app;
        app.process = std::make_unique<SpawnedProcess>(options);
        app.pid = static_cast<std::uint32_t>(app.process->pid());
        app.executable = executable;
        wait_until([&] { return read_text_file(output).find("ready") != std::string::npos; }, std::chrono::seconds(10));
        return app;
    }

private:
    WindowSession(std::filesystem::path helper, std::unique_ptr<PrivateDisplay> display)
        : m_helper(std::move(helper))
        , m_display(std::move(display))
    {
    }

    std::filesystem::path m_helper;
    TempFolder m_folder;
    std::unique_ptr<PrivateDisplay> m_display;
    std::unique_ptr<SpawnedProcess> m_manager; // Ends before the display.
    int m_started = 0;
};

} // namespace larkspire::test
