// Small files read whole and replaced atomically (settings, stores of unconfirmed messages, keys), and files that
// grow by appends (the log file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire {

// Owns a file descriptor; closes it on destruction.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor = -1) noexcept;
    FileDescriptor(FileDescriptor&&) noexcept;
    FileDescriptor& operator=(FileDescriptor&&) noexcept;
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor();

    int get() const { return m_descriptor; }
    bool is_open() const { return m_descriptor >= 0; }
    // Closes now, so that the caller sees the error: 0 or the errno code.
    int close();

private:
    int m_descriptor;
};

// A file kept open for appending (O_APPEND, created 0600 when missing). Each append is a single write(2), so that
// what two writers (threads or processes) append never cuts into each other on a local file system.
class AppendFile {
public:
    AppendFile() = default;

    // Opens the file, closing the one open before: 0 or the errno code (then nothing is open).
    int open(std::filesystem::path const&);
    void close();
    bool is_open() const { return m_file.is_open(); }

    // One write(2) of the text, retried on EINTR only (a second write for a remainder could land after another
    // writer's text): the bytes written, or the errno code.
    std::expected<std::size_t, int> append(std::string_view text);

    // Whether the path still names the open file: false once the file was moved, removed or replaced there.
    bool is_at(std::filesystem::path const&) const;
    // The open file's size when it ends inside a line, read through the path: it is not empty and its last byte
    // is no line feed (a write cut short, a crash in the middle of one, or another writer's write under way).
    // Nullopt when it ends with a line feed, or the path names another file now or can't be read.
    std::optional<std::uint64_t> mid_line_end(std::filesystem::path const&) const;

private:
    FileDescriptor m_file;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

// Tells, without any cost to the file's writers, that a file or the folder it is in may have been moved, removed
// or replaced (inotify): wait() returns after such a change. Watches follow the file and folder that watch()
// names (a move of a folder further up is not seen). Thread-safe: one thread waits while others call watch().
class FileMoveWatch {
public:
    // Fails when the system has no watch to give.
    static Result<FileMoveWatch> create();
    FileMoveWatch(FileMoveWatch&&) noexcept = default;
    FileMoveWatch& operator=(FileMoveWatch&&) noexcept = default;
    ~FileMoveWatch();

    // Watches this file (as it is now) and its folder instead of what was watched before; an empty path watches
    // nothing. A file that is missing is not watched, its folder still is.
    void watch(std::filesystem::path const& file);
    // Blocks until at least one change has happened since the last call (a change may also be about nothing the
    // caller cares for: check). False when the watch can no longer be read.
    bool wait();

private:
    explicit FileMoveWatch(FileDescriptor);
    void remove_watches();
    FileDescriptor m_inotify;
    int m_file_watch = -1;
    int m_folder_watch = -1;
};

// Renames a file unless the new name exists already, which stays as it is (EEXIST).
Result<> rename_without_replacing(std::filesystem::path const& from, std::filesystem::path const& to);

// Writes all of `text`, retrying short writes and EINTR: 0 or the errno code.
int write_all(int descriptor, std::string_view text);

// The whole content of a regular file; nullopt when there is no file. A folder, a FIFO or a device in its place
// is an error (opened without blocking, so a FIFO never hangs the caller), and so is a file over `max_bytes`.
Result<std::optional<std::string>> read_regular_file(std::filesystem::path const&, std::size_t max_bytes);

// Replaces the file so that a crash, a full disk or a failed rename leave the old content whole: the new content
// goes to a temporary file (0600) in the same folder, reaches the disk, is renamed over the file, and the folder
// is synced so that the rename reaches the disk too. No temporary file is left behind on failure.
Result<> write_file_atomically(std::filesystem::path const&, std::string_view text);

} // namespace larkspire
