// The log file's side of the pipeline: the application data folder as the log folder, appending entries to
// logs.jsonl, and the entries of the pipeline's own notices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logs/log_entry.h"
#include "logs/log_state.h"
#include "platform/folders.h"

namespace larkspire::log_upload {

constexpr std::string_view log_file_name = "logs.jsonl";

// An entry for the pipeline's and the upload's own notices: logger "log_upload" ("nativeMessaging-log_upload" in
// the host), file "src/log_upload.cpp", line 0, the message as it is (neither masked nor cut).
logs::LogEntry module_entry(std::optional<std::string> execution_id, std::string_view level, std::string message);

// Appends the entry's line to logs.jsonl with a single write(2), so that the lines of the agent and of the
// native-messaging host, who share the file, never cut into each other; before the log folder is known, keeps it
// among the early entries. A failure loses the entry and is reported on standard error only.
void append_entries(logs::LockedLogState&, logs::LogEntry const&);

// Creates the application data folder and makes it the log folder, then writes out the early entries in their
// order. A folder that can't be created is reported on standard error and used all the same.
void init_log_dir(platform::Folders const&);

} // namespace larkspire::log_upload
