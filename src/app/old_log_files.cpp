#include "app/old_log_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace larkspire::app {

namespace {

std::optional<std::string> read_whole(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// The error's text, or none when all of `bytes` reached the end of `file`.
std::optional<std::string> append(std::filesystem::path const& file, std::string const& bytes)
{
    int const fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::system_category().message(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto const written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            auto const text = std::system_category().message(errno);
            ::close(fd);
            return text;
        }
        done += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0)
        return std::system_category().message(errno);
    return std::nullopt;
}

} // namespace

void move_old_log_files(std::filesystem::path const& app_data_folder)
{
    auto const old_folder = app_data_folder / "logs";
    std::error_code ignored;
    if (std::filesystem::is_directory(old_folder, ignored) && std::filesystem::is_empty(old_folder, ignored))
        std::filesystem::remove(old_folder, ignored);
    for (char const* name : { "logs.uploading.jsonl", "logs.jsonl" }) {
        auto const from = old_folder / name;
        auto const to = app_data_folder / name;
        // A folder of that name reads as nothing too.
        if (std::filesystem::is_directory(from, ignored))
            continue;
        auto const bytes = read_whole(from);
        if (!bytes)
            continue;
        if (auto const failed = append(to, *bytes)) {
            fmt::print(stderr, "Failed to move {} to {}: {}\n", from.string(), to.string(), *failed);
            continue;
        }
        std::error_code removed;
        if (!std::filesystem::remove(from, removed) && removed)
            fmt::print(stderr, "Failed to move {} to {}: {}\n", from.string(), to.string(), removed.message());
    }
}

} // namespace larkspire::app
