// The log file's side of the pipeline: the application data folder as the log folder, appending entries to
// logs.jsonl, handing the file over to the log upload, and the entries of the pipeline's own notices.
//
// logs.jsonl stays open in append mode. Lines are queued in the order in which their entries took the LogState
// lock and written by group commit: whoever waits for a line while no write runs writes every line queued so far
// in one write(2), and the others wait for that write, so that a caller returns only once its line is in the
// file. A file moved, removed or replaced under the open one (a rotation, the log upload of another process, a
// user) is noticed by a watch and reopened, a new file made, at the path; the log upload of this process hands
// the file over instead, so that no line is written into the file it took.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "logs/log_entry.h"
#include "logs/log_state.h"
#include "platform/folders.h"

namespace larkspire::log_upload {

constexpr std::string_view log_file_name = "logs.jsonl";

// An entry for the pipeline's and the upload's own notices: logger "log_upload" ("nativeMessaging-log_upload" in
// the host), file "src/log_upload.cpp", line 0, the message as it is (neither masked nor cut).
logs::LogEntry module_entry(std::optional<std::string> execution_id, std::string_view level, std::string message);

// Appends the entries' lines to logs.jsonl and returns once they are written; before the log folder is known,
// keeps them among the early entries. Each line goes to the file whole in one write(2) (with the lines queued
// before it), so that the lines of the agent and of the native-messaging host, who share the file, never cut
// into each other. A failure loses the entries and is reported on standard error only, once for each.
void append_entries(logs::LockedLogState&, logs::LogEntry const&);
void append_entries(logs::LockedLogState&, std::span<logs::LogEntry const>);

// The pipeline's own way for its records: the line is queued under the lock, and the caller waits for its write
// once it has let the lock go, so that the lines of many threads go out together. Zero: nothing to wait for
// (the entry is among the early entries).
using QueuedLine = std::uint64_t;
QueuedLine queue_entry(logs::LockedLogState&, logs::LogEntry const&);
// The same for a line outside an execution whose parts before and after the time (append_json_id and
// append_json_rest) were written before the lock was taken; `entry` makes the entry, if it must be kept among the
// early entries.
QueuedLine queue_line(logs::LockedLogState&, std::string_view id_part, std::string_view timestamp,
    std::string_view rest, std::function<logs::LogEntry()> const& entry);
void wait_written(QueuedLine);

// Creates the application data folder and makes it the log folder, then writes out the early entries in their
// order. A folder that can't be created is reported on standard error and used all the same.
void init_log_dir(platform::Folders const&);

// For the log upload: writes every line queued so far, renames logs.jsonl to `destination` (which must not exist)
// and opens a new logs.jsonl for the lines after it, so that none of them lands in the file taken. Fails, with
// nothing moved, when there is no log folder, no logs.jsonl or already a `destination`.
Result<> hand_over_log_file(logs::LockedLogState&, std::filesystem::path const& destination);

} // namespace larkspire::log_upload
