// The browser's side of a native-messaging host process: the executable started in host mode with its standard
// input and output on FIFOs, framed JSON written to it and read from it as the extension would.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/spawned_process.h"

namespace larkspire::test {

class NativeHost {
public:
    // `data_home` becomes XDG_DATA_HOME (and XDG_CONFIG_HOME its sibling "config"); `origin` is the argument a
    // browser passes ("chrome-extension://<id>/").
    NativeHost(std::filesystem::path const& binary, std::filesystem::path const& folder, std::string const& origin)
        : m_input(open_fifo(folder / "host-in"))
        , m_output(open_fifo(folder / "host-out"))
        , m_process(SpawnOptions {
              .program = binary,
              .argv = { binary.string(), origin },
              .environment = { { "XDG_DATA_HOME", (folder / "data").string() },
                  { "XDG_CONFIG_HOME", (folder / "config").string() }, { "LARKSPIRE_DEVELOPER_CONFIG", std::nullopt } },
              .standard_input = folder / "host-in",
              .standard_error = folder / "host-stderr",
              .standard_output = folder / "host-out",
          })
    {
    }
    ~NativeHost()
    {
        close_input();
        ::close(m_output);
    }

    void send_raw(std::string const& bytes)
    {
        if (::write(m_input, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write to the host failed");
    }
    void send(nlohmann::json const& value)
    {
        auto const text = value.dump();
        auto const length = static_cast<std::uint32_t>(text.size());
        std::string frame(reinterpret_cast<char const*>(&length), 4);
        send_raw(frame + text);
    }
    void close_input()
    {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
    }
    // The next message the host writes, or nullopt when none comes within `timeout`.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::uint32_t length = 0;
        if (!read_exactly(reinterpret_cast<char*>(&length), 4, timeout))
            return std::nullopt;
        std::string text(length, '\0');
        if (!read_exactly(text.data(), length, timeout))
            return std::nullopt;
        return text;
    }
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto text = next_text(timeout);
        if (!text)
            return std::nullopt;
        return nlohmann::json::parse(*text);
    }
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) { return m_process.wait_for_exit(timeout); }

private:
    static int open_fifo(std::filesystem::path const& path)
    {
        if (::mkfifo(path.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        // Read and write, so that neither side's open waits for the other; never inherited by the host.
        int const descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (descriptor < 0)
            throw std::system_error(errno, std::generic_category(), "open fifo");
        return descriptor;
    }
    bool read_exactly(char* out, std::size_t size, std::chrono::milliseconds timeout)
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (size > 0) {
            auto const left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready { .fd = m_output, .events = POLLIN, .revents = 0 };
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return false;
            auto const count = ::read(m_output, out, size);
            if (count <= 0)
                return false;
            out += count;
            size -= static_cast<std::size_t>(count);
        }
        return true;
    }

    int m_input;
    int m_output;
    SpawnedProcess m_process;
};

} // namespace larkspire::test
