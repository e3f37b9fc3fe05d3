// An Xvfb of a test's own (1920x1080 unless asked otherwise), for tests that define monitors and look at exact pixels,
// which the session's display, shared with the x11 tests that ctest runs beside them, can't give; and the helper
// program that keeps test monitors defined on it (see monitor_holder.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.h"
#include "platform/screen.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

// Xvfb on a display number of its choosing, gone with this object. `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
class PrivateXServer {
public:
    explicit PrivateXServer(std::string const& screen = "1920x1080x24")
        : m_log(m_folder.path() / "xvfb.log")
        , m_server(options(m_log, screen))
    {
        wait_until([this] { return number().has_value(); }, std::chrono::seconds(10));
    }
    PrivateXServer(PrivateXServer const&) = delete;
    PrivateXServer& operator=(PrivateXServer const&) = delete;
    // Asked to end rather than killed, so that it removes its lock file and socket: a stale lock invites two
    // servers that start at once onto one display number.
    ~PrivateXServer()
    {
        m_server.send_signal(SIGTERM);
        m_server.wait_for_exit(std::chrono::seconds(5));
    }

    // ":N" once the server is ready; Xvfb writes its number on its own line.
    std::optional<std::string> number() const
    {
        std::istringstream lines(read_text_file(m_log));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                return ":" + line;
        }
        return std::nullopt;
    }

private:
    static SpawnOptions options(std::filesystem::path const& log, std::string const& screen)
    {
        SpawnOptions options;
        options.program = "/usr/bin/Xvfb";
        options.argv = { "Xvfb", "-displayfd", "2", "-screen", "0", screen, "-nolisten", "tcp" };
        options.standard_error = log;
        return options;
    }

    TempFolder m_folder;
    std::filesystem::path m_log;
    SpawnedProcess m_server;
};

// A private server that the process's X clients then open: DISPLAY names it while this lives (child processes
// inherit it), and the display set before comes back when it goes; the server ends after that.
class PrivateDisplay {
public:
    static Result<std::unique_ptr<PrivateDisplay>> start(std::string const& screen = "1920x1080x24")
    {
        std::unique_ptr<PrivateDisplay> display(new PrivateDisplay(screen));
        auto number = display->m_server.number();
        if (!number)
            return failure("start a private display", "Xvfb gave no display number");
        display->m_name = *number;
        if (char const* before = std::getenv("DISPLAY"))
            display->m_previous = before;
        ::setenv("DISPLAY", display->m_name.c_str(), 1);
        return display;
    }
    PrivateDisplay(PrivateDisplay const&) = delete;
    PrivateDisplay& operator=(PrivateDisplay const&) = delete;
    ~PrivateDisplay()
    {
        if (m_name.empty())
            return;
        if (m_previous)
            ::setenv("DISPLAY", m_previous->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    std::string const& name() const { return m_name; } // ":N"

private:
    explicit PrivateDisplay(std::string const& screen)
        : m_server(screen)
    {
    }

    PrivateXServer m_server;
    std::string m_name;
    std::optional<std::string> m_previous;
};

// Xvfb's WIDTHxHEIGHTxDEPTH as a template argument.
template <std::size_t Size> struct XvfbScreen {
    constexpr XvfbScreen(char const (&text)[Size]) { std::copy_n(text, Size, this->text); }
    char text[Size];
};

// A suite of tests on one private display, started before its first test and gone after its last; each test fails
// at once when it did not start. A test's own SetUp begins with ASSERT_NO_FATAL_FAILURE(PrivateDisplaySuite::SetUp()).
template <typename Base = testing::Test, XvfbScreen screen = "1920x1080x24"> class PrivateDisplaySuite : public Base {
protected:
    static void SetUpTestSuite()
    {
        Base::SetUpTestSuite();
        auto display = PrivateDisplay::start(screen.text);
        if (display)
            s_display = std::move(*display);
        else
            s_failure = display.error().message;
    }
    static void TearDownTestSuite()
    {
        s_display.reset();
        Base::TearDownTestSuite();
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Base::SetUp());
        ASSERT_TRUE(s_display) << "Xvfb did not start: " << s_failure;
    }

    static inline std::unique_ptr<PrivateDisplay> s_display;
    static inline std::string s_failure;
};

// Runs the monitor holder program at `holder` with the monitors (WIDTH/MMxHEIGHT/MM+X+Y, "*" for the primary)
// and waits until `screen` reports that many; false in `ready` when they did not appear within 5 s.
inline std::unique_ptr<SpawnedProcess> hold_monitors(
    std::string const& holder, platform::Screen& screen, std::vector<std::string> monitors, bool& ready)
{
    auto const count = monitors.size();
    monitors.insert(monitors.begin(), "monitor_holder");
    SpawnOptions options;
    options.program = holder;
    options.argv = monitors;
    auto process = std::make_unique<SpawnedProcess>(options);
    ready = wait_until(
        [&] {
            auto list = screen.monitors();
            return list && list->size() == count;
        },
        std::chrono::seconds(5));
    return process;
}

} // namespace larkspire::test
