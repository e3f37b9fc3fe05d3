#include "app/interrupted_writes.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "logs/log.h"
#include "settings/settings.h"
#include "ws/completion_store.h"
#include "ws/running_executions.h"

namespace larkspire::app {

namespace {

constexpr auto log_target = "larkspire_app_lib";
// mkostemp's six letters and digits.
constexpr std::size_t unique_part_length = 6;

bool is_temporary_of(std::string_view name, std::string_view store)
{
    if (name.size() != store.size() + 2 + unique_part_length || !name.starts_with('.'))
        return false;
    name.remove_prefix(1);
    if (!name.starts_with(store) || name[store.size()] != '.')
        return false;
    name.remove_prefix(store.size() + 1);
    return std::ranges::all_of(
        name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

} // namespace

void remove_interrupted_writes(std::filesystem::path const& folder, std::chrono::seconds min_age)
{
    static constexpr std::array stores {
        settings::file_name,
        ws::completion_store_file_name,
        ws::running_executions_file_name,
    };
    auto const changed_before = std::filesystem::file_time_type::clock::now() - min_age;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
         entries.increment(error)) {
        auto const& entry = *entries;
        std::string const name = entry.path().filename().string();
        if (std::ranges::none_of(stores, [&](std::string_view store) { return is_temporary_of(name, store); }))
            continue;
        std::error_code checked;
        // Never through a link: only a regular file of the name a temporary file gets goes.
        if (entry.symlink_status(checked).type() != std::filesystem::file_type::regular)
            continue;
        auto const changed = entry.last_write_time(checked);
        if (checked || changed > changed_before)
            continue;
        std::error_code removed;
        if (std::filesystem::remove(entry.path(), removed))
            LOG_INFO(log_target, "Removed {}, left by an interrupted write", entry.path().string());
        else if (removed)
            LOG_WARNING(log_target, "Failed to remove {}: {}", entry.path().string(), removed.message());
    }
}

} // namespace larkspire::app
