// The log upload's side of the files: reading an entry back from a line of the log file, the size cut, the
// batch of file entries, and rewriting the file without the entries the backend took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logs/log_entry.h"

namespace larkspire::log_upload {

// logs.jsonl moved aside for uploading; while it exists logs.jsonl is not moved again.
inline constexpr std::string_view uploading_file_name = "logs.uploading.jsonl";
// A larger file is cut to its first kept_after_cut bytes of lines before anything is sent.
inline constexpr std::uint64_t size_limit = 8'388'608;
inline constexpr std::size_t kept_after_cut = 1'048'576;

// A line of the log file read back as an entry: a JSON object with the strings id, timestamp, level, loggerName,
// fileName and message, the unsigned 32-bit line, and rpaExecutionId (string) and processId (unsigned 32-bit)
// missing or null; other members are ignored, a member given twice makes the line invalid.
Result<logs::LogEntry> read_log_entry(std::string_view line);

// The first lines of `text` (split at line feeds, a carriage return before one removed) whose lengths plus one
// byte each add up to at most `budget`.
std::vector<std::string> first_lines(std::string_view text, std::size_t budget);

// The size cut: the file keeps its first lines as first_lines gives them for kept_after_cut bytes; the oldest
// entries stay and the rest goes.
void cut_to_first_lines(std::filesystem::path const& file);

// The entries of the file in their order, as one run takes them: lines that are not valid UTF-8, are empty once
// trimmed or are no entry are skipped; with `cap`, the reading stops at the first line that would take the sum of
// the taken lines' trimmed lengths above it, once one entry is taken.
struct FileBatch {
    std::vector<logs::LogEntry> entries;
    std::size_t bytes = 0;      // The sum of the taken lines' trimmed lengths.
    bool stopped_early = false; // Lines are left for a later batch.
};
FileBatch read_file_batch(std::filesystem::path const& file, std::optional<std::size_t> cap);

// Replaces the file's content by the lines, each followed by a line feed, without a moment in which the file is
// cut; no lines: removes the file. A failure is printed on standard error as "Failed to update {}: {}".
void write_lines(std::filesystem::path const& file, std::span<std::string const> lines);
// Keeps, in order, the lines that are entries whose id is not in `sent` (lines that are no entry go too).
void remove_sent_lines(std::filesystem::path const& file, std::set<std::string, std::less<>> const& sent);

} // namespace larkspire::log_upload
