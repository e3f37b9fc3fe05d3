// Byte streams as the wire formats see them: blocking readers and writers whose errors carry a kind, so that a
// caller can tell a refused value from a broken connection or a time-out.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace larkspire {

enum class IoErrorKind {
    Other,
    InvalidData,   // What was read is not what the format allows.
    InvalidInput,  // The value to write was refused before anything was written.
    UnexpectedEof, // The stream ended inside a unit.
    TimedOut,      // A receive time-out ran out.
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    friend bool operator==(IoError const&, IoError const&) = default;
};

template <typename T = void> struct [[nodiscard]] IoResult : std::expected<T, IoError> {
    using std::expected<T, IoError>::expected;
};

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message)
{
    return std::unexpected(IoError { kind, std::move(message) });
}

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at least one byte, waiting for it; 0 only at the end of the stream.
    virtual IoResult<std::size_t> read_some(std::span<std::byte>) = 0;
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes every byte or fails.
    virtual IoResult<> write_all(std::span<std::byte const>) = 0;
};

// Fills the buffer; gives how many bytes arrived, which is less than its size only when the stream ended.
IoResult<std::size_t> read_up_to(ByteReader&, std::span<std::byte>);

// The text of an end of stream inside a unit.
inline constexpr std::string_view unexpected_eof_text = "failed to fill whole buffer";

// A reader over bytes held in memory (fuzz targets and tests).
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::span<std::byte const> bytes)
        : m_rest(bytes)
    {
    }
    explicit MemoryReader(std::string_view bytes)
        : m_rest(std::as_bytes(std::span(bytes)))
    {
    }
    IoResult<std::size_t> read_some(std::span<std::byte>) override;

private:
    std::span<std::byte const> m_rest;
};

} // namespace larkspire
