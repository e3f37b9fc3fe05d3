// A screen capture as one picture of the recording: scaled to the video's frame size by averaging the box of
// source pixels under each output pixel, then converted to BT.709 full-range YUV 4:2:0 in integer arithmetic.
// Pure computation; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "rpa/image/screen.h"

namespace larkspire::rpa::video {

// Even sides, at most 3840 x 2160 either way round.
struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(FrameSize const&, FrameSize const&) = default;
};

// The source pixels [first, end) under output pixel i of n over s source pixels: at least one, and exactly its
// own pixel when n equals s.
struct SourceRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    friend bool operator==(SourceRange const&, SourceRange const&) = default;
};
SourceRange source_range(std::uint64_t i, std::uint64_t n, std::uint64_t s);

// Y (width x height), then U and V (width/2 x height/2 each), in one buffer.
std::vector<std::uint8_t> to_i420(screen::Capture const&, FrameSize);

} // namespace larkspire::rpa::video
