#include "browser/host_logs.h"

#include <algorithm>
#include <limits>

#include "browser/browser_environment.h"
#include "logs/log.h"
#include "logs/memory_log.h"
#include "logs/pipeline.h"

namespace larkspire::rpa::browser {

namespace {

constexpr std::string_view target = "larkspire_app_lib::native_messaging::listener";

bool text_member(Json const& object, char const* name, std::string& out)
{
    auto const found = object.find(name);
    if (found == object.end() || !found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

// Absent or null: none; otherwise it must be a u32.
bool number_member(Json const& object, char const* name, std::optional<std::uint32_t>& out)
{
    auto const found = object.find(name);
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = static_cast<std::uint32_t>(found->get<std::uint64_t>());
    return true;
}

std::string host_label(native_messaging::IpcClient const& client)
{
    auto const type = client.browser_type();
    return fmt::format(
        "{} (connection {})", type ? native_messaging::upper_name(*type) : "unknown browser", client.id());
}

} // namespace

std::optional<logs::LogEntry> read_log_entry(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    logs::LogEntry entry;
    if (!text_member(value, "id", entry.id) || !text_member(value, "timestamp", entry.timestamp)
        || !text_member(value, "level", entry.level) || !text_member(value, "loggerName", entry.logger_name)
        || !text_member(value, "fileName", entry.file_name) || !text_member(value, "message", entry.message))
        return std::nullopt;
    if (auto const found = value.find("rpaExecutionId"); found != value.end() && !found->is_null()) {
        if (!found->is_string())
            return std::nullopt;
        entry.rpa_execution_id = found->get<std::string>();
    }
    std::optional<std::uint32_t> line;
    if (!number_member(value, "processId", entry.process_id) || !number_member(value, "line", line))
        return std::nullopt;
    entry.line = line.value_or(0);
    return entry;
}

void start_host_logs(native_messaging::IpcListener& listener, std::string const& execution_id)
{
    listener.start_host_logs(execution_id);
}

void collect_host_logs(native_messaging::IpcListener& listener)
{
    listener.set_execution_id(std::nullopt);
    std::vector<std::shared_ptr<native_messaging::IpcClient>> hosts;
    for (auto const& client : listener.connected_clients()) {
        if (client->is_ipc())
            hosts.push_back(client);
    }
    if (hosts.empty())
        return;
    auto const results
        = listener.send_to_all_and_wait(hosts, "memory_logs_end", Json::object(), std::chrono::seconds(3));
    for (auto const& [client, reply] : results) {
        auto const label = host_label(*client);
        if (!reply) {
            if (reply.error().kind == native_messaging::BrowserClientError::Kind::NoResponse)
                LOG_WARNING(
                    target, "IPC message 'memory_logs_end' for {} could not send or timed out after {}s", label, 3);
            else
                LOG_WARNING(target, "IPC message 'memory_logs_end' for {} failed: {}", label, reply.error().text);
            continue;
        }
        // One malformed entry costs only itself, not the host's whole batch.
        std::vector<logs::LogEntry> entries;
        std::size_t skipped = 0;
        if (reply->data.is_object()) {
            if (auto const messages = reply->data.find("messages");
                messages != reply->data.end() && messages->is_array()) {
                for (auto const& element : *messages) {
                    if (auto entry = read_log_entry(element))
                        entries.push_back(std::move(*entry));
                    else
                        ++skipped;
                }
            }
        }
        if (skipped > 0)
            LOG_WARNING(target, "Skipped {} invalid log entries of the native messaging host of {}", skipped, label);
        LOG_INFO(target, "Adding {} log entries of the native messaging host of {}", entries.size(), label);
        auto const secrets = logs::current_secrets();
        logs::LockedLogState state;
        auto merged = logs::take_memory_log(state);
        for (auto& entry : entries) {
            entry.message = logs::redact(std::move(entry.message), *secrets);
            merged.push_back(std::move(entry));
        }
        std::ranges::stable_sort(merged, {}, &logs::LogEntry::timestamp);
        for (std::size_t i = 0; i < merged.size(); ++i) {
            if (i + 1 < merged.size())
                logs::append_to_memory_log(state, std::move(merged[i]));
            else
                logs::keep_in_memory(state, std::move(merged[i]));
        }
    }
}

} // namespace larkspire::rpa::browser
