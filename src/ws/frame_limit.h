// The size limit of the frames the backend sends, checked on the bytes as they arrive under the WebSocket stream
// (Beast limits only whole messages): first the upgrade's HTTP response up to its blank line, then each frame's
// header, whose payload is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspire::ws {

class FrameLimit {
public:
    explicit FrameLimit(std::uint64_t max_payload_bytes)
        : m_max(max_payload_bytes)
    {
    }

    // Reads the next bytes of the stream; false once a frame announced a payload over the limit, and from then on.
    bool feed(std::string_view bytes);

private:
    enum class Part { Response, Header, Payload };

    std::uint64_t const m_max;
    Part m_part = Part::Response;
    bool m_exceeded = false;
    int m_response_end = 0; // How much of "\r\n\r\n" was seen last.
    std::array<std::uint8_t, 14> m_header {};
    std::size_t m_header_size = 0;
    std::uint64_t m_payload_left = 0;
};

} // namespace larkspire::ws
