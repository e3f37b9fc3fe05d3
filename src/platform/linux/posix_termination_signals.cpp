// platform/termination_signals.h on Linux: the self-pipe pattern. The signal handler may only do
// async-signal-safe work, so it writes a byte to a pipe, and a thread of ours turns that into the call.
#include "platform/termination_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "base/thread.h"

namespace larkspire::platform {

namespace {

// The write end of the current watch's pipe, for the signal handler; -1 when no watch exists.
std::atomic<int> g_signal_pipe { -1 };

// The pipe carries the signal's number, or this byte, which is none.
constexpr char stop_byte = 'x';

extern "C" void on_termination_signal(int number)
{
    int const saved_errno = errno;
    char const byte = static_cast<char>(number);
    if (int fd = g_signal_pipe.load(); fd >= 0) [[maybe_unused]]
        auto written = ::write(fd, &byte, 1);
    errno = saved_errno;
}

class PosixTerminationSignals final : public TerminationSignals {
public:
    PosixTerminationSignals(int read_end, int write_end)
        : m_read_end(read_end)
        , m_write_end(write_end)
    {
    }

    ~PosixTerminationSignals() override
    {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        g_signal_pipe.store(-1);
        [[maybe_unused]] auto written = ::write(m_write_end, &stop_byte, 1);
        if (m_thread)
            m_thread->join();
        ::close(m_read_end);
        ::close(m_write_end);
    }

    Result<> start(std::function<void(std::string_view)> on_request)
    {
        int const read_end = m_read_end;
        auto thread
            = NamedThread::start("signal watch", [read_end, on_request = std::move(on_request)](std::stop_token) {
                  for (;;) {
                      char byte = 0;
                      auto const count = ::read(read_end, &byte, 1);
                      if (count < 0 && errno == EINTR)
                          continue;
                      if (count <= 0 || byte == stop_byte)
                          return;
                      on_request(byte == SIGINT ? "SIGINT" : "SIGTERM");
                  }
              });
        if (!thread)
            return std::unexpected(thread.error());
        m_thread.emplace(std::move(*thread));
        return {};
    }

private:
    int m_read_end;
    int m_write_end;
    // Stopped by the stop byte, not by its stop token: it waits in read(). In an optional, as NamedThread's
    // default constructor needs its private state's definition.
    std::optional<NamedThread> m_thread;
};

} // namespace

Result<std::unique_ptr<TerminationSignals>> watch_termination_signals(std::function<void(std::string_view)> on_request)
{
    if (g_signal_pipe.load() >= 0)
        return failure("watch the termination signals", "another watch exists");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return errno_failure("watch the termination signals");
    // A handler must never block: when the pipe is full, the requests already in it are enough.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    auto watch = std::make_unique<PosixTerminationSignals>(ends[0], ends[1]);
    if (auto started = watch->start(std::move(on_request)); !started)
        return std::unexpected(started.error());
    g_signal_pipe.store(ends[1]);

    struct sigaction action { };
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0)
        return errno_failure("watch the termination signals");
    return std::unique_ptr<TerminationSignals>(std::move(watch));
}

} // namespace larkspire::platform
