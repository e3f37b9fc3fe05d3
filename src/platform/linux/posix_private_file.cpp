#include "platform/private_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"

namespace larkspire::platform {

Result<> write_private_file(
    std::filesystem::path const& target, std::filesystem::path const& temporary, std::string_view text)
{
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return errno_failure(fmt::format("remove {}", temporary.string()));
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!file.is_open())
        return errno_failure(fmt::format("create {}", temporary.string()));
    int code = write_all(file.get(), text);
    if (code == 0 && ::fsync(file.get()) != 0)
        code = errno;
    if (int const closed = file.close(); code == 0)
        code = closed;
    if (code == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        code = errno;
    if (code != 0) {
        ::unlink(temporary.c_str());
        return errno_failure(fmt::format("write {}", target.string()), code);
    }
    return {};
}

Result<std::string> read_private_file(std::filesystem::path const& path, std::size_t max_bytes)
{
    auto const action = fmt::format("read {}", path.string());
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open())
        return errno_failure(action);
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return errno_failure(action);
    if (!S_ISREG(status.st_mode))
        return failure(action, "it is not a regular file");
    if (status.st_uid != ::geteuid())
        return failure(action, "another user owns it");
    if ((status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
        return failure(action, "other users may read or change it");
    if (static_cast<std::size_t>(status.st_size) > max_bytes)
        return failure(action, "it is too large");
    std::string text;
    char buffer[4096];
    while (true) {
        auto const count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno_failure(action);
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > max_bytes)
            return failure(action, "it is too large");
    }
    return text;
}

} // namespace larkspire::platform
