// The completions of executions that the backend has not confirmed yet, kept in a file of the application data
// folder so that an exit or an update restart loses none: they are queued again, with their ids and traces, at
// the next start. The file is private to the user (0600) and replaced atomically, so a crash leaves the old or
// the new set whole.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ws/queue.h"

namespace larkspire::ws {

inline constexpr std::string_view completion_store_file_name = "unconfirmed_completions.json";

class CompletionStore {
public:
    explicit CompletionStore(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }

    std::filesystem::path const& file() const { return m_file; }

    // The kept messages in the order they were queued (next_send_at unset); none when there is no file.
    Result<std::vector<OutgoingMessage>> load() const;
    // Replaces the kept set; an empty set removes the file.
    Result<> save(std::span<OutgoingMessage const>) const;

private:
    std::filesystem::path m_file;
};

} // namespace larkspire::ws
