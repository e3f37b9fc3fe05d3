#include "platform/loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace larkspire::platform {

namespace {

// The text of an OS error as the IPC's log lines show it.
IoError os_error(int code)
{
    auto const kind = (code == EAGAIN || code == EWOULDBLOCK) ? IoErrorKind::TimedOut : IoErrorKind::Other;
    return IoError { kind, fmt::format("{} (os error {})", std::strerror(code), code) };
}

IoResult<std::uint16_t> port_of(int descriptor, bool peer)
{
    sockaddr_storage address {};
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(descriptor, generic, &size) : ::getsockname(descriptor, generic, &size)) != 0)
        return std::unexpected(os_error(errno));
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in const*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 const*>(&address)->sin6_port);
    return io_error(IoErrorKind::Other, "the socket has no IP address");
}

// Frames go out as a length and then the text: without this, the second write waits for the first one's
// acknowledgement, which the peer delays by some 40 ms.
void send_at_once(int descriptor)
{
    int const on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

IoResult<LoopbackConnection> LoopbackConnection::connect(std::uint16_t port)
{
    FileDescriptor descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!descriptor.is_open())
        return std::unexpected(os_error(errno));
    auto const address = loopback_address(port);
    int status;
    do
        status = ::connect(descriptor.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address);
    while (status != 0 && errno == EINTR);
    if (status != 0)
        return std::unexpected(os_error(errno));
    send_at_once(descriptor.get());
    return LoopbackConnection(std::move(descriptor));
}

IoResult<std::size_t> LoopbackConnection::read_some(std::span<std::byte> buffer)
{
    if (buffer.empty())
        return 0;
    if (m_deadline)
        return read_before_deadline(buffer);
    while (true) {
        auto const count = ::recv(m_descriptor.get(), buffer.data(), buffer.size(), 0);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return std::unexpected(os_error(errno));
    }
}

// Waits for bytes with the time left each round, so that a peer sending one byte now and then can't stretch the
// wait: a receive time-out would start again with every byte.
IoResult<std::size_t> LoopbackConnection::read_before_deadline(std::span<std::byte> buffer)
{
    while (true) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::unexpected(os_error(EAGAIN));
        pollfd waiting { .fd = m_descriptor.get(), .events = POLLIN, .revents = 0 };
        auto const ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR)
            return std::unexpected(os_error(errno));
        if (ready <= 0)
            continue;
        auto const count = ::recv(m_descriptor.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(os_error(errno));
    }
}

IoResult<> LoopbackConnection::write_all(std::span<std::byte const> bytes)
{
    while (!bytes.empty()) {
        auto const count = ::send(m_descriptor.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

IoResult<> LoopbackConnection::set_receive_timeout(std::optional<std::chrono::milliseconds> timeout)
{
    timeval value {};
    if (timeout) {
        value.tv_sec = static_cast<time_t>(timeout->count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    }
    if (::setsockopt(m_descriptor.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

IoResult<std::uint16_t> LoopbackConnection::local_port() const
{
    return port_of(m_descriptor.get(), false);
}

IoResult<std::uint16_t> LoopbackConnection::peer_port() const
{
    return port_of(m_descriptor.get(), true);
}

IoResult<LoopbackConnection> LoopbackConnection::duplicate() const
{
    FileDescriptor copy(::fcntl(m_descriptor.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open())
        return std::unexpected(os_error(errno));
    return LoopbackConnection(std::move(copy));
}

void LoopbackConnection::shutdown()
{
    if (m_descriptor.is_open())
        ::shutdown(m_descriptor.get(), SHUT_RDWR);
}

void LoopbackConnection::close()
{
    m_descriptor.close();
}

IoResult<LoopbackListener> LoopbackListener::bind_ephemeral()
{
    FileDescriptor descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!descriptor.is_open())
        return std::unexpected(os_error(errno));
    auto const address = loopback_address(0);
    if (::bind(descriptor.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || ::listen(descriptor.get(), SOMAXCONN) != 0)
        return std::unexpected(os_error(errno));
    return LoopbackListener(std::move(descriptor));
}

IoResult<std::uint16_t> LoopbackListener::port() const
{
    return port_of(m_descriptor.get(), false);
}

IoResult<LoopbackConnection> LoopbackListener::accept()
{
    sockaddr_storage address {};
    socklen_t size = sizeof address;
    int descriptor;
    do
        descriptor = ::accept4(m_descriptor.get(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return std::unexpected(os_error(errno));
    FileDescriptor accepted(descriptor);
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return io_error(IoErrorKind::Other, "the peer has no IP address");
    send_at_once(accepted.get());
    return LoopbackConnection(std::move(accepted));
}

void LoopbackListener::close()
{
    m_descriptor.close();
}

} // namespace larkspire::platform
