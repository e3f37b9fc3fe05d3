// Resizing needles to another display scale: an eight-tap Lanczos kernel (a = 4) in fixed point, with
// weights of 11 fractional bits (2048 = 1.0).
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "rpa/image/matching.h"

namespace larkspire::rpa::matching {

// The recipe of one output column (or row): the source samples it reads, the edge repeated beyond the image.
struct ResizeTap {
    std::array<std::uint64_t, 8> indices {};
    std::array<std::int32_t, 8> weights {};
    friend bool operator==(ResizeTap const&, ResizeTap const&) = default;
};

struct PixelSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    friend bool operator==(PixelSize, PixelSize) = default;
};

// round(width * scale) by round(height * scale), ties to even, at least 1 x 1, saturating.
PixelSize resized_size(Image const&, double scale);

// The image scaled by scale, with its channel count; inverse scale 1 / scale exactly. NeedleTooLarge when
// the result would be wider or taller than limit (the screenshot it is to be searched in), and for an empty
// image or a scale that is not a positive finite number: such a needle cannot be searched.
std::expected<Image, CorrelateError> resize_lanczos4(Image const&, double scale, PixelSize limit);

// Taps of output index X for a source of source_length samples (at least 1).
ResizeTap lanczos4_weights(std::uint64_t output_index, double inverse_scale, std::uint64_t source_length);

} // namespace larkspire::rpa::matching
