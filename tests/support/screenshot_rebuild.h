// The backend's side of screenshot uploads: a full screenshot is a PNG image; a delta is a zlib stream of a
// big-endian count and then, per changed pixel, x and y (2 bytes each) and red, green, blue (1 byte each), laid
// over the keyframe that its "prev" names. Written from that format for tests that check what was sent.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spng.h>
#include <zlib.h>

namespace larkspire::test {

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb; // 3 bytes per pixel, rows top-down.
    friend bool operator==(RgbImage const&, RgbImage const&) = default;
};

inline RgbImage decode_png_image(std::string_view png)
{
    spng_ctx* context = spng_ctx_new(0);
    spng_set_png_buffer(context, png.data(), png.size());
    spng_ihdr header {};
    std::size_t size = 0;
    if (spng_get_ihdr(context, &header) != 0 || spng_decoded_image_size(context, SPNG_FMT_RGB8, &size) != 0) {
        spng_ctx_free(context);
        throw std::runtime_error("not a PNG image");
    }
    RgbImage image { header.width, header.height, std::vector<std::uint8_t>(size) };
    int const code = spng_decode_image(context, image.rgb.data(), size, SPNG_FMT_RGB8, 0);
    spng_ctx_free(context);
    if (code != 0)
        throw std::runtime_error("undecodable PNG image");
    return image;
}

inline std::string inflate_all(std::string_view compressed)
{
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        throw std::runtime_error("inflateInit");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    int code = Z_OK;
    while (code != Z_STREAM_END) {
        char buffer[65536];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        if (code != Z_OK && code != Z_STREAM_END) {
            inflateEnd(&stream);
            throw std::runtime_error("not a zlib stream");
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    bool const trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing)
        throw std::runtime_error("bytes after the zlib stream");
    return out;
}

// The delta's records laid over a copy of the keyframe.
inline RgbImage apply_delta(RgbImage image, std::string_view compressed)
{
    std::string const blob = inflate_all(compressed);
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(blob.at(i))); };
    if (blob.size() < 4)
        throw std::runtime_error("delta without a count");
    std::uint32_t const count = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (blob.size() != 4 + 7 * std::size_t { count })
        throw std::runtime_error("delta length does not match its count");
    for (std::uint32_t k = 0; k < count; ++k) {
        std::size_t const at = 4 + 7 * std::size_t { k };
        std::uint32_t const x = byte(at) << 8 | byte(at + 1);
        std::uint32_t const y = byte(at + 2) << 8 | byte(at + 3);
        if (x >= image.width || y >= image.height)
            throw std::runtime_error("delta pixel outside the image");
        for (std::size_t c = 0; c < 3; ++c)
            image.rgb[3 * (std::size_t { y } * image.width + x) + c] = static_cast<std::uint8_t>(byte(at + 4 + c));
    }
    return image;
}

} // namespace larkspire::test
