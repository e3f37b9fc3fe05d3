// xclip as the other program on the test's display: it copies a text (and owns the clipboard until another
// client takes it or the test ends) and pastes what the clipboard holds.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

class Xclip {
public:
    // xclip owning the clipboard with `text`; it ends when it loses the clipboard.
    std::unique_ptr<SpawnedProcess> copy(std::string const& text)
    {
        auto const input = m_folder / fmt::format("in-{}", ++m_files);
        std::ofstream(input, std::ios::binary) << text;
        SpawnOptions options;
        options.program = "/usr/bin/xclip";
        options.argv = { "xclip", "-quiet", "-selection", "clipboard", "-i", input.string() };
        options.standard_output = m_folder / "copy.log";
        return std::make_unique<SpawnedProcess>(options);
    }

    // What xclip pastes from the clipboard as `target`; none when it fails.
    std::optional<std::string> paste(std::string const& target = "UTF8_STRING")
    {
        auto const output = m_folder / fmt::format("out-{}", ++m_files);
        SpawnOptions options;
        options.program = "/usr/bin/xclip";
        options.argv = { "xclip", "-selection", "clipboard", "-o", "-t", target };
        options.standard_output = output;
        SpawnedProcess pasting(options);
        if (pasting.wait_for_exit(std::chrono::seconds(10)) != 0)
            return std::nullopt;
        return read_text_file(output);
    }

private:
    TempFolder m_folder;
    int m_files = 0;
};

} // namespace larkspire::test
