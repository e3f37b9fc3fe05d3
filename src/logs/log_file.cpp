#include "logs/log_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "logs/crash_record.h"

namespace larkspire::log_upload {

namespace {

void report_write_failure(std::filesystem::path const& file, std::string_view cause)
{
    fmt::print(stderr, "Failed to write to {}: {}\n", file.string(), cause);
}

std::string error_text(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

} // namespace

logs::LogEntry module_entry(std::optional<std::string> execution_id, std::string_view level, std::string message)
{
    return {
        .id = uuid_v4(),
        .rpa_execution_id = std::move(execution_id),
        .timestamp = logs::format_timestamp(logs::log_clock().system_now()),
        .level = std::string(level),
        .logger_name = logs::host_mode() ? "nativeMessaging-log_upload" : "log_upload",
        .process_id = static_cast<std::uint32_t>(::getpid()),
        .file_name = "src/log_upload.cpp",
        .line = 0,
        .message = std::move(message),
    };
}

void append_entries(logs::LockedLogState& state, logs::LogEntry const& entry)
{
    if (!state->log_folder) {
        state->early_entries.push_back(entry);
        return;
    }
    auto const file = *state->log_folder / log_file_name;
    std::string const line = logs::to_json_line(entry);
    int const fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        report_write_failure(file, error_text(errno));
        return;
    }
    // One write: a second one for a remainder could land after another process's line and tear both.
    ssize_t written = 0;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    int const code = errno;
    ::close(fd);
    if (written < 0)
        report_write_failure(file, error_text(code));
    else if (static_cast<std::size_t>(written) != line.size())
        report_write_failure(file, fmt::format("only {} of {} bytes were written", written, line.size()));
}

void init_log_dir(platform::Folders const& folders)
{
    auto created = folders.create_app_data_folder();
    if (!created)
        fmt::print(stderr, "{}\n", created.error().message);
    auto const folder = created ? *created : folders.app_data_folder();

    logs::LockedLogState state;
    state->log_folder = folder;
    logs::publish_log_file(folder / log_file_name);
    auto const early = std::exchange(state->early_entries, {});
    for (auto const& entry : early)
        append_entries(state, entry);
}

} // namespace larkspire::log_upload
