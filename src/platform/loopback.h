// TCP on the loopback interface (127.0.0.1): a listener on a port the system picks and the connections to and
// from it, as blocking byte streams. Writes never raise the broken-pipe signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/file.h"
#include "base/io.h"

namespace larkspire::platform {

class LoopbackConnection final : public ByteReader, public ByteWriter {
public:
    LoopbackConnection() = default;
    static IoResult<LoopbackConnection> connect(std::uint16_t port);

    IoResult<std::size_t> read_some(std::span<std::byte>) override; // A time-out is IoErrorKind::TimedOut.
    IoResult<> write_all(std::span<std::byte const>) override;
    // Bounds each later read; nullopt waits without end.
    IoResult<> set_receive_timeout(std::optional<std::chrono::milliseconds>);
    // Bounds all later reads together: none waits past `deadline`, however the bytes trickle in; a read that would
    // is a time-out. nullopt removes it.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { m_deadline = deadline; }
    IoResult<std::uint16_t> local_port() const;
    IoResult<std::uint16_t> peer_port() const;
    // A second handle of the same connection: shutting either down ends both; closing one leaves the other.
    IoResult<LoopbackConnection> duplicate() const;
    // Ends the connection in both directions, also for a thread blocked reading it; errors are ignored.
    void shutdown();
    void close();
    bool is_open() const { return m_descriptor.is_open(); }

private:
    explicit LoopbackConnection(FileDescriptor descriptor)
        : m_descriptor(std::move(descriptor))
    {
    }
    friend class LoopbackListener;
    IoResult<std::size_t> read_before_deadline(std::span<std::byte>);
    FileDescriptor m_descriptor;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

class LoopbackListener {
public:
    // Bound to 127.0.0.1 on a port that the system chooses, listening.
    static IoResult<LoopbackListener> bind_ephemeral();
    IoResult<std::uint16_t> port() const;
    // Waits for the next connection; a peer that is neither IPv4 nor IPv6 is an error (its connection closed).
    IoResult<LoopbackConnection> accept();
    void close();

private:
    explicit LoopbackListener(FileDescriptor descriptor)
        : m_descriptor(std::move(descriptor))
    {
    }
    FileDescriptor m_descriptor;
};

} // namespace larkspire::platform
