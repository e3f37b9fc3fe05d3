#include "ws/frame_limit.h"

#include <algorithm>

namespace larkspire::ws {

namespace {

// The header's length so far: 2 bytes, the extended length, the masking key.
std::size_t header_length(std::uint8_t second_byte)
{
    std::size_t const length_bits = second_byte & 0x7f;
    std::size_t const extended = length_bits == 126 ? 2 : length_bits == 127 ? 8 : 0;
    return 2 + extended + ((second_byte & 0x80) != 0 ? 4 : 0);
}

} // namespace

bool FrameLimit::feed(std::string_view bytes)
{
    static constexpr std::string_view response_end = "\r\n\r\n";
    while (!bytes.empty() && !m_exceeded) {
        switch (m_part) {
        case Part::Response: {
            char const next = bytes.front();
            bytes.remove_prefix(1);
            m_response_end = next == response_end[m_response_end] ? m_response_end + 1 : next == '\r' ? 1 : 0;
            if (m_response_end == static_cast<int>(response_end.size()))
                m_part = Part::Header;
            break;
        }
        case Part::Header: {
            m_header[m_header_size++] = static_cast<std::uint8_t>(bytes.front());
            bytes.remove_prefix(1);
            if (m_header_size < 2 || m_header_size < header_length(m_header[1]))
                break;
            std::uint64_t length = m_header[1] & 0x7f;
            if (length >= 126) {
                std::size_t const count = length == 126 ? 2 : 8;
                length = 0;
                for (std::size_t n = 0; n < count; ++n)
                    length = (length << 8) | m_header[2 + n];
            }
            m_header_size = 0;
            if (length > m_max) {
                m_exceeded = true;
                break;
            }
            m_payload_left = length;
            if (length > 0)
                m_part = Part::Payload;
            break;
        }
        case Part::Payload: {
            auto const skipped = static_cast<std::size_t>(std::min<std::uint64_t>(m_payload_left, bytes.size()));
            bytes.remove_prefix(skipped);
            m_payload_left -= skipped;
            if (m_payload_left == 0)
                m_part = Part::Header;
            break;
        }
        }
    }
    return !m_exceeded;
}

} // namespace larkspire::ws
