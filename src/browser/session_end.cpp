#include "browser/session_end.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/utf8.h"
#include "browser/profiles.h"
#include "browser/storage_archive.h"
#include "browser/tabs.h"
#include "logs/log.h"
#include "logs/log_state.h"
#include "logs/pipeline.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::browser {

namespace fs = std::filesystem;

namespace {

using Kind = native_messaging::BrowserClientError::Kind;

// The largest file read into an archive; a larger one is skipped like an unreadable one.
constexpr std::size_t max_file_bytes = std::size_t { 256 } << 20;

Json masked_entries(Json const& entries, logs::LogSecrets const& secrets)
{
    Json out = Json::array();
    for (auto const& entry : entries) {
        Json copy = entry;
        if (copy.is_object()) {
            if (auto message = copy.find("message"); message != copy.end() && message->is_string())
                *message = logs::redact(message->get<std::string>(), secrets);
        }
        out.push_back(std::move(copy));
    }
    return out;
}

void archive_folder(RpaContext& context, BrowserEnvironment const& environment, BrowserType type,
    fs::path const& folder, std::vector<std::string> const& secrets)
{
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (!error) {
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            std::error_code status_error;
            auto const status = fs::symlink_status(it->path(), status_error);
            if (!status_error && fs::is_regular_file(status))
                files.push_back(it->path());
        }
    }
    std::ranges::sort(files);
    std::vector<ArchiveEntry> archived;
    for (auto const& file : files) {
        auto content = read_regular_file(file, max_file_bytes);
        if (!content || !*content) {
            LOG_WARNING(browser_target, "Could not read {} in {}: {}", file.string(), folder.string(),
                content ? std::string("the file is gone") : content.error().message);
            continue;
        }
        // The secrets go byte for byte, so that the lengths and checksummed records of the stores stay whole.
        mask_in_place(**content, secrets);
        archived.push_back(ArchiveEntry { to_utf8_lossy(file.filename().string()), std::move(**content) });
    }
    if (archived.empty()) {
        LOG_WARNING(browser_target, "No files could be read in {}", folder.string());
        return;
    }
    auto compressed = gzip(tar_archive(archived));
    if (!compressed) {
        LOG_WARNING(browser_target, "Could not archive {}: {}", folder.string(), compressed.error().message);
        return;
    }
    if (compressed->size() > environment.archive_limit) {
        LOG_WARNING(browser_target, "Archive of {} is {} bytes, more than the maximum of {} bytes", folder.string(),
            compressed->size(), environment.archive_limit);
        return;
    }
    LOG_INFO(browser_target, "Archived {} files from {} into {} bytes", archived.size(), folder.string(),
        compressed->size());
    auto const name = fmt::format("{}-{}-{}", native_messaging::upper_name(type), profile_label(folder), uuid_v4());
    LOG_INFO(browser_target, "Uploading extension storage {} for execution {}", name, context.execution_id());
    environment.queue_upload(context.backend(), upload::UploadKind::BrowserStorage,
        upload::PreparedBody {
            .path = fmt::format("computerapp/browserstorage/{}/{}", backend::path_segment(context.execution_id()),
                backend::path_segment(name)),
            .body = std::move(*compressed),
            .content_type = "application/gzip",
        },
        fmt::format("Browser storage {}", name), 20);
}

} // namespace

std::string profile_label(fs::path const& storage_folder)
{
    auto const profile = storage_folder.parent_path().parent_path();
    if (profile == storage_folder.parent_path() || !profile.has_filename())
        return "";
    std::string label;
    bool dash = false;
    for (char const c : profile.filename().string()) {
        bool const keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
            if (dash && !label.empty())
                label += '-';
            dash = false;
            label += c;
        } else {
            dash = true;
        }
    }
    return label;
}

void end_browser_session(RpaContext& context, BrowserEnvironment const& environment)
{
    LOG_INFO(browser_target, "Ending browser session for execution: {}", context.execution_id());
    std::vector<BrowserType> delivered;
    if (auto const listener = environment.listener()) {
        auto const results = listener->send_to_all_and_wait(
            listener->connected_clients(), "end_session", Json::object(), std::chrono::seconds(5));
        auto const secrets = logs::current_secrets();
        for (auto const& [client, reply] : results) {
            auto const type = client->browser_type();
            std::string const name = type ? std::string(native_messaging::upper_name(*type)) : "unknown";
            if (!reply) {
                if (reply.error().kind == Kind::ExtensionError)
                    LOG_WARNING(browser_target, "Browser message 'end_session' for {} (connection {}) failed: {}", name,
                        client->id(), reply.error().text);
                else
                    LOG_WARNING(browser_target,
                        "Browser message 'end_session' for {} (connection {}) could not send or timed out after {}s",
                        name, client->id(), 5);
                continue;
            }
            if (!reply->data.is_array()) {
                LOG_ERROR(browser_target,
                    "Browser message 'end_session' for {} (connection {}) returned log entries in an unexpected format",
                    name, client->id());
                continue;
            }
            if (type)
                delivered.push_back(*type);
            environment.queue_upload(context.backend(), upload::UploadKind::BrowserLogs,
                upload::PreparedBody {
                    .path = fmt::format("computerapp/browserlogs/{}/{}", backend::path_segment(context.execution_id()),
                        backend::path_segment(fmt::format("{}-{}", name, reply->id))),
                    .body = masked_entries(reply->data, *secrets).dump(),
                    .content_type = "application/json",
                },
                fmt::format("Browser logs {}-{}", name, reply->id), 20);
        }
    }

    auto const [start_called, browser] = [&] {
        auto session = context.browser_session().lock();
        return std::pair(session->start_called, session->browser);
    }();
    if (!start_called) {
        LOG_DEBUG(browser_target, "Browser session not started, skipping extension storage upload");
    } else {
        std::vector<BrowserType> candidates;
        auto const type = browser ? native_messaging::browser_type_from_name(*browser) : std::nullopt;
        if (!type) {
            candidates.assign(native_messaging::all_browser_types.begin(), native_messaging::all_browser_types.end());
        } else {
            if (*type == BrowserType::Firefox && std::ranges::find(delivered, BrowserType::Firefox) == delivered.end())
                LOG_INFO(browser_target,
                    "Firefox extension storage cannot be read from disk, so its logs are only available over IPC");
            candidates.push_back(*type);
        }
        std::erase_if(candidates, [&](BrowserType candidate) {
            return candidate == BrowserType::Firefox || std::ranges::find(delivered, candidate) != delivered.end();
        });
        LOG_INFO(browser_target, "Collecting extension storage for {}", upper_names(candidates));
        if (!candidates.empty()) {
            auto secrets = *logs::current_secrets();
            if (environment.archive_secrets) {
                auto const more = environment.archive_secrets();
                secrets.insert(secrets.end(), more.begin(), more.end());
            }
            for (auto const candidate : candidates) {
                for (auto const& folder : find_extension_storage(environment, candidate))
                    archive_folder(context, environment, candidate, folder, secrets);
            }
        }
    }
    *context.browser_session().lock() = BrowserSession {};
}

} // namespace larkspire::rpa::browser
