#include "base/file.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace larkspire {

FileDescriptor::FileDescriptor(int descriptor) noexcept
    : m_descriptor(descriptor)
{
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
{
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    close();
}

int FileDescriptor::close()
{
    if (m_descriptor < 0)
        return 0;
    return ::close(std::exchange(m_descriptor, -1)) == 0 ? 0 : errno;
}

int AppendFile::open(std::filesystem::path const& path)
{
    close();
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file.is_open())
        return errno;
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return errno;
    m_file = std::move(file);
    m_device = status.st_dev;
    m_inode = status.st_ino;
    return 0;
}

void AppendFile::close()
{
    m_file.close();
    m_device = 0;
    m_inode = 0;
}

std::expected<std::size_t, int> AppendFile::append(std::string_view text)
{
    ssize_t written = 0;
    do {
        written = ::write(m_file.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        return std::unexpected(errno);
    return static_cast<std::size_t>(written);
}

bool AppendFile::is_at(std::filesystem::path const& path) const
{
    struct stat status { };
    return m_file.is_open() && ::stat(path.c_str(), &status) == 0 && status.st_dev == m_device
        && status.st_ino == m_inode;
}

std::optional<std::uint64_t> AppendFile::mid_line_end(std::filesystem::path const& path) const
{
    // The descriptor is write-only: the check reads through a descriptor of its own, of the same file.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status { };
    if (!m_file.is_open() || !file.is_open() || ::fstat(file.get(), &status) != 0 || status.st_dev != m_device
        || status.st_ino != m_inode || !S_ISREG(status.st_mode) || status.st_size == 0)
        return std::nullopt;
    char last = '\n';
    if (::pread(file.get(), &last, 1, status.st_size - 1) != 1 || last == '\n')
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

Result<FileMoveWatch> FileMoveWatch::create()
{
    FileDescriptor inotify(::inotify_init1(IN_CLOEXEC));
    if (!inotify.is_open())
        return errno_failure("watch the log file");
    return FileMoveWatch(std::move(inotify));
}

FileMoveWatch::FileMoveWatch(FileDescriptor inotify)
    : m_inotify(std::move(inotify))
{
}

FileMoveWatch::~FileMoveWatch()
{
    remove_watches();
}

void FileMoveWatch::remove_watches()
{
    // A watch of a file that is gone has ended by itself; removing it again fails harmlessly.
    if (!m_inotify.is_open())
        return;
    if (m_file_watch >= 0)
        ::inotify_rm_watch(m_inotify.get(), std::exchange(m_file_watch, -1));
    if (m_folder_watch >= 0)
        ::inotify_rm_watch(m_inotify.get(), std::exchange(m_folder_watch, -1));
}

void FileMoveWatch::watch(std::filesystem::path const& file)
{
    if (!m_inotify.is_open())
        return;
    remove_watches();
    if (file.empty())
        return;
    // The folder: itself moved or removed, or names in it moved, created or removed (the file's among them).
    auto const folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    m_folder_watch = ::inotify_add_watch(m_inotify.get(), folder.c_str(),
        IN_MOVE_SELF | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR);
    // The file: moved, or a link count that changed (removed).
    m_file_watch = ::inotify_add_watch(m_inotify.get(), file.c_str(), IN_MOVE_SELF | IN_ATTRIB | IN_DELETE_SELF);
}

bool FileMoveWatch::wait()
{
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t const count = ::read(m_inotify.get(), events, sizeof events);
        if (count > 0)
            return true;
        if (count < 0 && errno == EINTR)
            continue;
        return false;
    }
}

Result<> rename_without_replacing(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return errno_failure(fmt::format("rename {} to {}", from.string(), to.string()));
    return {};
}

int write_all(int descriptor, std::string_view text)
{
    while (!text.empty()) {
        ssize_t const count = ::write(descriptor, text.data(), text.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

Result<std::optional<std::string>> read_regular_file(std::filesystem::path const& path, std::size_t max_bytes)
{
    auto const action = fmt::format("read {}", path.string());
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) {
        if (errno == ENOENT)
            return std::nullopt;
        return errno_failure(action);
    }
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return errno_failure(action);
    if (S_ISDIR(status.st_mode))
        return errno_failure(action, EISDIR);
    if (!S_ISREG(status.st_mode))
        return failure(action, "it is not a regular file");
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t const count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno_failure(action);
        }
        if (count == 0)
            return text;
        if (text.size() + static_cast<std::size_t>(count) > max_bytes)
            return failure(action, fmt::format("it is larger than {} bytes", max_bytes));
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

Result<> write_file_atomically(std::filesystem::path const& path, std::string_view text)
{
    auto const action = fmt::format("write {}", path.string());
    auto const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // mkostemp creates the file 0600.
    std::string temporary = (folder / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.is_open())
        return errno_failure(action);
    int error = write_all(file.get(), text);
    if (error == 0 && ::fsync(file.get()) != 0)
        error = errno;
    if (error == 0)
        error = file.close();
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return errno_failure(action, error);
    }
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot sync a folder (EINVAL); the rename has still happened.
    if (!directory.is_open() || (::fsync(directory.get()) != 0 && errno != EINVAL))
        return errno_failure(fmt::format("sync {}", folder.string()));
    return {};
}

} // namespace larkspire
