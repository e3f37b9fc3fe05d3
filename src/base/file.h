// Small files read whole and replaced atomically: settings, stores of unconfirmed messages, keys.
#pragma once

#include <cstddef>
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
