// The frame limit over the bytes of an upgrade response and the frames after it, whole or cut at any byte.
#include "ws/frame_limit.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspire::ws {
namespace {

constexpr std::string_view response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// A final text frame's header announcing `length` payload bytes, unmasked as the backend sends it or masked.
std::string header(std::uint64_t length, bool masked = false)
{
    std::string bytes { '\x81' };
    char const mask = masked ? '\x80' : '\0';
    if (length < 126) {
        bytes += static_cast<char>(mask | static_cast<char>(length));
    } else if (length <= 0xffff) {
        bytes += static_cast<char>(mask | 126);
        for (int shift = 8; shift >= 0; shift -= 8)
            bytes += static_cast<char>((length >> shift) & 0xff);
    } else {
        bytes += static_cast<char>(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes += static_cast<char>((length >> shift) & 0xff);
    }
    if (masked)
        bytes += "\x01\x02\x03\x04";
    return bytes;
}

TEST(FrameLimit, OnlyAFrameOverTheLimitIsRefusedWhereverTheReadsCut)
{
    constexpr std::uint64_t limit = 70'000;
    struct Case {
        char const* name;
        std::string stream;
        bool within;
    };
    // A payload whose bytes look like headers of huge frames: skipped, never read as headers.
    std::string const tricky(300, '\x7f');
    std::vector<Case> const cases {
        { "small frames", std::string(response) + header(5) + "hello" + header(0) + header(300) + tricky, true },
        { "exactly the limit", std::string(response) + header(limit) + std::string(limit, 'x') + header(1) + "y",
            true },
        { "one byte over", std::string(response) + header(5) + "hello" + header(limit + 1), false },
        { "a 64-bit length", std::string(response) + header(std::uint64_t(1) << 40), false },
        { "masked", std::string(response) + header(limit + 1, true), false },
        { "a response line that looks like a frame", "HTTP/1.1 101 \x81\x7f\xff\xff\r\n\r\n" + header(3) + "abc",
            true },
    };
    for (auto const& [name, stream, within] : cases) {
        for (std::size_t piece : { stream.size(), std::size_t(1), std::size_t(7) }) {
            SCOPED_TRACE(testing::Message() << name << ", read " << piece << " bytes at a time");
            FrameLimit frames(limit);
            bool accepted = true;
            for (std::size_t at = 0; at < stream.size(); at += piece)
                accepted = frames.feed(std::string_view(stream).substr(at, piece));
            EXPECT_EQ(accepted, within);
            // Refused for good.
            if (!within) {
                EXPECT_FALSE(frames.feed(header(1) + "z"));
            }
        }
    }
}

} // namespace
} // namespace larkspire::ws
