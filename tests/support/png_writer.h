// PNG files written byte by byte for decoder tests: any colour type and bit depth, palette, transparency and
// colour profile chunks, and headers that declare what the data does not hold.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <zlib.h>

namespace larkspire::test_png {

struct Png {
    Png(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, std::uint8_t colour_type,
        std::vector<std::uint8_t> rows, std::vector<std::uint8_t> palette = {},
        std::vector<std::uint8_t> transparency = {}, bool colour_profile = false)
        : width(width)
        , height(height)
        , bit_depth(bit_depth)
        , colour_type(colour_type)
        , rows(std::move(rows))
        , palette(std::move(palette))
        , transparency(std::move(transparency))
        , colour_profile(colour_profile)
    {
    }

    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t bit_depth;
    std::uint8_t colour_type;          // 0 gray, 2 RGB, 3 palette, 4 gray + alpha, 6 RGBA
    std::vector<std::uint8_t> rows;    // Packed scanlines without filter bytes, 16-bit samples big-endian.
    std::vector<std::uint8_t> palette; // R, G, B per entry.
    std::vector<std::uint8_t> transparency;
    bool colour_profile;
};

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void put_chunk(std::vector<std::uint8_t>& out, char const (&type)[5], std::vector<std::uint8_t> const& data)
{
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_u32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline std::vector<std::uint8_t> compressed(std::vector<std::uint8_t> const& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
    out.resize(size);
    return out;
}

inline std::vector<std::uint8_t> encode(Png const& png)
{
    std::vector<std::uint8_t> out { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    std::vector<std::uint8_t> header;
    put_u32(header, png.width);
    put_u32(header, png.height);
    header.insert(header.end(), { png.bit_depth, png.colour_type, 0, 0, 0 });
    put_chunk(out, "IHDR", header);
    if (png.colour_profile) {
        std::vector<std::uint8_t> profile { 's', 'R', 'G', 'B', 0, 0 }; // Name, separator, deflate method.
        auto const body = compressed(std::vector<std::uint8_t>(132, 0));
        profile.insert(profile.end(), body.begin(), body.end());
        put_chunk(out, "iCCP", profile);
    }
    if (!png.palette.empty())
        put_chunk(out, "PLTE", png.palette);
    if (!png.transparency.empty())
        put_chunk(out, "tRNS", png.transparency);
    std::vector<std::uint8_t> filtered;
    if (png.height != 0) {
        std::size_t const stride = png.rows.size() / png.height;
        for (std::uint32_t y = 0; y < png.height; ++y) {
            filtered.push_back(0);
            filtered.insert(filtered.end(), png.rows.begin() + static_cast<long>(y * stride),
                png.rows.begin() + static_cast<long>((y + 1) * stride));
        }
    }
    put_chunk(out, "IDAT", compressed(filtered));
    put_chunk(out, "IEND", {});
    return out;
}

} // namespace larkspire::test_png
