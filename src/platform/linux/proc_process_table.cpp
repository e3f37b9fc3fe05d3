// platform/process_table.h on Linux: the processes from /proc, each one's executable from /proc/<pid>/exe (comm
// cuts names at 15 bytes), and the stop through a pidfd, so that an id taken over by a new process is never hit.
#include "platform/process_table.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace larkspire::platform {

namespace {

namespace fs = std::filesystem;

// Debian 12's <sys/pidfd.h> declares these without C linkage, so they are called as the system calls they are.
int pidfd_open(pid_t id)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
}

int pidfd_send_signal(int process, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0));
}

std::optional<fs::path> image_of(std::uint32_t id)
{
    std::error_code error;
    auto image = fs::read_symlink(fs::path("/proc") / std::to_string(id) / "exe", error);
    if (error || !image.is_absolute())
        return std::nullopt;
    return image;
}

// Closes the descriptor when it goes.
class Descriptor {
public:
    explicit Descriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

} // namespace

std::vector<RunningProcess> running_processes()
{
    std::vector<RunningProcess> processes;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        auto const name = entry->path().filename().string();
        std::uint32_t id = 0;
        auto const [rest, code] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (code != std::errc() || rest != name.data() + name.size())
            continue;
        if (auto image = image_of(id))
            processes.push_back({ .id = id, .image = std::move(*image) });
    }
    return processes;
}

StopOutcome stop_process(std::uint32_t id, fs::path const& image, std::chrono::milliseconds wait)
{
    Descriptor const process(pidfd_open(static_cast<pid_t>(id)));
    // Opened first, checked second: the descriptor holds the process that ran `image` at the check.
    if (process.get() < 0 || image_of(id) != image)
        return StopOutcome::CantOpen;
    if (pidfd_send_signal(process.get(), SIGKILL) != 0)
        return StopOutcome::NotStopped;
    pollfd ended { .fd = process.get(), .events = POLLIN, .revents = 0 };
    auto const timeout = static_cast<int>(wait.count());
    while (::poll(&ended, 1, timeout) < 0 && errno == EINTR) { }
    return StopOutcome::Stopped;
}

} // namespace larkspire::platform
