// Needles arrive as PNG files: decoded here into colour (R, G, B) or gray images of 8-bit samples.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "rpa/image/matching.h"

namespace larkspire::rpa::matching {

struct DecodedPng {
    Image image;
    bool has_colour_profile = false; // An iCCP chunk was present; the profile is never applied.
};

// A PNG that declares more is refused before anything is allocated for its pixels ("The PNG is too large").
constexpr std::uint64_t max_png_side = 16384;
constexpr std::uint64_t max_png_bytes = std::uint64_t { 256 } << 20; // Of the decoded R, G, B samples.

// The first image of the file: palettes and gray of fewer than 8 bits expanded, 16-bit samples cut to their
// high byte, alpha dropped (transparent pixels keep the colour they store). With grayscale, one sample per
// pixel: a gray source keeps its values, a colour one gets BT.601 luma. The error is the decoder's text, or
// "The PNG is too large".
Result<DecodedPng> decode_png_rgb(std::span<std::uint8_t const> png, bool grayscale);

} // namespace larkspire::rpa::matching
