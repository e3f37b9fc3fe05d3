// Log files that earlier versions kept in the folder "logs" of the application data folder, which now lie
// directly in it.
#pragma once

#include <filesystem>

namespace larkspire::app {

// Removes the folder "logs" when it is empty (so that a folder the moves empty goes at the next start), then
// appends logs/logs.uploading.jsonl and then logs/logs.jsonl to the file of the same name in the folder and
// deletes the old one. A file that can't be read is left alone; a failure to append or delete is written to
// standard error as "Failed to move {} to {}: {}", since this runs before there is a log, and the old file is
// kept when its content didn't reach the new one.
void move_old_log_files(std::filesystem::path const& app_data_folder);

} // namespace larkspire::app
