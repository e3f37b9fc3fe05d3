// A desktop of a test's own for the window tests: a private Xvfb with openbox managing it (EWMH, frames, focus),
// and helper applications (tests/support/window_helper.cpp) started from copies of the helper placed in folders
// of the test's choosing, so that windows belong to applications whose executables lie where the test says.
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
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
    // Null when the display or the manager did not come up in three tries (what went wrong goes to standard
    // error). With many tests starting servers at once, a manager now and then can't open the display it was
    // given and ends at once; a fresh display and manager then come up.
    static std::unique_ptr<WindowSession> start(std::filesystem::path const& helper)
    {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            std::string failure;
            if (auto session = start_once(helper, failure))
                return session;
            std::cerr << "window session, try " << attempt << ": " << failure << "\n";
        }
        return nullptr;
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
    static std::unique_ptr<WindowSession> start_once(std::filesystem::path const& helper, std::string& failure)
    {
        auto display = PrivateDisplay::start();
        if (!display) {
            failure = display.error().message;
            return nullptr;
        }
        std::unique_ptr<WindowSession> session(new WindowSession(helper, std::move(*display)));
        SpawnOptions options;
        options.program = "/usr/bin/openbox";
        options.argv = { "openbox", "--sm-disable" };
        options.environment["HOME"] = session->m_folder.path().string();
        options.environment["XDG_CONFIG_HOME"] = (session->m_folder / "config").string();
        options.standard_error = session->m_folder / "openbox.log";
        options.standard_output = session->m_folder / "openbox.out"; // Where its GLib messages go.
        session->m_manager = std::make_unique<SpawnedProcess>(options);
        auto const manager_ended = [&] { return session->m_manager->wait_for_exit(std::chrono::milliseconds(0)); };
        // openbox names its check window once it manages the screen.
        auto const check = session->m_folder / "check.out";
        bool const ready = wait_until(
            [&] {
                if (manager_ended())
                    return true;
                // xprop succeeds without the property too, saying so.
                SpawnOptions probe;
                probe.program = "/usr/bin/xprop";
                probe.argv = { "xprop", "-root", "_NET_SUPPORTING_WM_CHECK" };
                probe.standard_output = check;
                SpawnedProcess process(probe);
                return process.wait_for_exit(std::chrono::seconds(5)) == 0
                    && read_text_file(check).find("window id # 0x") != std::string::npos;
            },
            std::chrono::seconds(10));
        if (auto const code = manager_ended(); code || !ready) {
            failure = (code ? "openbox ended with " + std::to_string(*code) : std::string("openbox did not start"))
                + " on " + session->display_name() + ": " + read_text_file(session->m_folder / "openbox.out")
                + read_text_file(session->m_folder / "openbox.log");
            return nullptr;
        }
        // Done starting once it gives a new window the focus: windows mapped while it starts up may never be taken
        // in.
        auto const active = session->m_folder / "active.out";
        bool focusing = false;
        for (int attempt = 0; attempt < 20 && !focusing; ++attempt) {
            auto probe = session->run("probe", "probe", { "--at-once", "Probe@0,0,10x10" });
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
        if (!focusing) {
            failure = "openbox gave no window the focus on " + session->display_name();
            return nullptr;
        }
        return session;
    }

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
