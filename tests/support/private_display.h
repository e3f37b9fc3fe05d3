// An Xvfb display of one test, for a test that compares what the screen shows and so must not see the windows
// of tests running beside it. While it lives, the process's DISPLAY names it (child processes inherit it); the
// display set before comes back when it ends.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

class PrivateDisplay {
public:
    static Result<std::unique_ptr<PrivateDisplay>> start(std::string screen = "1280x800x24")
    {
        std::unique_ptr<PrivateDisplay> display(new PrivateDisplay);
        auto const number = display->m_folder / "display";
        // Xvfb picks a free display and writes its number to the descriptor given.
        display->m_server = std::make_unique<SpawnedProcess>(SpawnOptions {
            .program = "/usr/bin/Xvfb",
            .argv = { "Xvfb", "-displayfd", "1", "-screen", "0", std::move(screen), "-nolisten", "tcp" },
            .environment = {},
            .standard_error = display->m_folder / "xvfb.txt",
            .standard_output = number,
        });
        bool const started = wait_until(
            [&] { return read_text_file(number).find('\n') != std::string::npos; }, std::chrono::seconds(10));
        if (!started)
            return failure("start a private display", read_text_file(display->m_folder / "xvfb.txt"));
        auto text = read_text_file(number);
        display->m_name = ":" + text.substr(0, text.find('\n'));
        if (char const* before = std::getenv("DISPLAY"))
            display->m_previous = before;
        ::setenv("DISPLAY", display->m_name.c_str(), 1);
        return display;
    }
    PrivateDisplay(PrivateDisplay const&) = delete;
    PrivateDisplay& operator=(PrivateDisplay const&) = delete;
    ~PrivateDisplay()
    {
        if (m_previous)
            ::setenv("DISPLAY", m_previous->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    std::string const& name() const { return m_name; } // ":N"

private:
    PrivateDisplay() = default;

    TempFolder m_folder;
    std::unique_ptr<SpawnedProcess> m_server; // Killed at the end, after DISPLAY is given back.
    std::string m_name;
    std::optional<std::string> m_previous;
};

} // namespace larkspire::test
