#include "ws/running_executions.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/try.h"

namespace larkspire::ws {

namespace {

// Ids of a few executions at most.
constexpr std::size_t max_file_size = 1024 * 1024;

// The execution thread and the connection change the file from two threads.
std::mutex& file_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path file_in(std::filesystem::path const& folder)
{
    return folder / std::string(running_executions_file_name);
}

Result<std::vector<std::string>> read_ids(std::filesystem::path const& file)
{
    auto text = TRY(read_regular_file(file, max_file_size));
    if (!text)
        return std::vector<std::string> {};
    try {
        auto const value = Json::parse(*text);
        if (!value.is_array())
            return failure(fmt::format("read {}", file.string()), "it is not a JSON array");
        std::vector<std::string> ids;
        for (auto const& id : value) {
            if (id.is_string())
                ids.push_back(id.get<std::string>());
        }
        return ids;
    } catch (nlohmann::json::exception const& error) {
        return failure(fmt::format("read {}", file.string()), error.what());
    }
}

Result<> write_ids(std::filesystem::path const& file, std::vector<std::string> const& ids)
{
    if (ids.empty()) {
        std::error_code error;
        if (!std::filesystem::remove(file, error) && error)
            return failure(fmt::format("remove {}", file.string()), error.message());
        return {};
    }
    return write_file_atomically(file, Json(ids).dump() + "\n");
}

} // namespace

Result<> record_running_execution(std::filesystem::path const& folder, std::string_view execution_id)
{
    std::lock_guard lock(file_mutex());
    auto const file = file_in(folder);
    // A record that can't be read is replaced: the execution that starts now must be recorded.
    auto ids = read_ids(file).value_or(std::vector<std::string> {});
    if (std::ranges::find(ids, execution_id) == ids.end())
        ids.emplace_back(execution_id);
    return write_ids(file, ids);
}

Result<> forget_running_executions(std::filesystem::path const& folder, std::vector<std::string> const& execution_ids)
{
    std::lock_guard lock(file_mutex());
    auto const file = file_in(folder);
    auto ids = TRY(read_ids(file));
    auto const before = ids.size();
    std::erase_if(
        ids, [&](std::string const& id) { return std::ranges::find(execution_ids, id) != execution_ids.end(); });
    if (ids.size() == before)
        return {};
    return write_ids(file, ids);
}

Result<std::vector<std::string>> recorded_running_executions(std::filesystem::path const& folder)
{
    std::lock_guard lock(file_mutex());
    return read_ids(file_in(folder));
}

} // namespace larkspire::ws
