#include "base/file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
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
